#include "breakages.h"

#include <cstddef>
#include <memory>

#include "store_format.h"
#include "store_image.h"

namespace kiv::agreement {
namespace {

// Replaces the start of an image function with other code.
bool Patch(Run& run, const char* symbol, const std::vector<uint8_t>& code) {
  const auto at = run.sim().Symbol(symbol);
  return at && run.sim().Write(*at, code);
}

// The index cache's StartPtr, once it knows a store.
std::optional<uint32_t> CacheStart(Run& run) {
  const auto at = IndexCacheAddress(run.sim());
  const auto start =
      at ? run.sim().ReadU32(*at + offsetof(VAR_INDEX_CACHE, StartPtr)) : std::nullopt;
  return start && *start ? start : std::nullopt;
}

bool WriteCache(Run& run, size_t offset, uint32_t value, size_t bytes) {
  const auto at = IndexCacheAddress(run.sim());
  if (!at) return false;
  return bytes == 2 ? run.sim().WriteU16(*at + uint32_t(offset), uint16_t(value))
                    : run.sim().WriteU32(*at + uint32_t(offset), value);
}

}  // namespace

const std::vector<Breakage>& Breakages() {
  static const std::vector<Breakage> rows = {
      // GetVariable writes into the handoff HOB at the head of the list.
      {"access:",
       [](Run& r) {
         return Patch(r, "_GetVariable",
                      {0xC6, 0x05, 0x10, 0x00, 0x20, 0x00, 0x00,  // mov byte [0x200010], 0
                       0xC3});                                    // ret
       }},
      {"budget:",
       [](Run& r) {
         return Patch(r, "_GetVariable", {0xEB, 0xFE});
       }},  // jmp $
      {"fault:",
       [](Run& r) {
         return Patch(r, "_GetVariable", {0x0F, 0x0B});
       }},  // ud2
      // A breakpoint with no assertion report before it.
      {"breakpoints:",
       [](Run& r) {
         return Patch(r, "_GetVariable",
                      {0xCC,        // int3
                       0x31, 0xC0,  // xor eax, eax
                       0xC3});      // ret
       }},
      // Inside an enumeration, GetNextVariableName answers EFI_SUCCESS and
      // leaves the name and GUID it was given: the answer fed back comes
      // back again.
      {"enumeration: ",
       [](Run& r) {
         return r.enumeration_calls() > 0 &&
                Patch(r, "_GetNextVariableName", {0x31, 0xC0,  // xor eax, eax
                                                  0xC3});      // ret
       }},
      {"platform: MM7", [](Run& r) { return r.sim().WriteMm7(0); }},
      {"index cache: Count above 122",
       [](Run& r) { return WriteCache(r, offsetof(VAR_INDEX_CACHE, Count), 123, 2); }},
      {"index cache: entry 0",
       [](Run& r) {
         // Past the pointers check, an entry that is no record's start.
         const auto start = CacheStart(r);
         return start && WriteCache(r, offsetof(VAR_INDEX_CACHE, Count), 1, 2) &&
                WriteCache(r, offsetof(VAR_INDEX_CACHE, Entries), *start + 1, 4);
       }},
      {"index cache: pointers of no store",
       [](Run& r) {
         const auto start = CacheStart(r);
         return start && WriteCache(r, offsetof(VAR_INDEX_CACHE, StartPtr), *start + 4, 4);
       }},
      // A byte of the store changed but the CRC not: a call that wrote a
      // valid store left an invalid one.
      {"hob store:",
       [](Run& r) {
         const auto at = HobStoreAddress(r.sim());
         const auto store = HobStore(r.sim());
         if (!at || !store || store::CheckStoreHeader(*store).verdict != store::Verdict::Valid)
           return false;
         return r.sim().WriteU8(*at + 100, uint8_t(~(*store)[100]));
       }},
      // The store changed and sealed again: valid, but not the model's.
      {"model: HOB store bytes differ",
       [](Run& r) {
         const auto at = HobStoreAddress(r.sim());
         auto store = HobStore(r.sim());
         if (!at || !store) return false;
         (*store)[100] ^= 0xFF;
         return store::SealStore(*store) && r.sim().Write(*at, *store);
       }},
      // A flash byte under the data of a live record that a lookup finds by
      // its name, changed on the image's side only: a later read of it gives
      // other Data than the model's.
      {"model: Data:",
       [](Run& r) {
         for (const auto& region : r.platform().flash)
           for (const auto& record :
                store::WalkStore(region.bytes, {.limit_included = true, .base = region.base})
                    .records) {
             if (!record.Live() || !record.header.DataSize || record.HasDataCrc() ||
                 !record.stored_name.terminated || record.stored_name.units.empty() ||
                 record.offset + record.total_size > region.bytes.size())
               continue;
             const uint32_t at = region.base + uint32_t(record.offset + record.total_size - 1);
             const auto byte = r.sim().ReadU8(at);
             return byte && r.sim().WriteU8(at, uint8_t(~*byte));
           }
         return false;
       }},
      // The model's side: a byte of its store's unused tail...
      {"model: HOB store bytes differ first at offset 1023",
       [](Run& r) {
         if (!r.model().HobStore()) return false;
         store::HobStoreBytes bytes = *r.model().HobStore();
         bytes[KIV_HOB_VARIABLE_STORE_SIZE - 1] ^= 1;
         return r.model().OverwriteHobStore(bytes);
       }},
      // ... and the boot mode it reads, which decides whether flash counts.
      {"model: status: image",
       [](Run& r) {
         r.model().SetBootMode(r.boot_mode() ^ BOOT_WITH_DEFAULT_SETTINGS);
         return true;
       }},
  };
  return rows;
}

std::function<void(Run&)> BreakOnce(const Breakage& b) {
  auto done = std::make_shared<bool>(false);
  return [&b, done](Run& run) {
    if (!*done) *done = b.apply(run);
  };
}

}  // namespace kiv::agreement
