// fuzz_replay: runs fuzz inputs (files, or every file of a directory)
// through the fuzzer's check without libFuzzer, to understand a crash or to
// measure what a corpus covers of the image.
//
//   fuzz_replay [--verbose] [--coverage] [--uncovered] [--group] [--image TE --map MAP] PATH...
//
// Prints one line per input: "ok", "stopped: why" (no verdict) or
// "FAILS: oracle message"; with --group, instead, each distinct oracle
// message once, with how many inputs gave it and one of them (to triage a
// campaign's crash files). Exit status 1 when an input fails, 2 when an
// input cannot be read or the options are wrong.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>

#include "check.h"
#include "image_blocks.h"
#include "simulator.h"

namespace fs = std::filesystem;

namespace kiv::fuzz {
namespace {

int Error(const std::string& message) {
  std::cerr << "fuzz_replay: " << message << "\n";
  return 2;
}

// The files named, directories expanded to their regular files in name order.
bool Collect(const std::vector<std::string>& paths, std::vector<fs::path>& files,
             std::string& error) {
  for (const auto& p : paths) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      std::vector<fs::path> inside;
      for (const auto& e : fs::directory_iterator(p, ec))
        if (e.is_regular_file()) inside.push_back(e.path());
      if (ec) {
        error = p + ": cannot list the directory: " + ec.message();
        return false;
      }
      std::sort(inside.begin(), inside.end());
      files.insert(files.end(), inside.begin(), inside.end());
    } else if (fs::is_regular_file(p, ec)) {
      files.push_back(p);
    } else {
      error = p + ": no such file or directory";
      return false;
    }
  }
  return true;
}

// The oracle's message without the step and call it came from, so that
// inputs that fail the same way group together.
std::string OracleMessage(const std::string& failure) {
  static const char* kOracles[] = {
      "access: ",   "budget: ",      "fault: ", "hob store: ", "index cache: ",
      "platform: ", "breakpoints: ", "enumeration: ", "model: ", "harness: "};
  size_t best = std::string::npos;
  for (const char* o : kOracles) best = std::min(best, failure.find(o));
  return best == std::string::npos ? failure : failure.substr(best);
}

}  // namespace

// The command line, run.
int Main(int argc, char** argv) {
  CLI::App app{"Runs fuzz inputs through the image and its oracles, without libFuzzer"};
  std::vector<std::string> paths;
  bool verbose = false, coverage = false, uncovered = false, group = false;
  std::string te, map;
  app.add_option("paths", paths, "input files or directories of them")->required();
  app.add_flag("--verbose", verbose, "print each input's platform, calls and verdicts");
  app.add_flag("--coverage", coverage, "print the image's basic blocks the inputs enter");
  app.add_flag("--uncovered", uncovered, "list the blocks no input enters (implies --coverage)");
  app.add_flag("--group", group, "print each distinct failure once, with its count and an example");
  app.add_option("--image", te, "TE image to run (default: the build's)");
  app.add_option("--map", map, "its linker map");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return Error(e.what());
  }
  if (te.empty() != map.empty()) return Error("--image and --map go together");
  if (!te.empty()) kiv::agreement::SetImagePaths(te, map);
  if (std::string error; !kiv::agreement::LoadImage(&error)) return Error(error);
  coverage |= uncovered;

  std::vector<fs::path> files;
  std::string error;
  if (!Collect(paths, files, error)) return Error(error);

  std::optional<kiv::fuzz::BlockCoverage> blocks;
  if (coverage) {
    const auto& found = kiv::fuzz::TheImageBlocks();
    if (!found.error.empty()) return Error(found.error);
    blocks.emplace(found.starts);
  }
  kiv::fuzz::CheckHooks hooks;
  hooks.verbose = verbose;
  if (blocks) hooks.on_block = [&](uint32_t a, uint32_t n) { blocks->Enter(a, n); };

  size_t failed = 0, stopped = 0;
  uint32_t deepest = 0;
  std::string deepest_input;
  std::map<std::string, std::pair<size_t, std::string>> groups;  // message: count, example
  for (const fs::path& f : files) {
    std::ifstream in(f, std::ios::binary);
    if (!in) return Error(f.string() + ": cannot read the file");
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    if (verbose) std::cout << f.string() << ":\n" << std::flush;
    const auto r = kiv::fuzz::RunOneInput(bytes, hooks);
    if (r.deepest_stack > deepest) deepest = r.deepest_stack, deepest_input = f.string();
    if (group) {
      if (r.failure) {
        ++failed;
        auto& g = groups[OracleMessage(*r.failure)];
        if (!g.first++) g.second = f.string();
      }
      continue;
    }
    std::cout << f.string() << ": ";
    if (r.failure) {
      ++failed;
      std::cout << "FAILS: " << *r.failure << "\n";
    } else if (!r.stopped.empty()) {
      ++stopped;
      std::cout << "stopped after " << r.calls << " calls: " << r.stopped << "\n";
    } else {
      std::cout << "ok, " << r.calls << " calls, the costliest " << r.most_instructions
                << " instructions, the deepest " << r.deepest_stack << " stack bytes\n";
    }
  }
  for (const auto& [message, g] : groups)
    std::cout << g.first << " x " << message << "\n    e.g. " << g.second << "\n";
  std::cout << files.size() << " inputs, " << failed << " failing";
  if (!group) std::cout << ", " << stopped << " stopped without a verdict";
  std::cout << "\n";
  if (deepest)
    std::cout << "deepest stack of any call: " << deepest << " bytes (" << deepest_input << ")\n";
  if (blocks) {
    std::printf("image blocks entered: %zu of %zu (%.1f%%)\n", blocks->Covered(), blocks->Total(),
                100.0 * blocks->Covered() / std::max<size_t>(1, blocks->Total()));
    if (uncovered) {
      std::string err;
      auto sim = kiv::agreement::LoadImage(&err);
      for (uint32_t a : blocks->Uncovered()) {
        auto near = sim ? sim->SymbolNear(a) : std::nullopt;
        std::printf("  not entered: 0x%08x %s\n", a, near ? near->c_str() : "");
      }
    }
  }
  return failed ? 1 : 0;
}

}  // namespace kiv::fuzz

int main(int argc, char** argv) { return kiv::fuzz::Main(argc, argv); }
