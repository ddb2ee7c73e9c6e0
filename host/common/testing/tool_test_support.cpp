#include "tool_test_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace kiv::test {

Bytes ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // ADD_FAILURE does not leave the function, so the caller goes on with empty contents.
  if (!in) ADD_FAILURE() << "cannot read " << path.string();
  return Bytes((std::istreambuf_iterator<char>(in)), {});
}

std::string ReadText(const fs::path& path) {
  const Bytes b = ReadAll(path);
  return std::string(b.begin(), b.end());
}

std::vector<std::string> ToolRun::ErrLines() const {
  std::vector<std::string> lines;
  // Empty lines in the middle are kept, but a final newline adds none: "a\n\nb\n" gives "a", ""
  // and "b".
  for (size_t at = 0; at < err.size();) {
    size_t end = err.find('\n', at);
    if (end == std::string::npos) end = err.size();
    lines.push_back(err.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

ToolRun RunCommand(const std::string& command, const fs::path& directory) {
  ToolRun run;
  // stderr goes to a file of its own; the braces keep a 2>&1 of the
  // command's own inside them.
  std::string err_path = (fs::temp_directory_path() / "kiv_tool_stderr_XXXXXX").string();
  const int fd = mkstemp(err_path.data());
  if (fd < 0) {
    ADD_FAILURE() << "cannot make a file for the stderr of: " << command;
    return run;
  }
  // Only the unique name is needed; the shell opens the file itself.
  close(fd);
  // The newline ends the command, so that the closing brace is recognised without a semicolon in
  // the command.
  std::string line = "{ " + command + "\n} 2>'" + err_path + "'";
  // If the cd fails, && keeps the command from running in the wrong folder.
  if (!directory.empty()) line = "cd '" + directory.string() + "' && " + line;
  if (FILE* pipe = popen(line.c_str(), "r")) {
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, pipe)) run.out.append(buf, n);
    // pclose waits for the shell and gives a wait status, which has to be decoded to get the exit
    // code.
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  } else {
    ADD_FAILURE() << "cannot run: " << command;
  }
  run.err = ReadText(err_path);
  fs::remove(err_path);
  return run;
}

ToolRun RunMerged(const std::string& command, const fs::path& directory) {
  return RunCommand(command + " 2>&1", directory);
}

void ExpectInOrder(const std::string& text, const std::vector<std::string>& pieces) {
  size_t at = 0;
  for (const std::string& piece : pieces) {
    const size_t found = text.find(piece, at);
    ASSERT_NE(found, std::string::npos) << "missing, in order:\n" << piece << "\nin:\n" << text;
    // Continues after the match, so pieces cannot overlap: "ab" then "b" is not found in "ab".
    at = found + piece.size();
  }
}

ScratchDirectory::ScratchDirectory() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  // Parameterised tests have a '/' in their names.
  std::string name = std::string(test->test_suite_name()) + "_" + test->name();
  std::replace(name.begin(), name.end(), '/', '_');
  // The process id keeps test processes running at the same time out of each other's folders.
  dir = fs::temp_directory_path() / ("kiv_" + std::to_string(::getpid()) + "_" + name);
}

void ScratchDirectory::SetUp() {
  fs::remove_all(dir);
  fs::create_directories(dir);
}

void ScratchDirectory::TearDown() { fs::remove_all(dir); }

std::string ScratchDirectory::Write(const std::string& name, std::span<const uint8_t> bytes) const {
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // its path is returned.
  std::ofstream(dir / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return Path(name);
}

std::string ScratchDirectory::Write(const std::string& name, std::string_view text) const {
  std::ofstream(dir / name, std::ios::binary).write(text.data(), std::streamsize(text.size()));
  return Path(name);
}

std::vector<std::string> ScratchDirectory::Files() const {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // directory_iterator gives no fixed order; sorting lets tests compare the list directly.
  // Subfolders are listed too.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kiv::test
