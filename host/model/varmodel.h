// Host reference model of the module's three variable services
// (GetVariable, GetNextVariableName, SetVariable), written apart from the
// module's own code so that the two can be run side by side on the same
// call sequences and compared: statuses, every output the caller sees, the
// assertion reports, and the bytes of the 1024-byte HOB variable store.
//
// Shape: the model keeps the HOB store as bytes and decodes it into a list of
// records (the format layer's walk) whenever it has changed; the flash store
// is decoded once, since nothing writes flash. Services are plain rules over the
// decoded lists, and their writes are byte edits of the HOB image followed by
// a fresh store CRC.
//
// Why there is no index cache in the model. The module's cache only ever
// holds addresses of live flash records, appended in the order a walk from
// the first flash record meets them; a cached lookup tries those entries in
// order and then resumes the walk right after the last one, or stops when a
// walk already reached the end. Flash never changes, so the cached entries
// followed by the resumed walk are exactly the live records of a fresh walk
// from the start, in the same order: the first match, the record start
// limit handed to enumeration and every "not found" come out the same. A full cache (122
// entries) only stops the recording, never the walk. What the cache does
// change is whether a lookup asks the flash-area service again: discovery,
// with its assertion reports, runs on every lookup that reaches flash while
// no store is known, that is while no cache exists (not yet made, or its HOB
// cannot be created, in which case the lookup searches flash without
// recording anything) or while the existing cache has not found a store. So
// the model tracks just that much of the cache: whether it exists and whether
// it knows the store.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "assert_report.h"
#include "efi_status.h"
#include "KivFlashAreaPpi.h"
#include "KivPeiServices.h"
#include "guid.h"
#include "result.h"
#include "store_format.h"

namespace kiv::model {

// The data bytes of the HOB variable store.
using store::HobStoreBytes;

// One entry of a flash-area answer: the module reads the low 32 bits of base
// and all 64 bits of length, and accepts an area only when base + length is
// at most 2^32, it holds at least a store header, and 16 + Size fits in it.
struct AreaEntry {
  uint64_t base = 0;
  uint64_t length = 0;
};
struct AreaAnswer {
  uint32_t status = efi::kSuccess;
  std::vector<AreaEntry> entries;
};
// Read-only flash mapped at base (base + size at most 2^32).
struct FlashRegion {
  uint32_t base = 0;
  std::vector<uint8_t> bytes;
};

// The region that holds [address, address + length) whole, if any.
const FlashRegion* RegionHolding(const std::vector<FlashRegion>& flash, uint64_t address,
                                 uint64_t length);
// The Size of the store header at `address`, when one region holds the
// header whole.
std::optional<uint32_t> FlashStoreSizeAt(const std::vector<FlashRegion>& flash, uint64_t address);

// Everything around the module that decides its answers.
struct Platform {
  std::optional<HobStoreBytes> hob_store = store::FreshHobStore();  // none: CreateHob failed
  uint32_t boot_mode = 0;
  bool flash_ppi_installed = true;
  // The service's fixed answer per area type (FLASH_AREA_TYPE_PRIMARY is
  // asked first, then FLASH_AREA_TYPE_FALLBACK); types it does not know
  // answer EFI_SUCCESS with no entries.
  std::map<uint8_t, AreaAnswer> areas;
  std::vector<FlashRegion> flash;
  // How many attempts to create the index cache HOB fail before one succeeds;
  // kAlways: every attempt fails.
  uint32_t failing_cache_creations = 0;
  static constexpr uint32_t kAlways = 0xFFFFFFFFu;
};

// Arguments as a caller gives them; an empty optional is a null pointer.
// Names are the caller's NUL-terminated strings without the NUL (anything
// after an embedded NUL is not part of the name).
struct GetVariableCall {
  std::optional<std::u16string> name;
  std::optional<Guid> guid;
  bool attributes_null = false;
  std::optional<uint32_t> data_size;         // *DataSize in
  std::optional<std::vector<uint8_t>> data;  // the whole Data buffer before the call
};
struct GetVariableResult {
  uint32_t status = efi::kSuccess;
  std::optional<uint32_t> data_size;         // *DataSize after (as given when untouched)
  std::optional<std::vector<uint8_t>> data;  // the Data buffer after
  std::optional<uint32_t> attributes;        // the value written to *Attributes, if any
  std::vector<AssertReport> asserts;
};

struct GetNextCall {
  std::optional<uint32_t> name_size;                // *VariableNameSize in
  std::optional<std::vector<uint8_t>> name_buffer;  // whole VariableName buffer; holds a NUL-terminated name
  std::optional<Guid> guid;                         // *VendorGuid in
};
struct GetNextResult {
  uint32_t status = efi::kSuccess;
  std::optional<uint32_t> name_size;                // after (as given when untouched)
  std::optional<std::vector<uint8_t>> name_buffer;  // after
  std::optional<Guid> guid;                         // after
  std::vector<AssertReport> asserts;
};

struct SetVariableCall {
  std::optional<std::u16string> name;
  std::optional<Guid> guid;
  uint32_t attributes = 0;
  uint32_t data_size = 0;
  std::optional<std::vector<uint8_t>> data;  // the Data buffer; at least data_size bytes when read
};
struct SetVariableResult {
  uint32_t status = efi::kSuccess;
  std::vector<AssertReport> asserts;
};

// A caller's name buffer of buffer_bytes bytes holding name and its NUL
// (truncated if it does not fit), the rest filled with fill.
std::vector<uint8_t> NameBuffer(std::u16string_view name, size_t buffer_bytes, uint8_t fill = 0xCC);

class Model {
 public:
  // Refuses a platform the module could not be run on without faulting:
  // flash regions that wrap or overlap, or a flash area the module would read
  // that is not backed by mapped flash.
  static Result<Model> Create(Platform platform);

  // Each call answers as the module does. An error result means the module
  // would touch memory the caller did not give it (a buffer shorter than the
  // size the caller claims, a name with no NUL in its buffer); the model's
  // state is then undefined, as the module's would be.
  Result<GetVariableResult> GetVariable(const GetVariableCall& call);
  Result<GetNextResult> GetNextVariableName(const GetNextCall& call);
  Result<SetVariableResult> SetVariable(const SetVariableCall& call);

  // The HOB store's 1024 data bytes as they are now; none if it was never made.
  const std::optional<HobStoreBytes>& HobStore() const { return hob_; }

  // Changes made between calls by someone other than the module: another
  // module writing over the HOB store (false when there is no store), or the
  // boot mode the platform reports.
  bool OverwriteHobStore(const HobStoreBytes& bytes);
  void SetBootMode(uint32_t boot_mode) { platform_.boot_mode = boot_mode; }

 private:
  struct FlashStore {
    uint32_t base = 0;
    std::vector<uint8_t> bytes;  // header + 16 + Size bytes
    store::StoreWalk walk;
  };
  // The fixed outcome of asking the platform for the flash store.
  struct Discovery {
    std::vector<AssertReport> reports;  // made on every attempt
    std::optional<FlashStore> store;
  };
  enum class Cache { kAbsent, kNoStore, kStoreKnown };

  struct Found {
    uint32_t status = efi::kNotFound;
    bool in_hob = false;
    const store::StoreWalk* walk = nullptr;  // valid until the HOB store changes
    size_t index = 0;                        // of the match in walk->records
  };

  Model() = default;
  static Result<Discovery> Discover(const Platform& p);

  const store::StoreWalk* HobWalk();
  Found Locate(std::u16string_view name, const Guid* guid, std::vector<AssertReport>& asserts);
  bool FlashStoreAvailable(std::vector<AssertReport>& asserts);
  bool ResetRequested(std::vector<AssertReport>& asserts);
  void MarkDataBad(uint64_t offset);
  void ClearStateBit(uint64_t offset, uint8_t bit);
  void RecomputeHobCrc();

  Platform platform_;
  Discovery discovery_;
  std::optional<HobStoreBytes> hob_;
  std::optional<store::StoreWalk> hob_walk_;  // decode of hob_, when usable
  bool hob_dirty_ = true;
  Cache cache_ = Cache::kAbsent;
  uint32_t cache_failures_left_ = 0;
};

}  // namespace kiv::model
