/*
 * Turns one Platform description into what each side of a comparison needs. ModelPlatform
 * translates it for the reference model, ReadableStores works out which flash ranges the image may
 * read, and Describe prints it for messages. These functions leave the Platform untouched, so
 * their results agree as long as it does not change between the calls.
 */
#include "platform.h"

#include <algorithm>

#include "store_format.h"
#include "text.h"

namespace kiv::agreement {

simulator::QueryAreaAnswer AreaAnswer(uint32_t status,
                                   const std::vector<std::pair<uint64_t, uint64_t>>& entries) {
  simulator::QueryAreaAnswer a;
  a.status = status;
  for (auto [base, length] : entries) a.entries.push_back(simulator::AreaEntry(base, length));
  return a;
}

model::Platform ModelPlatform(const Platform& p) {
  model::Platform m;
  // Whichever way CreateHob fails, the module ends up without a HOB store, so the model starts
  // without one.
  if (p.store_failure != CreateHobFailure::kNone) m.hob_store.reset();
  m.boot_mode = p.boot_mode;
  m.flash_ppi_installed = p.flash_ppi_installed;
  for (const auto& [type, a] : p.areas) {
    model::AreaAnswer answer{a.status, {}};
    for (const auto& e : a.entries) answer.entries.push_back({e.Base, e.Length});
    m.areas[type] = answer;
  }
  m.flash = p.flash;
  // The kinds that affect just the next call count as one failed creation; kEvery becomes the
  // model's kAlways.
  m.failing_cache_creations = p.cache_failure == CreateHobFailure::kNone ? 0
                              : p.cache_failure == CreateHobFailure::kEvery
                                  ? model::Platform::kAlways
                                  : 1;
  return m;
}

std::vector<simulator::Range> ReadableStores(const Platform& p) {
  std::vector<simulator::Range> out;
  for (const auto& [type, a] : p.areas) {
    if (efi::IsError(a.status) || a.entries.size() != 1) continue;
    // The base is cut to 32 bits, the width of the image's addresses, before it is tested and
    // used.
    const uint64_t base = uint32_t(a.entries[0].Base), length = a.entries[0].Length;
    // Comparing the length with the room left above the base rejects an area that wraps, without
    // forming a sum that could overflow. The tests run in this order so that FlashStoreSizeAt sees
    // only a base whose area can hold a header.
    if (base == 0 || length < store::kStoreHeaderBytes || length > kAddressSpaceEnd - base)
      continue;
    // Reads stop at the area, or at the header's Size if that comes first.
    if (auto size = model::FlashStoreSizeAt(p.flash, base))
      out.push_back({base, std::min(length, store::kStoreHeaderBytes + *size)});
  }
  return out;
}

const std::vector<Guid>& VendorGuids() {
  // GuidText derives the letters A, B and C from these positions, so a new order would rename the
  // GUIDs in messages.
  static const std::vector<Guid> guids = {GuidOf("11111111-2222-3333-4444-555555555555"),
                                          GuidOf("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE"),
                                          GuidOf("5A5A5A5A-0101-4242-8080-C3C3C3C3C3C3")};
  return guids;
}

std::string Describe(const Platform& p) {
  std::string s = "boot mode " + Hex(p.boot_mode) + ", agent status " + Hex(p.agent_status);
  if (!p.flash_ppi_installed) s += ", no flash-area service";
  if (p.store_failure != CreateHobFailure::kNone)
    s += ", HOB store CreateHob fails (" + std::to_string(int(p.store_failure)) + ")";
  if (p.cache_failure != CreateHobFailure::kNone)
    s += ", index cache CreateHob fails (" + std::to_string(int(p.cache_failure)) + ")";
  for (size_t i = 0; i < p.flash.size(); ++i) {
    const auto& r = p.flash[i];
    s += "\n  flash region " + std::to_string(i) + " at " + Hex(r.base) + ", " +
         std::to_string(r.bytes.size()) + " bytes";
  }
  for (const auto& [type, a] : p.areas) {
    // Shows whether the entries listed after it reached the caller's outputs.
    const bool written = a.status == efi::kSuccess || a.write_outputs_on_error;
    s += "\n  area type " + std::to_string(type) + ": status " + Hex(a.status) +
         (written ? "" : " (outputs not written)") + ", " + std::to_string(a.entries.size()) +
         " entries";
    for (const auto& e : a.entries) s += " [base " + Hex(e.Base) + " length " + Hex(e.Length) + "]";
  }
  return s;
}

}  // namespace kiv::agreement
