// Runs one fuzz input through the agreement harness: decodes it into a
// platform and a sequence of steps, turns each step into a service call, a
// whole enumeration by the harness or a change another module makes between
// calls, and reports the first oracle that fails (host/agreement/oracles.h
// lists them; a message starts with the oracle's name, "harness:" for a
// fault of this tool).
//
// Inputs the model says the module could not run without touching memory its
// caller did not give it (a platform answering an unmapped flash area, a
// buffer smaller than the size claimed) stop there without a verdict: such a
// fault would be the caller's or the platform's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "run.h"

namespace kiv::fuzz {

// Instructions the whole enumerations of one input may run together, so
// that an input stays well under libFuzzer's timeout: past it, an
// enumeration is cut short (run.h), and later ones stop after one call. An
// enumeration of a 163-record flash store with an index cache runs about
// 7 million; with no cache to be had, each call checks the store's CRC-32
// again, and two such enumerations run about 250 million, ten seconds.
inline constexpr uint64_t kEnumerationInstructions = 20'000'000;

struct CheckHooks {
  // Each block of image code the CPU enters: start address and length.
  std::function<void(uint32_t address, uint32_t size)> on_block;
  // After each service call returns, before it is judged; tests use it to
  // break what the call left and see the oracles answer.
  std::function<void(agreement::Run&)> after_call;
  // Prints the platform, each step and each verdict.
  bool verbose = false;
};

struct RunReport {
  std::optional<std::string> failure;  // the first oracle that failed
  std::string stopped;                 // why the run ended early without a verdict
  size_t calls = 0;                    // service calls judged
  uint64_t instructions = 0;           // of them all
  uint64_t most_instructions = 0;      // of the costliest call
  uint32_t deepest_stack = 0;          // bytes, of the deepest call or the entry point
};

RunReport RunOneInput(std::span<const uint8_t> input, const CheckHooks& hooks = {});

// The verdict on one input: nothing, or what went wrong.
std::optional<std::string> CheckOneInput(std::span<const uint8_t> input);

}  // namespace kiv::fuzz
