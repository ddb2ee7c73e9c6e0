// A decoded scenario made concrete: the flash regions' bytes and addresses,
// the flash-area service's answers, and the platform's failures, in the
// shapes both the simulator and the reference model take.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "scenario.h"
#include "text.h"
#include "varmodel.h"
#include "varstore.h"

namespace kiv::fuzz {

inline constexpr uint8_t kAreaPrimary = 11;
inline constexpr uint8_t kAreaFallback = 14;
// Where low flash regions go: below the image (which runs in place at
// 0xFFF80000), far enough apart that no two share a page.
inline constexpr uint32_t kLowFlashBase[2] = {0xFFE00000u, 0xFFC00000u};

struct AreaEntry {
  uint64_t base = 0;
  uint64_t length = 0;
};

struct Answer {
  uint32_t status = 0;
  std::vector<AreaEntry> entries;
  bool write_outputs = true;  // *NumEntries and *Entries are written
};

struct Platform {
  std::vector<varmodel::FlashRegion> flash;
  std::map<uint8_t, Answer> areas;  // area types the service answers
  bool flash_ppi_installed = true;
  uint8_t store_failure = 0;  // Scenario::StoreFailure()
  uint8_t cache_failure = 0;  // Scenario::CacheFailure()
  uint32_t boot_mode = 0;
  uint32_t agent_status = 0;
  // Data sizes of the records the stores were built with, by name and GUID,
  // so that calls can ask with just the right buffer.
  std::map<std::pair<std::u16string, Guid>, uint32_t> known_sizes;
};

Platform Materialize(const Scenario& scenario);

// The model's view of the same platform.
varmodel::Platform ModelPlatform(const Platform& p);

// A store image from a description: the records, the header's Size and
// damage, cut or padded to its area size. `known` collects the records'
// data sizes.
Bytes BuildStoreBytes(const StorePlan& plan,
                      std::map<std::pair<std::u16string, Guid>, uint32_t>* known = nullptr);

// The records of a store description, as the store builder takes them.
std::vector<vss::RecordDesc> RecordDescs(const StorePlan& plan);

// Text for messages and the replay tool.
std::string Describe(const Platform& p);
std::string Describe(const Step& step);

}  // namespace kiv::fuzz
