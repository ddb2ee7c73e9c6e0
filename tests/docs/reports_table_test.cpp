// The README's table of the module's assertion reports, held to
// include/KivVariableReports.h, the one place the module states them: a row
// for each report, in the header's order, with its file, line and
// expression, and what it means filled in.
#include <gtest/gtest.h>

#include <KivVariableReports.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Report {
  std::string name, file, line, expression;
  bool operator==(const Report&) const = default;
};

void PrintTo(const Report& r, std::ostream* os) {
  *os << r.name << " " << r.file << "(" << r.line << "): " << r.expression;
}

std::vector<Report> HeaderReports() {
  std::vector<Report> reports;
#define REPORT(Name, File, Line, Expression) \
  reports.push_back({#Name, File, std::to_string(Line), Expression});
  KIV_VARIABLE_REPORTS(REPORT)
#undef REPORT
  return reports;
}

// The cells of a table row "| a | b |", trimmed, without code quotes.
std::vector<std::string> Cells(const std::string& row) {
  std::vector<std::string> cells;
  std::stringstream in(row.substr(1));
  for (std::string cell; std::getline(in, cell, '|');) {
    std::string kept;
    for (char c : cell)
      if (c != '`') kept += c;
    const size_t first = kept.find_first_not_of(' '), last = kept.find_last_not_of(' ');
    cells.push_back(first == std::string::npos ? "" : kept.substr(first, last - first + 1));
  }
  return cells;
}

TEST(ReadmeReportsTable, ListsEveryReportOfTheHeaderWithItsMeaning) {
  std::ifstream readme(README_PATH);
  ASSERT_TRUE(readme) << "cannot read " << README_PATH;
  const std::string heading =
      "| Report | File | Line | Expression | When it comes | What the platform should do |";
  std::vector<Report> rows;
  bool in_table = false;
  for (std::string line; std::getline(readme, line);) {
    if (line == heading) {
      ASSERT_FALSE(in_table) << "the table comes twice";
      in_table = true;
      std::getline(readme, line);  // the alignment row
      continue;
    }
    if (!in_table) continue;
    if (line.empty() || line[0] != '|') break;
    const std::vector<std::string> cells = Cells(line);
    ASSERT_EQ(cells.size(), 6u) << line;
    EXPECT_NE(cells[4], "") << "when " << cells[0] << " comes";
    EXPECT_NE(cells[5], "") << "what " << cells[0] << " asks of the platform";
    rows.push_back({cells[0], cells[1], cells[2], cells[3]});
  }
  ASSERT_TRUE(in_table) << README_PATH << " has no table headed " << heading;
  EXPECT_EQ(rows, HeaderReports());
}

}  // namespace
