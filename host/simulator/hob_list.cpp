/*
 * Builds and reads a list of variable-length records in one fixed region of guest memory. Reset
 * writes the handoff record and an end marker; Create puts a new record where the marker stood and
 * moves the marker behind it, while WriteEndHob keeps the handoff record's pointers in step. Reset
 * must run before Create, which relies on end_hob_. Walk and FindGuidHob read the guest's bytes
 * afresh, so they show what the guest has done to the list.
 */
#include "hob_list.h"

#include <cstddef>
#include <cstring>
#include <vector>

#include "efi.h"
#include "efi_status.h"

namespace kiv::simulator {

HobList::HobList(Machine& machine, uint32_t base, uint32_t size)
    : machine_(machine), base_(base), size_(size) {}

Done HobList::Reset(uint32_t boot_mode) {
  requested_.clear();
  std::vector<uint8_t> fill(size_, kFill);
  if (Done s = machine_.Write(base_, fill.data(), fill.size()); !s) return s;
  // The free memory and the list's end are WriteEndHob's.
  EFI_HOB_HANDOFF_INFO_TABLE phit{};
  phit.Header = {EFI_HOB_TYPE_HANDOFF, sizeof phit, 0};
  phit.Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  phit.BootMode = boot_mode;
  phit.EfiMemoryTop = uint64_t(base_) + size_;
  phit.EfiMemoryBottom = base_;
  phit.EfiFreeMemoryTop = uint64_t(base_) + size_;
  // Has to be written before WriteEndHob, which patches two fields inside it.
  if (Done s = machine_.Write(base_, &phit, sizeof phit); !s) return s;
  return WriteEndHob(base_ + sizeof phit);
}

Done HobList::SetBootMode(uint32_t boot_mode) {
  return machine_.WriteValue<uint32_t>(base_ + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, BootMode),
                                       boot_mode);
}

// Moves the end HOB and keeps the handoff HOB's view of the list in step:
// EndOfHobList is the end HOB's address, free memory starts after it.
Done HobList::WriteEndHob(uint32_t address) {
  end_hob_ = address;
  const EFI_HOB_GENERIC_HEADER end{EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof end, 0};
  if (Done s = machine_.Write(address, &end, sizeof end); !s) return s;
  // FreeMemoryBottom, then EndOfHobList.
  static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList) ==
                offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryBottom) + 8);
  // One write covers both neighbours: for an end HOB at 0x1038 the values are 0x1040 and 0x1038.
  const uint64_t fields[] = {uint64_t(address) + sizeof end, address};
  return machine_.Write(base_ + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryBottom), fields,
                        sizeof fields);
}

std::optional<HobList::Created> HobList::Create(uint16_t type, uint16_t length) {
  if (length < sizeof(EFI_HOB_GENERIC_HEADER)) return Created{efi::kInvalidParameter, 0};
  // With an alignment of 8, a length of 25 becomes 32. Lengths from 0xFFF9 up round to 0x10000,
  // which the 16-bit length field cannot hold.
  uint32_t rounded = (uint32_t(length) + EFI_HOB_ALIGNMENT - 1) & ~(EFI_HOB_ALIGNMENT - 1);
  if (rounded > 0xFFFF) return Created{efi::kOutOfResources, 0};
  uint64_t new_end = uint64_t(end_hob_) + rounded;
  // The end HOB has to fit behind the new one as well.
  if (new_end + sizeof(EFI_HOB_GENERIC_HEADER) > uint64_t(base_) + size_)
    return Created{efi::kOutOfResources, 0};
  uint32_t address = end_hob_;
  std::vector<uint8_t> hob(rounded, kFill);
  const EFI_HOB_GENERIC_HEADER header{type, uint16_t(rounded), 0};
  std::memcpy(hob.data(), &header, sizeof header);
  if (!machine_.WriteOrFault(address, hob.data(), hob.size())) return std::nullopt;
  if (Done s = WriteEndHob(uint32_t(new_end)); !s) {
    machine_.Fail(FaultKind::kEngine, s.error, new_end);
    return std::nullopt;
  }
  // Keyed by address, so Walk can put the unrounded length beside the header's.
  requested_[address] = length;
  return Created{efi::kSuccess, address};
}

std::vector<HobInfo> HobList::Walk() const {
  std::vector<HobInfo> hobs;
  const uint64_t limit = uint64_t(base_) + size_;
  for (uint64_t at = base_; at + sizeof(EFI_HOB_GENERIC_HEADER) <= limit;) {
    EFI_HOB_GENERIC_HEADER header;
    if (!machine_.Read(at, &header, sizeof header)) break;
    HobInfo h;
    h.address = uint32_t(at);
    h.type = header.HobType;
    h.length = header.HobLength;
    if (auto it = requested_.find(h.address); it != requested_.end())
      h.requested_length = it->second;
    // Stored before the length is judged, so a HOB with a bad length still shows. Going on from a
    // length of 0 would never advance.
    hobs.push_back(h);
    if (h.type == EFI_HOB_TYPE_END_OF_HOB_LIST || h.length < sizeof header || at + h.length > limit)
      break;
    at += h.length;
  }
  return hobs;
}

std::optional<uint32_t> HobList::FindGuidHob(const Guid& name) const {
  for (const HobInfo& h : Walk()) {
    // A HOB too short to hold a name is skipped, so the read below stays inside it.
    if (h.type != EFI_HOB_TYPE_GUID_EXTENSION || h.length < sizeof(EFI_HOB_GUID_TYPE)) continue;
    Guid g;
    if (machine_.Read(h.address + offsetof(EFI_HOB_GUID_TYPE, Name), g.data(), g.size()) &&
        g == name)
      return h.address;
  }
  return std::nullopt;
}

}  // namespace kiv::simulator
