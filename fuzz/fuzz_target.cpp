// The libFuzzer entry: each input goes through the same check the replay
// test runs, while the image's own basic blocks, as the simulator enters
// them, steer the search through libFuzzer's extra counters. An oracle that
// fails aborts with its message, which libFuzzer records as a crash.
//
// Every ten seconds a progress line goes to stderr: executions, their rate,
// the image's blocks entered so far out of all its blocks, and the deepest
// stack of any call so far.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <sys/prctl.h>

#include "check.h"
#include "image_blocks.h"
#include "run.h"

namespace {

// Pairs of consecutive image blocks, hashed: edges tell apart paths that
// enter the same blocks in another order.
constexpr size_t kCounters = 1 << 14;
__attribute__((section("__libfuzzer_extra_counters"))) uint8_t g_counters[kCounters];

uint32_t g_previous = 0;
kiv::fuzz::BlockCoverage* g_coverage = nullptr;
uint64_t g_runs = 0;
uint32_t g_deepest_stack = 0;
std::chrono::steady_clock::time_point g_start, g_last_report;

void OnBlock(uint32_t address, uint32_t size) {
  const uint32_t here = address * 0x9E3779B1u;
  g_counters[(here ^ g_previous) % kCounters]++;
  g_previous = here >> 1;
  g_coverage->Enter(address, size);
}

void Progress() {
  const auto now = std::chrono::steady_clock::now();
  if (now - g_last_report < std::chrono::seconds(10)) return;
  g_last_report = now;
  const double seconds = std::chrono::duration<double>(now - g_start).count();
  std::fprintf(stderr,
               "progress: %llu execs, %.0f/s, image blocks entered %zu of %zu (%.1f%%), "
               "deepest stack %u bytes\n",
               static_cast<unsigned long long>(g_runs), g_runs / seconds, g_coverage->Covered(),
               g_coverage->Total(),
               100.0 * g_coverage->Covered() / std::max<size_t>(1, g_coverage->Total()),
               g_deepest_stack);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The image and its map lie beside the fuzzer, in its build folder and in
  // the output folder a fuzzing service runs it from, without the build.
  std::error_code ec;
  const auto here = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  if (!ec && std::filesystem::exists(here / "VariablePei.te"))
    kiv::agreement::SetImagePaths(here / "VariablePei.te", here / "VariablePei.map");
  const auto& blocks = kiv::fuzz::TheImageBlocks();
  if (!blocks.error.empty()) {
    std::fprintf(stderr, "fuzz: %s\n", blocks.error.c_str());
    std::exit(2);
  }
  g_coverage = new kiv::fuzz::BlockCoverage(blocks.starts);
  // Every run opens a new CPU emulator, whose code buffer would otherwise be
  // backed by huge pages that the kernel zeroes whole on the first touch.
  prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
  g_start = g_last_report = std::chrono::steady_clock::now();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const kiv::fuzz::CheckHooks hooks{.on_block = OnBlock};
  g_previous = 0;
  const auto report = kiv::fuzz::RunOneInput({data, size}, hooks);
  ++g_runs;
  g_deepest_stack = std::max(g_deepest_stack, report.deepest_stack);
  Progress();
  if (report.failure) {
    std::fprintf(stderr, "\noracle failed: %s\n", report.failure->c_str());
    std::abort();
  }
  return 0;
}
