// The oracles: judgements of what one service call of the image did, each
// of which, when it fails, gives a message that starts with its name:
//
//   access:      the call touched memory outside what it may: writes only to
//                the HOB store's data, the index cache's data, the caller's
//                output buffers and the stack; reads only of the image, the
//                HOB list, the PEI services data, the flash store's bytes
//                (the answered area, and no further than its header's Size),
//                the flash-area entries, the caller's buffers and the stack
//   budget:      the call ran more than kCallBudget instructions
//   fault:       any other fault (unmapped access, bad return, interrupt)
//   platform:    the call asked the PEI Foundation for something a service
//                call never needs, changed the HOB list beyond creating its
//                cache, or changed MM7
//   breakpoints: a breakpoint count that does not follow the agent's status
//   hob store:   a call that wrote a store which checked out left one that
//                does not
//   index cache: Count above 122, Complete not 0 or 1, pointers not both 0
//                nor those of a store the service answered, entries not
//                live records of that store in increasing order
//   enumeration: an enumeration the harness makes, from an empty name with
//                each answer fed back, answered the empty name, one name
//                and GUID twice, or more names than its stores hold records
//                (Run::Enumerate in run.h; asked of each of its calls after
//                the others here and before the model)
//   model:       a status or output that differs from the reference model's,
//                or HOB store bytes that do (run.h compares them)
//
// A new oracle of one call is a function of the call's view and a row of
// CallOracles(): every front end then asks it of every call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "simulator.h"
#include "platform.h"

namespace kiv::agreement {

// Instructions one service call may run. The costliest calls inputs can
// make run about 1.5 million: with no index cache HOB to be had, each of
// their two lookups rediscovers the flash store, computing the CRC-32 of a
// 64 KiB primary store that fails it and of a 64 KiB fallback store, then
// walks the fallback's 1926 records. 4 million leaves room for a slower
// image that is still correct, and stops a loop that never ends in well
// under a second.
inline constexpr uint64_t kCallBudget = 4'000'000;

// The HOB store's data address and its 1024 bytes, when it exists.
std::optional<uint32_t> HobStoreAddress(const simulator::Simulator& sim);
// The index cache's data address, once the module has made its HOB.
std::optional<uint32_t> IndexCacheAddress(const simulator::Simulator& sim);
std::optional<std::vector<uint8_t>> HobStore(const simulator::Simulator& sim);

// The state a call starts from, to judge what it changed.
struct Before {
  std::optional<std::vector<uint8_t>> store;
  bool store_valid = false;
  bool had_cache = false;
  std::vector<simulator::HobInfo> hobs;
  std::vector<uint8_t> free_hob_space;  // where a new cache HOB would go, when there is none
};
Before Snapshot(const simulator::Simulator& sim);

// What every oracle may look at once a call has returned.
struct CallView {
  simulator::Simulator& sim;
  const Platform& platform;
  const Before& before;
  const simulator::CallResult& result;
};
using Oracle = std::optional<std::string> (*)(const CallView& call);

// In the order they are asked; the first that answers is the verdict.
std::span<const Oracle> CallOracles();
std::optional<std::string> JudgeCall(const CallView& call);

// The access and budget oracles by the fault's kind, the fault oracle for
// any other; also judges start-up.
std::optional<std::string> JudgeFault(const simulator::Simulator& sim, const simulator::CallResult& r);

// The model oracle's part that is not one call's outputs: the image's HOB
// store bytes against the model's.
std::optional<std::string> CompareHobStores(const std::optional<std::vector<uint8_t>>& image,
                                            const std::optional<store::HobStoreBytes>& model);

}  // namespace kiv::agreement
