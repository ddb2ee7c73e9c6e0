// For tests that run the tools as a user does: a run of a command line with
// its exit status and both outputs, a scratch folder of the test's own, the
// whole of a file, and a check that pieces of a tool's output come in order.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::test {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// The whole file; nothing, and a failure of the test, when it cannot be
// read.
Bytes ReadAll(const fs::path& path);
std::string ReadText(const fs::path& path);

struct ToolRun {
  int status = -1;  // the exit status; -1 when the command did not exit
  std::string out, err;
  // The lines of stderr.
  std::vector<std::string> ErrLines() const;
};

// Runs `command` with sh, in `directory` when one is given. A command that
// sends its stderr to its stdout (2>&1) gets both, interleaved, in `out`.
ToolRun RunCommand(const std::string& command, const fs::path& directory = {});
// The same with the command's stderr sent to its stdout: `out` holds both,
// in the order they were written.
ToolRun RunMerged(const std::string& command, const fs::path& directory = {});

// Each of `pieces` appears in `text`, each after the one before it.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& pieces);

// A folder of the test's own, made empty before the test and removed after.
class ScratchDirectory : public ::testing::Test {
 protected:
  ScratchDirectory();
  void SetUp() override;
  void TearDown() override;

  std::string Path(const std::string& name) const { return (dir / name).string(); }
  // Writes the file and gives its path.
  std::string Write(const std::string& name, std::span<const uint8_t> bytes) const;
  std::string Write(const std::string& name, std::string_view text) const;
  // The names of the files in the folder, sorted.
  std::vector<std::string> Files() const;
  // Runs `command` in the folder.
  ToolRun Run(const std::string& command) const { return RunCommand(command, dir); }

  fs::path dir;
};

}  // namespace kiv::test
