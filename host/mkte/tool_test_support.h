// For tests that run the tools as a user does: a scratch folder of the
// test's own, and a run of a command line with its status and both outputs.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tooltest {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

inline Bytes ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), {});
}

inline std::string ReadText(const fs::path& path) {
  Bytes b = ReadAll(path);
  return std::string(b.begin(), b.end());
}

struct ToolRun {
  // Stays -1 when the command could not be started or did not exit normally, such as when a signal
  // ended it. An exit status lies in 0 to 255, so the two cannot be confused.
  int status = -1;
  std::string out, err;
  // The lines of stderr.
  std::vector<std::string> ErrLines() const {
    std::vector<std::string> lines;
    // A newline ends a line rather than starting another: "a\nb\n" and "a\nb" both give two lines,
    // and empty output gives none. An empty line in the middle is kept as an empty string.
    for (size_t at = 0; at < err.size();) {
      size_t end = err.find('\n', at);
      if (end == std::string::npos) end = err.size();
      lines.push_back(err.substr(at, end - at));
      at = end + 1;
    }
    return lines;
  }
};

class ScratchDirectory : public ::testing::Test {
 protected:
  // The process id with the suite and test names keeps tests that run at the same time out of each
  // other's folders.
  fs::path dir = fs::temp_directory_path() /
                 ("mkte_" + std::to_string(::getpid()) + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override {
    // Process ids are reused, so an earlier run that never reached TearDown may have left files
    // here.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string Path(const std::string& name) const { return (dir / name).string(); }

  // Runs `command` in the scratch folder.
  ToolRun Run(const std::string& command) const {
    std::string err_path = Path(".stderr");
    // Only stdout goes through the pipe. With stderr in a file, a single read loop is enough and
    // the tool cannot block on a second full pipe.
    std::string line = "cd '" + dir.string() + "' && " + command + " 2>'" + err_path + "'";
    ToolRun run;
    FILE* pipe = popen(line.c_str(), "r");
    if (!pipe) return run;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, pipe)) run.out.append(buf, n);
    // pclose waits for the shell to end, so it must come before the stderr file is read.
    int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.err = ReadText(err_path);
    // Removed so that Files() does not list it among what the command left behind.
    fs::remove(err_path);
    return run;
  }
  void Write(const std::string& name, const Bytes& b) const {
    std::ofstream(Path(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  }
  void WriteText(const std::string& name, const std::string& text) const {
    std::ofstream(Path(name)) << text;
  }
  // The names of the files in the scratch folder.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // directory_iterator gives no fixed order; sorting lets tests compare against a literal list.
    std::sort(names.begin(), names.end());
    return names;
  }
};

}  // namespace tooltest
