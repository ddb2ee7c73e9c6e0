// The benchmark as a user runs it: its outputs appear whole and alone, and
// every refusal is one line with nothing written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool_test_support.h"
#include "version.h"

namespace kiv::bench {
namespace {

using test::ToolRun;

class BenchRun : public test::ScratchDirectory {
 protected:
  // The caller's arguments come after the image and map, so the case passing --image /dev/zero
  // gives that option twice and expects the refusal to name the second one.
  ToolRun Bench(const std::string& args) const {
    return Run(std::string(BENCH_EXE) + " --image " + KIV_TE_PATH + " --map " + KIV_MAP_PATH +
               " " + args);
  }
};

TEST_F(BenchRun, EachOutputAloneIsWrittenWithNothingBesideIt) {
  ToolRun plot = Bench("--plot chart.png");
  ASSERT_EQ(plot.status, 0) << plot.err;
  EXPECT_EQ(Files(), std::vector<std::string>{"chart.png"});
  EXPECT_EQ(test::ReadText(Path("chart.png")).substr(1, 3), "PNG");

  ToolRun md = Bench("--markdown cost.md --csv data.csv");
  ASSERT_EQ(md.status, 0) << md.err;
  const std::string doc = test::ReadText(Path("cost.md"));
  for (const std::string& part :
       {std::string("--markdown cost.md --csv data.csv\n```"),
        std::string("| TE image bytes | "), std::string("| FFS file bytes (one 4 KiB flash "
                                                        "sector) | "),
        std::string(" | 4096 goal | "), std::string("| 200 | "),
        std::string("GetNextVariableName over the full store: ")})
    EXPECT_NE(doc.find(part), std::string::npos) << part << "\nin\n" << doc;
  EXPECT_TRUE(test::ReadText(Path("data.csv")).starts_with("series,x,instructions\n"));
  EXPECT_NE(md.out.find("CSV written to data.csv\ncost document written to cost.md\n"),
            std::string::npos)
      << md.out;

  // On standard output the CSV comes alone; the notes go to stderr.
  ToolRun csv = Bench("--csv -");
  ASSERT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(csv.out, test::ReadText(Path("data.csv")));
}

TEST_F(BenchRun, HelpAndVersion) {
  ToolRun help = Run(std::string(BENCH_EXE) + " --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--markdown"), std::string::npos) << help.out;
  ToolRun version = Run(std::string(BENCH_EXE) + " --version");
  EXPECT_EQ(version.out, std::string("benchmark ") + ProjectVersion() + " (VariablePei tools)\n");
}

// Without gnuplot the chart is refused, and the CSV asked for with it is not
// written either.
TEST_F(BenchRun, AChartGnuplotCannotDrawIsRefused) {
  // The command is spelled out because the PATH assignment has to stand before the program, where
  // Bench() cannot put it. With that PATH a shell finds no gnuplot and reports status 127, which
  // the expected line quotes.
  ToolRun run = Run(std::string("PATH=/nonexistent ") + BENCH_EXE + " --image " + KIV_TE_PATH +
                    " --map " + KIV_MAP_PATH + " --csv data.csv --plot chart.png");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.ErrLines(),
            std::vector<std::string>{"benchmark: chart.png: gnuplot did not draw the chart (exit "
                                     "status 127; is gnuplot installed?)"});
  EXPECT_EQ(Files(), std::vector<std::string>{});
}

struct BadRun {
  // This becomes the last part of the test's name, so it must be unique and made of characters
  // GoogleTest accepts there.
  const char* name;
  std::string args;
  std::string line;  // the one stderr line
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in BadRun's namespace;
// without it, a failing case would be printed as raw bytes.
void PrintTo(const BadRun& c, std::ostream* os) { *os << c.name; }
class BenchBadRun : public BenchRun, public testing::WithParamInterface<BadRun> {};

TEST_P(BenchBadRun, OneLineAndNothingWritten) {
  const BadRun& c = GetParam();
  ToolRun run = Bench(c.args);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  // Comparing the whole list makes a second stderr line fail the test too.
  EXPECT_EQ(run.ErrLines(), std::vector<std::string>{c.line});
  EXPECT_EQ(Files(), std::vector<std::string>{}) << "an output was written";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BenchBadRun,
    testing::Values(
        BadRun{"CsvInAMissingFolder", "--csv no/x.csv",
               "benchmark: no/x.csv: cannot create a file there: No such file or directory"},
        // The CSV could be written, the document not: neither is.
        BadRun{"OneOutputOfTwoFails", "--csv ok.csv --markdown no/cost.md",
               "benchmark: no/cost.md: cannot create a file there: No such file or directory"},
        BadRun{"TwoOutputsOnStandardOutput", "--csv - --markdown -",
               "benchmark: only one output can be standard output (-)"},
        BadRun{"ImageIsADevice", "--image /dev/zero",
               "benchmark: /dev/zero: not a regular file (a character device)"},
        BadRun{"NoFirmwareFile", "--ffs none.ffs",
               "benchmark: none.ffs: cannot open: No such file or directory"},
        BadRun{"UnknownOption", "--frob",
               "benchmark: The following argument was not expected: --frob"}),
    [](const testing::TestParamInfo<BadRun>& info) { return info.param.name; });

}  // namespace
}  // namespace kiv::bench
