// The platform a run of the image stands on, in one description that both
// sides of the comparison are made from: the simulator is set up from it
// and the reference model is created from ModelPlatform(). Front ends (random
// seeds, fuzz inputs) each make one their own way.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "guid.h"
#include "simulator.h"
#include "varmodel.h"

namespace kiv::agreement {

// How the PEI Foundation's CreateHob answers the module.
enum class CreateHobFailure : uint8_t {
  kNone = 0,
  kError = 1,             // the next call fails with EFI_OUT_OF_RESOURCES
  kNullHob = 2,           // the next call succeeds with a null HOB
  kPointerUntouched = 3,  // the next call succeeds and leaves the pointer as it was
  kEvery = 4,             // every call for the HOB's length fails
};

// Data sizes of variables, by name and GUID, as a caller knows them: from
// the stores it was built with and from earlier answers.
using KnownSizes = std::map<std::pair<std::u16string, Guid>, uint32_t>;

struct Platform {
  std::vector<model::FlashRegion> flash;          // mapped read-only, exactly their bytes
  std::map<uint8_t, simulator::QueryAreaAnswer> areas;  // area types the service answers
  bool flash_ppi_installed = true;
  CreateHobFailure store_failure = CreateHobFailure::kNone;  // for the HOB store, at start-up
  CreateHobFailure cache_failure = CreateHobFailure::kNone;  // for the index cache, after it
  uint32_t boot_mode = 0;
  uint32_t agent_status = 0;
  KnownSizes known_sizes;  // of the flash stores' records
};

// A flash-area answer: the status and the entries, each (base, length).
simulator::QueryAreaAnswer AreaAnswer(uint32_t status,
                                   const std::vector<std::pair<uint64_t, uint64_t>>& entries);

// The model's view of the same platform.
model::Platform ModelPlatform(const Platform& p);

// The flash stores the module may read: an answer of exactly one entry, a
// base that is not 0, an area that holds a header and does not wrap, over
// mapped flash. Each as [base, base + 16 + Size), cut at the area's end.
std::vector<simulator::Range> ReadableStores(const Platform& p);

// The three vendor GUIDs calls and stores draw from, named A, B and C in
// messages (the reset request's GUID is named "reset").
const std::vector<Guid>& VendorGuids();

// For messages: the boot mode, the agent, the failures, each flash region
// and each answer, a line each.
std::string Describe(const Platform& p);

}  // namespace kiv::agreement
