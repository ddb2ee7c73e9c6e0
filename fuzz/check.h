// Runs one fuzz input through the module's image in the simulator and
// through the reference model, and judges what the image did. Each judgement
// (an oracle) that fails gives a message that starts with its name:
//
//   access:      the call touched memory outside what it may: writes only to
//                the HOB store's data, the index cache's data, the caller's
//                output buffers and the stack; reads only of the image, the
//                HOB list, the PEI services data, the flash store's bytes
//                (the answered area, and no further than its header's Size),
//                the flash-area entries, the caller's buffers and the stack
//   budget:      the call ran more than kCallBudget instructions
//   fault:       any other fault (unmapped access, bad return, interrupt)
//   hob store:   a call that wrote a store which checked out left one that
//                does not
//   index cache: Count above 122, Complete not 0 or 1, pointers not both 0
//                nor those of a store the service answered, entries not
//                live records of that store in increasing order
//   platform:    the call asked the PEI Foundation for something a service
//                call never needs, changed the HOB list beyond creating its
//                cache, or changed MM7
//   breakpoints: a breakpoint count that does not follow the agent's status
//   model:       a status or output that differs from the reference model's
//   harness:     the input could not be set up as decoded (a fault of this
//                tool, not of the image)
//
// Inputs the model says the module could not run without touching memory its
// caller did not give it (a platform answering an unmapped flash area, a
// buffer smaller than the size claimed) stop there without a verdict: such a
// fault would be the caller's or the platform's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace peisim {
class Simulator;
}

namespace kiv::fuzz {

// Instructions one service call may run. The costliest calls inputs can
// make run about 1.5 million: with no index cache HOB to be had, each of
// their two lookups rediscovers the flash store, computing the CRC-32 of a
// 64 KiB primary store that fails it and of a 64 KiB fallback store, then
// walks the fallback's 1926 records. 4 million leaves room for a slower
// image that is still correct, and stops a loop that never ends in well
// under a second.
inline constexpr uint64_t kCallBudget = 4'000'000;

struct CheckHooks {
  // Each block of image code the CPU enters: start address and length.
  std::function<void(uint32_t address, uint32_t size)> on_block;
  // After each service call returns, before it is judged; tests use it to
  // break what the call left and see the oracles answer.
  std::function<void(peisim::Simulator&)> after_call;
  // Prints the platform, each step and each verdict.
  bool verbose = false;
};

struct RunReport {
  std::optional<std::string> failure;  // the first oracle that failed
  std::string stopped;                 // why the run ended early without a verdict
  size_t calls = 0;                    // service calls judged
  uint64_t most_instructions = 0;      // of the costliest call
  uint32_t deepest_stack = 0;          // bytes, of the deepest call or the entry point
};

RunReport RunOneInput(std::span<const uint8_t> input, const CheckHooks& hooks = {});

// The verdict on one input: nothing, or what went wrong.
std::optional<std::string> CheckOneInput(std::span<const uint8_t> input);

// The image all runs load, and its symbol map; set once before any run
// (defaults: the files of the build this library belongs to).
void SetImagePaths(std::string te_path, std::string map_path);

// A fresh platform with that image loaded and its symbols read, not yet
// dispatched; null, with the reason in `error`, if the image cannot be read.
std::unique_ptr<peisim::Simulator> LoadImage(std::string* error);

}  // namespace kiv::fuzz
