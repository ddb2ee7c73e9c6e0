/*
 * Builds a HOB list directly in guest memory and reads it back from there. Reset lays down the
 * handoff and end HOBs and has to run before Create, which puts the new HOB where the end HOB
 * stood and lets WriteEndHob set a new one behind it. Appending relies on end_hob_, kept on the
 * host side, while Walk and FindGuidHob follow the headers as they now stand in memory, guest
 * changes included.
 */
#include "hob_list.h"

#include <vector>

#include "efi.h"

namespace peisim {

HobList::HobList(Machine& machine, uint32_t base, uint32_t size)
    : machine_(machine), base_(base), size_(size) {}

kiv::Done HobList::Reset(uint32_t boot_mode) {
  requested_.clear();
  std::vector<uint8_t> fill(size_, kFill);
  if (kiv::Done s = machine_.Write(base_, fill.data(), fill.size()); !s) return s;
  std::vector<uint8_t> phit(efi::phit::kBytes, 0);
  auto put16 = [&](uint32_t at, uint16_t v) { std::memcpy(&phit[at], &v, 2); };
  auto put32 = [&](uint32_t at, uint32_t v) { std::memcpy(&phit[at], &v, 4); };
  auto put64 = [&](uint32_t at, uint64_t v) { std::memcpy(&phit[at], &v, 8); };
  put16(efi::hob_header::kType, efi::kHobTypeHandoff);
  put16(efi::hob_header::kLength, efi::phit::kBytes);
  put32(efi::phit::kVersion, efi::phit::kVersionValue);
  put32(efi::phit::kBootMode, boot_mode);
  put64(efi::phit::kMemoryTop, uint64_t(base_) + size_);
  put64(efi::phit::kMemoryBottom, base_);
  put64(efi::phit::kFreeMemoryTop, uint64_t(base_) + size_);
  if (kiv::Done s = machine_.Write(base_, phit.data(), phit.size()); !s) return s;
  return WriteEndHob(base_ + efi::phit::kBytes);
}

kiv::Done HobList::SetBootMode(uint32_t boot_mode) {
  return machine_.WriteValue<uint32_t>(base_ + efi::phit::kBootMode, boot_mode);
}

// Moves the end HOB and keeps the handoff HOB's view of the list in step:
// EndOfHobList is the end HOB's address, free memory starts after it.
kiv::Done HobList::WriteEndHob(uint32_t address) {
  // Create appends at this address next time, so it has to move together with the bytes in memory.
  end_hob_ = address;
  uint8_t end[efi::hob_header::kBytes] = {0xFF, 0xFF, efi::hob_header::kBytes, 0, 0, 0, 0, 0};
  if (kiv::Done s = machine_.Write(address, end, sizeof end); !s) return s;
  // EndOfHobList, then FreeMemoryBottom.
  static_assert(efi::phit::kFreeMemoryBottom == efi::phit::kEndOfHobList - 8);
  // Both fields go out in one write, lower address first: an end HOB at 0x1000 stores 0x1008 as
  // the start of free memory, then 0x1000.
  const uint64_t fields[] = {uint64_t(address) + efi::hob_header::kBytes, address};
  return machine_.Write(base_ + efi::phit::kFreeMemoryBottom, fields, sizeof fields);
}

std::optional<HobList::Created> HobList::Create(uint16_t type, uint16_t length) {
  if (length < efi::hob_header::kBytes) return Created{kiv::efi::kInvalidParameter, 0};
  // A length of 25 becomes 32. From 0xFFF9 up the result is 0x10000, which the 16-bit length field
  // cannot hold.
  uint32_t rounded = (uint32_t(length) + 7) & ~7u;
  if (rounded > 0xFFFF) return Created{kiv::efi::kOutOfResources, 0};
  uint64_t new_end = uint64_t(end_hob_) + rounded;
  // The moved end HOB needs its own 8 bytes, so a HOB that would fill the region exactly is
  // refused.
  if (new_end + efi::hob_header::kBytes > uint64_t(base_) + size_)
    return Created{kiv::efi::kOutOfResources, 0};
  uint32_t address = end_hob_;
  std::vector<uint8_t> hob(rounded, kFill);
  uint16_t header[2] = {type, uint16_t(rounded)};
  std::memcpy(hob.data(), header, sizeof header);
  std::memset(hob.data() + efi::hob_header::kReserved, 0, 4);
  if (!machine_.WriteOrFault(address, hob.data(), hob.size())) return std::nullopt;
  if (kiv::Done s = WriteEndHob(uint32_t(new_end)); !s) {
    machine_.Fail(FaultKind::kEngine, s.error, new_end);
    return std::nullopt;
  }
  requested_[address] = length;
  return Created{kiv::efi::kSuccess, address};
}

std::vector<HobInfo> HobList::Walk() const {
  std::vector<HobInfo> hobs;
  const uint64_t limit = uint64_t(base_) + size_;
  for (uint64_t at = base_; at + efi::hob_header::kBytes <= limit;) {
    HobInfo h;
    h.address = uint32_t(at);
    auto type = machine_.ReadValue<uint16_t>(at + efi::hob_header::kType);
    auto length = machine_.ReadValue<uint16_t>(at + efi::hob_header::kLength);
    if (!type || !length) break;
    h.type = *type;
    h.length = *length;
    if (auto it = requested_.find(h.address); it != requested_.end())
      h.requested_length = it->second;
    hobs.push_back(h);
    // A length below the header size also has to stop here because a zero would leave `at` in
    // place and loop forever.
    if (h.type == efi::kHobTypeEndOfList || h.length < efi::hob_header::kBytes ||
        at + h.length > limit)
      break;
    at += h.length;
  }
  return hobs;
}

std::optional<uint32_t> HobList::FindGuidHob(const kiv::Guid& name) const {
  for (const HobInfo& h : Walk()) {
    // A HOB too short to hold a whole GUID is skipped, so bytes of the next HOB are not taken for
    // its name.
    if (h.type != efi::kHobTypeGuidExtension || h.length < efi::guid_hob::kData) continue;
    kiv::Guid g;
    if (machine_.Read(h.address + efi::guid_hob::kName, g.data(), g.size()) && g == name)
      return h.address;
  }
  return std::nullopt;
}

}  // namespace peisim
