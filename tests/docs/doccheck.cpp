// doccheck: holds the transcripts that the documents show to the commands
// that made them, so that no document can drift from the tools.
//
//   doccheck --root REPO [--update] [--seconds N] FILE.md...
//
// A transcript is a fenced block whose info string is `console`. In it, a
// line that starts with "$ " is a command (a trailing backslash carries it on
// to the next line), and the lines after it, up to the next command, are what
// it prints, stdout and stderr together. A last line "(exit status N)" is the
// status it must end with; without one it must end with 0. The commands of one
// block run in order in one bash, from REPO, so that a variable set by one is
// seen by the next. Trailing blanks and trailing empty lines do not count.
// A transcript has a time limit (--seconds, 120 by default): one that runs
// past it is stopped, with everything it started, and counts as differing.
//
// Every difference is reported with the document's line of the command, what
// the document shows and what the command printed; the exit status is 1 when
// any transcript differs, 2 when a document cannot be read or run. With
// --update the document's transcripts are rewritten with what the commands
// printed instead: for a maintainer who changed a tool on purpose, and who
// then reads the change in the diff.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace kiv::test {
namespace {

namespace fs = std::filesystem;

struct Command {
  size_t line = 0;  // of the document, 1-based
  std::string text;
  std::vector<std::string> expected;
  int status = 0;
  // The document's lines that show the output, status line included:
  // [out_begin, out_end), 0-based.
  size_t out_begin = 0, out_end = 0;
};

struct Block {
  size_t line = 0;
  std::vector<Command> commands;
};

std::string RightTrimmed(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  return s;
}

void DropTrailingEmpty(std::vector<std::string>& lines) {
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
}

// The expected status from a last "(exit status N)" line, which is then
// not part of the output.
void TakeStatus(Command& c) {
  DropTrailingEmpty(c.expected);
  if (c.expected.empty()) return;
  const std::string& last = c.expected.back();
  const std::string prefix = "(exit status ";
  if (last.starts_with(prefix) && last.ends_with(")")) {
    c.status = std::atoi(last.c_str() + prefix.size());
    c.expected.pop_back();
    DropTrailingEmpty(c.expected);
  }
}

std::vector<Block> Transcripts(const std::vector<std::string>& doc) {
  std::vector<Block> blocks;
  bool in_block = false, in_other = false;
  for (size_t i = 0; i < doc.size(); ++i) {
    const std::string line = RightTrimmed(doc[i]);
    if (!in_block && !in_other) {
      if (line == "```console") {
        in_block = true;
        blocks.push_back({i + 1, {}});
      } else if (line.starts_with("```")) {
        in_other = true;
      }
      continue;
    }
    if (line == "```") {
      if (in_block && !blocks.back().commands.empty()) {
        blocks.back().commands.back().out_end = i;
        TakeStatus(blocks.back().commands.back());
      }
      in_block = in_other = false;
      continue;
    }
    if (in_other) continue;
    Block& b = blocks.back();
    if (line.starts_with("$ ")) {
      if (!b.commands.empty()) {
        b.commands.back().out_end = i;
        TakeStatus(b.commands.back());
      }
      Command c{i + 1, line.substr(2), {}, 0};
      while (!c.text.empty() && c.text.back() == '\\' && i + 1 < doc.size()) {
        c.text += "\n" + RightTrimmed(doc[++i]);
      }
      c.out_begin = c.out_end = i + 1;
      b.commands.push_back(std::move(c));
    } else if (!b.commands.empty()) {
      b.commands.back().expected.push_back(line);
    }
  }
  return blocks;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(RightTrimmed(l));
  DropTrailingEmpty(out);
  return out;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// How long one transcript may run, all its commands together, unless
// --seconds says otherwise: a command that never ends (a tool caught in a
// loop) fails its transcript in this time, and the document's other
// transcripts are still checked.
constexpr int kTranscriptSeconds = 120;

enum class BlockRun { kRan, kTimedOut, kNotRun };

// Runs one block's commands in one bash; each command's output and status
// land in files of their own in `dir`. At the time limit the whole block,
// every process it started included, is stopped.
BlockRun RunBlock(const Block& b, const fs::path& root, const fs::path& dir, int seconds) {
  std::ostringstream script;
  script << "cd '" << root.string() << "' || exit 99\n";
  for (size_t i = 0; i < b.commands.size(); ++i) {
    script << "{\n" << b.commands[i].text << "\n} > '" << (dir / std::to_string(i)).string()
           << "' 2>&1 < /dev/null\n"
           << "echo $? > '" << (dir / (std::to_string(i) + ".status")).string() << "'\n";
  }
  const fs::path script_path = dir / "script.sh";
  std::ofstream(script_path) << script.str();
  const std::string cmd = "LC_ALL=C timeout -k 5 " + std::to_string(seconds) +
                          " bash '" + script_path.string() + "'";
  const int rc = std::system(cmd.c_str());
  if (rc == -1 || !WIFEXITED(rc) || WEXITSTATUS(rc) == 99) return BlockRun::kNotRun;
  if (WEXITSTATUS(rc) == 124 || WEXITSTATUS(rc) == 137) return BlockRun::kTimedOut;
  return BlockRun::kRan;
}

}  // namespace

// The command line, run.
int Main(int argc, char** argv) {
  fs::path root = ".";
  std::vector<fs::path> docs;
  bool update = false;
  int seconds = kTranscriptSeconds;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--root" && i + 1 < argc) {
      root = argv[++i];
    } else if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
      if (seconds <= 0) {
        std::cerr << "doccheck: --seconds needs a number of seconds above 0\n";
        return 2;
      }
    } else if (a == "--update") {
      update = true;
    } else if (a.starts_with("-")) {
      std::cerr << "doccheck: unknown option '" << a << "' (usage: doccheck --root REPO [--update] [--seconds N] FILE.md...)\n";
      return 2;
    } else {
      docs.emplace_back(a);
    }
  }
  if (docs.empty()) {
    std::cerr << "doccheck: no document given (usage: doccheck --root REPO [--update] [--seconds N] FILE.md...)\n";
    return 2;
  }
  root = fs::absolute(root);
  int differing = 0, checked = 0;
  for (const fs::path& doc : docs) {
    std::ifstream in(doc);
    if (!in) {
      std::cerr << "doccheck: " << doc.string() << ": cannot be read\n";
      return 2;
    }
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // Output lines to put in place of a command's, last first.
    std::vector<std::pair<const Command*, std::vector<std::string>>> rewrites;
    const std::vector<Block> blocks = Transcripts(lines);
    for (const Block& b : blocks) {
      char tmpl[] = "/tmp/doccheck.XXXXXX";
      if (!mkdtemp(tmpl)) {
        std::cerr << "doccheck: cannot make a temporary folder\n";
        return 2;
      }
      const fs::path dir = tmpl;
      const BlockRun run = RunBlock(b, root, dir, seconds);
      if (run == BlockRun::kNotRun) {
        std::cerr << "doccheck: " << doc.string() << ":" << b.line << ": the block could not be run\n";
        fs::remove_all(dir);
        return 2;
      }
      if (run == BlockRun::kTimedOut) {
        // The command that was running is the first without a status.
        size_t i = 0;
        while (i < b.commands.size() && fs::exists(dir / (std::to_string(i) + ".status"))) ++i;
        const Command& c = b.commands[std::min(i, b.commands.size() - 1)];
        checked += b.commands.size();
        ++differing;
        std::cout << doc.string() << ":" << c.line << ": the transcript ran past its "
                  << seconds << "-second limit in `" << c.text << "`\n";
        fs::remove_all(dir);
        continue;
      }
      for (size_t i = 0; i < b.commands.size(); ++i) {
        const Command& c = b.commands[i];
        ++checked;
        const std::vector<std::string> got = Lines(ReadAll(dir / std::to_string(i)));
        const int status = std::atoi(ReadAll(dir / (std::to_string(i) + ".status")).c_str());
        if (got == c.expected && status == c.status) continue;
        ++differing;
        if (update) {
          std::vector<std::string> shown = got;
          if (status != 0) shown.push_back("(exit status " + std::to_string(status) + ")");
          rewrites.emplace_back(&c, std::move(shown));
          continue;
        }
        std::cout << doc.string() << ":" << c.line << ": the transcript of `" << c.text
                  << "` differs\n";
        if (status != c.status)
          std::cout << "  exit status: the document shows " << c.status << ", the command gave "
                    << status << "\n";
        size_t first = 0;
        while (first < got.size() && first < c.expected.size() && got[first] == c.expected[first])
          ++first;
        if (got != c.expected) {
          std::cout << "  first difference at output line " << first + 1 << "\n";
          std::cout << "  --- the document shows (" << c.expected.size() << " lines):\n";
          for (size_t k = first; k < c.expected.size() && k < first + 8; ++k)
            std::cout << "  | " << c.expected[k] << "\n";
          std::cout << "  +++ the command printed (" << got.size() << " lines):\n";
          for (size_t k = first; k < got.size() && k < first + 8; ++k)
            std::cout << "  | " << got[k] << "\n";
        }
      }
      fs::remove_all(dir);
    }
    if (!rewrites.empty()) {
      for (auto it = rewrites.rbegin(); it != rewrites.rend(); ++it) {
        const Command& c = *it->first;
        lines.erase(lines.begin() + ptrdiff_t(c.out_begin), lines.begin() + ptrdiff_t(c.out_end));
        lines.insert(lines.begin() + ptrdiff_t(c.out_begin), it->second.begin(), it->second.end());
      }
      std::ofstream out(doc);
      for (const std::string& l : lines) out << l << "\n";
      std::cout << "doccheck: " << doc.string() << ": " << rewrites.size()
                << " transcripts rewritten\n";
    }
  }
  if (update) differing = 0;
  std::cout << "doccheck: " << checked << " commands checked, " << differing << " differ\n";
  return differing ? 1 : 0;
}

}  // namespace kiv::test

int main(int argc, char** argv) { return kiv::test::Main(argc, argv); }
