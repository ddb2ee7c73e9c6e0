// The PPI database of the simulated PEI Foundation: the descriptors
// installed so far, in install order. It holds what each descriptor said at
// install time; LocatePpi answers from it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "guid.h"

namespace kiv::simulator {

struct InstalledPpi {
  uint32_t descriptor = 0;  // guest address of the EFI_PEI_PPI_DESCRIPTOR
  uint32_t flags = 0;
  Guid guid{};
  uint32_t ppi = 0;
  bool operator==(const InstalledPpi&) const = default;
};

class PpiDatabase {
 public:
  // A PEI Foundation has a fixed-size database; installs past it fail.
  static constexpr size_t kCapacity = 64;

  bool HasRoomFor(size_t n) const { return entries_.size() + n <= kCapacity; }
  void Add(const InstalledPpi& ppi) { entries_.push_back(ppi); }
  // Removes the entry for this descriptor; false if none.
  bool Remove(uint32_t descriptor);
  bool Contains(uint32_t descriptor) const;

  // The instance-th PPI (0 = first installed) with this GUID.
  std::optional<InstalledPpi> Locate(const Guid& guid, uint32_t instance) const;
  const std::vector<InstalledPpi>& Entries() const { return entries_; }

 private:
  std::vector<InstalledPpi> entries_;
};

}  // namespace kiv::simulator
