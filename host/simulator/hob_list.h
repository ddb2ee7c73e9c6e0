// The HOB list the simulated PEI Foundation hands to the module: a handoff
// HOB, the HOBs created so far, and an end HOB, in the HOB region. Created
// HOBs are not cleared, so tests see what the module initialised itself.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "guid.h"
#include "machine.h"

namespace kiv::simulator {

struct HobInfo {
  uint32_t address = 0;
  uint16_t type = 0;
  uint16_t length = 0;  // as in the header
  // For HOBs made by CreateHob: the length the caller asked for.
  std::optional<uint16_t> requested_length;
  bool operator==(const HobInfo&) const = default;
};

class HobList {
 public:
  // The byte new HOB space holds until the module writes it.
  static constexpr uint8_t kFill = 0xA5;

  HobList(Machine& machine, uint32_t base, uint32_t size);

  // A fresh list: the handoff HOB and the end HOB.
  [[nodiscard]] Done Reset(uint32_t boot_mode);
  [[nodiscard]] Done SetBootMode(uint32_t boot_mode);
  uint32_t Head() const { return base_; }

  struct Created {
    uint32_t status = 0;
    uint32_t address = 0;  // with EFI_SUCCESS
  };
  // Appends a HOB of `length` bytes (rounded up to a multiple of 8) before
  // the end HOB. For the CreateHob service during a call: nothing when the
  // engine refused a write, which faulted the call.
  std::optional<Created> Create(uint16_t type, uint16_t length);

  // The HOBs from the head to the end HOB. A HOB whose header is unreadable
  // or whose length cannot be right (below 8, past the region) ends the walk
  // as the last entry, so a damaged list shows where it breaks.
  std::vector<HobInfo> Walk() const;
  std::optional<uint32_t> FindGuidHob(const Guid& name) const;

 private:
  Done WriteEndHob(uint32_t address);

  Machine& machine_;
  uint32_t base_, size_;
  uint32_t end_hob_ = 0;
  std::map<uint32_t, uint16_t> requested_;
};

}  // namespace kiv::simulator
