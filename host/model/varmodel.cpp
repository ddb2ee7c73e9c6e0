#include "varmodel.h"

#include <algorithm>

#include "address_space.h"
#include "guids.h"
#include "text.h"

namespace kiv::model {

const FlashRegion* RegionHolding(const std::vector<FlashRegion>& flash, uint64_t address,
                                 uint64_t length) {
  for (const auto& r : flash)
    if (address >= r.base && address + length <= r.base + uint64_t(r.bytes.size())) return &r;
  return nullptr;
}

std::optional<uint32_t> FlashStoreSizeAt(const std::vector<FlashRegion>& flash, uint64_t address) {
  const FlashRegion* r = RegionHolding(flash, address, store::kStoreHeaderBytes);
  if (!r) return std::nullopt;
  return store::GetLe32(r->bytes, address - r->base + offsetof(VAR_STORE_HEADER, Size));
}

namespace {

using namespace efi;  // the statuses the services answer
using store::kStoreHeaderBytes;
using store::Record;
using store::StoreWalk;

// The caller's string ends at its first NUL.
std::u16string_view CString(const std::u16string& s) {
  return std::u16string_view(s).substr(0, s.find(u'\0'));
}

// The NUL-terminated name at the start of a caller's buffer; none when the
// buffer holds no whole NUL unit, since the module would read past it.
std::optional<std::u16string> NameInBuffer(const std::vector<uint8_t>& buffer) {
  store::StoredName name = store::ReadStoredName(buffer);
  if (!name.terminated) return std::nullopt;
  return std::move(name.units);
}

// An empty name matches the first live record without looking at its GUID
// or name; any other name needs the GUID and the stored name, and a stored
// name with no NUL inside NameSize matches nothing.
bool Matches(const Record& rec, std::u16string_view name, const Guid& guid) {
  if (name.empty()) return true;
  return rec.Vendor() == guid && rec.HasName(name);
}

std::optional<size_t> FirstMatch(const StoreWalk& walk, std::u16string_view name,
                                 const Guid& guid) {
  for (size_t i = 0; i < walk.records.size(); ++i)
    if (walk.records[i].Live() && Matches(walk.records[i], name, guid)) return i;
  return std::nullopt;
}

// The walk every lookup makes, of the store whose header lies at `base`.
StoreWalk Walk(std::span<const uint8_t> bytes, uint64_t base) {
  return store::WalkStore(bytes, {.limit_included = true, .base = base});
}

// The flash bytes [address, address + length), when one region holds them all.
std::optional<std::vector<uint8_t>> ReadFlash(const std::vector<FlashRegion>& flash,
                                              uint64_t address, uint64_t length) {
  const FlashRegion* r = RegionHolding(flash, address, length);
  if (!r) return std::nullopt;
  auto first = r->bytes.begin() + ptrdiff_t(address - r->base);
  return std::vector<uint8_t>(first, first + ptrdiff_t(length));
}

Done CheckRegions(const std::vector<FlashRegion>& flash) {
  for (size_t i = 0; i < flash.size(); ++i) {
    const uint64_t lo = flash[i].base, hi = lo + flash[i].bytes.size();
    if (hi > kAddressSpaceEnd)
      return Fail("flash region " + std::to_string(i) + " at " + Hex(lo) + " with " +
                  Hex(flash[i].bytes.size()) + " bytes runs past 2^32");
    for (size_t j = 0; j < i; ++j) {
      const uint64_t lo2 = flash[j].base, hi2 = lo2 + flash[j].bytes.size();
      if (lo < hi2 && lo2 < hi)
        return Fail("flash regions " + std::to_string(j) + " and " + std::to_string(i) +
                    " overlap at " + Hex(std::max(lo, lo2)));
    }
  }
  return {};
}

}  // namespace

std::vector<uint8_t> NameBuffer(std::u16string_view name, size_t buffer_bytes, uint8_t fill) {
  std::vector<uint8_t> buffer(buffer_bytes, fill);
  const auto bytes = store::NameBytes(name);
  std::copy_n(bytes.begin(), std::min(bytes.size(), buffer_bytes), buffer.begin());
  return buffer;
}

// ---------------------------------------------------------------------------
// Set-up

// Asks for the primary area, then the fallback one, as the module does; a
// failing query is reported and the next type is tried. The answer and the
// flash never change, so each later attempt repeats this exact outcome.
Result<Model::Discovery> Model::Discover(const Platform& p) {
  Discovery d;
  if (!p.flash_ppi_installed) {
    d.reports.push_back(kReportLocateFlashArea);
    return d;
  }
  for (uint8_t type : {FLASH_AREA_TYPE_PRIMARY, FLASH_AREA_TYPE_FALLBACK}) {
    const auto it = p.areas.find(type);
    const AreaAnswer answer = it != p.areas.end() ? it->second : AreaAnswer{};
    if (IsError(answer.status)) d.reports.push_back(kReportQueryArea);
    if (IsError(answer.status) || answer.entries.size() != 1) continue;
    const uint64_t base = uint32_t(answer.entries[0].base);
    const uint64_t length = answer.entries[0].length;
    // The area must not wrap and must hold a header and the Size bytes after
    // it: nothing outside it is read. A header in the last 16 bytes of memory
    // is refused: its first record's address would wrap to 0.
    if (base == 0 || length < kStoreHeaderBytes || length > kAddressSpaceEnd - base ||
        kAddressSpaceEnd - base == kStoreHeaderBytes)
      continue;
    const std::string where = "flash area of type " + std::to_string(type) + " at " + Hex(base);
    auto header = ReadFlash(p.flash, base, kStoreHeaderBytes);
    if (!header) return Fail(where + ": its store header is not in mapped flash");
    const uint64_t store_bytes = kStoreHeaderBytes + uint64_t(store::ReadStoreHeader(*header)->Size);
    if (store_bytes > length) continue;
    auto bytes = ReadFlash(p.flash, base, store_bytes);
    if (!bytes)
      return Fail(where + ": its " + Hex(store_bytes) +
                  " store bytes are not all in one mapped flash region");
    if (!store::CheckFlashStore(*bytes, length).acceptable()) continue;
    StoreWalk walk = Walk(*bytes, base);
    d.store = FlashStore{uint32_t(base), std::move(*bytes), std::move(walk)};
    break;
  }
  return d;
}

Result<Model> Model::Create(Platform platform) {
  if (auto ok = CheckRegions(platform.flash); !ok) return Fail(ok.error);
  auto discovery = Discover(platform);
  if (!discovery) return Fail(discovery.error);
  Model m;
  m.discovery_ = std::move(*discovery);
  m.hob_ = platform.hob_store;
  m.cache_failures_left_ = platform.failing_cache_creations;
  platform.flash.clear();  // decoded into the discovery already
  m.platform_ = std::move(platform);
  return m;
}

// ---------------------------------------------------------------------------
// HOB store

// The decoded HOB store, or null when it is absent or not usable: a header
// that does not validate, or a Size whose bytes would run past the HOB.
const StoreWalk* Model::HobWalk() {
  if (hob_dirty_) {
    hob_walk_.reset();
    if (hob_) {
      if (kStoreHeaderBytes + uint64_t(store::ReadStoreHeader(*hob_)->Size) <=
              KIV_HOB_VARIABLE_STORE_SIZE &&
          store::CheckStoreHeader(*hob_).verdict == store::Verdict::Valid)
        hob_walk_ = Walk(*hob_, 0);
    }
    hob_dirty_ = false;
  }
  return hob_walk_ ? &*hob_walk_ : nullptr;
}

bool Model::OverwriteHobStore(const HobStoreBytes& bytes) {
  if (!hob_) return false;
  *hob_ = bytes;
  hob_dirty_ = true;
  return true;
}

void Model::ClearStateBit(uint64_t offset, uint8_t bit) {
  (*hob_)[offset + offsetof(VAR_RECORD_HEADER, State)] &= uint8_t(~bit);
  hob_dirty_ = true;
}

void Model::MarkDataBad(uint64_t offset) {
  ClearStateBit(offset, VAR_STATE_DATA_BAD);
  RecomputeHobCrc();
}

// The CRC routine refuses an empty range and leaves the old value. Writes
// only happen to a usable store, whose Size bytes lie in the HOB.
void Model::RecomputeHobCrc() {
  if (store::ReadStoreHeader(*hob_)->Size == 0) return;
  (void)store::SealStore(*hob_);
  hob_dirty_ = true;
}

// ---------------------------------------------------------------------------
// Lookup

// Whether this lookup may search flash, running discovery (with its reports)
// when no cache knows the store yet.
bool Model::FlashStoreAvailable(std::vector<AssertReport>& asserts) {
  if (cache_ == Cache::kStoreKnown) return true;
  if (cache_ == Cache::kAbsent) {
    if (cache_failures_left_ == 0) {
      cache_ = Cache::kNoStore;
    } else if (cache_failures_left_ != Platform::kAlways) {
      --cache_failures_left_;
    }
  }
  asserts.insert(asserts.end(), discovery_.reports.begin(), discovery_.reports.end());
  if (!discovery_.store) return false;
  if (cache_ == Cache::kNoStore) cache_ = Cache::kStoreKnown;
  return true;
}

Model::Found Model::Locate(std::u16string_view name, const Guid* guid,
                           std::vector<AssertReport>& asserts) {
  if (!guid) return {kInvalidParameter};
  if (const StoreWalk* hob = HobWalk())
    if (auto i = FirstMatch(*hob, name, *guid)) return {kSuccess, true, hob, *i};
  if (!FlashStoreAvailable(asserts)) return {kNotFound};
  const StoreWalk& flash = discovery_.store->walk;
  if (auto i = FirstMatch(flash, name, *guid)) return {kSuccess, false, &flash, *i};
  return {kNotFound};
}

bool Model::ResetRequested(std::vector<AssertReport>& asserts) {
  return Locate(kResetRequestName, &guids::kResetRequestVar, asserts).status == kSuccess;
}

// ---------------------------------------------------------------------------
// Services

Result<GetVariableResult> Model::GetVariable(const GetVariableCall& call) {
  GetVariableResult r{kSuccess, call.data_size, call.data, std::nullopt, {}};
  auto done = [&](uint32_t status) {
    r.status = status;
    return Result<GetVariableResult>(std::move(r));
  };
  // Default-settings boots hide every variable before any argument is seen.
  if (platform_.boot_mode == BOOT_WITH_DEFAULT_SETTINGS) return done(kNotFound);
  if (!call.name || !call.guid || !call.data_size) return done(kInvalidParameter);
  if (ResetRequested(r.asserts)) return done(kNotFound);
  const Found f = Locate(CString(*call.name), &*call.guid, r.asserts);
  if (f.status != kSuccess) return done(f.status);
  const Record& rec = f.walk->records[f.index];
  const uint32_t size = rec.header.DataSize;
  // The size is answered before the data CRC is checked, so a damaged
  // record still reports how big it is.
  if (*call.data_size < size) {
    r.data_size = size;
    return done(kBufferTooSmall);
  }
  if (size != 0 && !call.data) return done(kInvalidParameter);
  if (!rec.DataIntact()) {
    if (f.in_hob) MarkDataBad(rec.offset);
    return done(kNotFound);
  }
  if (size != 0) {
    if (r.data->size() < size)
      return Fail("GetVariable: the module copies " + std::to_string(size) +
                                     " bytes into a Data buffer of " +
                                     std::to_string(r.data->size()));
    std::copy(rec.data.begin(), rec.data.end(), r.data->begin());
  }
  if (!call.attributes_null) r.attributes = rec.header.Attributes;
  r.data_size = size;
  return done(kSuccess);
}

Result<GetNextResult> Model::GetNextVariableName(const GetNextCall& call) {
  GetNextResult r{kSuccess, call.name_size, call.name_buffer, call.guid, {}};
  auto done = [&](uint32_t status) {
    r.status = status;
    return Result<GetNextResult>(std::move(r));
  };
  if (!call.name_size || !call.name_buffer) return done(kInvalidParameter);
  const auto name = NameInBuffer(*call.name_buffer);
  if (!name)
    return Fail("GetNextVariableName: the VariableName buffer of " +
                               std::to_string(call.name_buffer->size()) +
                               " bytes holds no NUL-terminated name");
  if (ResetRequested(r.asserts)) return done(kNotFound);
  const Found f = Locate(*name, call.guid ? &*call.guid : nullptr, r.asserts);
  if (f.status != kSuccess) return done(f.status);

  // Enumeration stays inside the store of the given variable: it starts at
  // that record for an empty name, else at the one after it, and only
  // returns live records with data whose data CRC (if any) holds. Marking a
  // bad HOB record edits bytes only; the decoded walk stays in use until the
  // enumeration is over, which is sound because a state change moves no
  // record (the records marked here are remembered, since they are no longer
  // live).
  const StoreWalk& walk = *f.walk;
  std::vector<size_t> marked;
  auto live = [&](size_t j) {
    return walk.records[j].Live() && std::find(marked.begin(), marked.end(), j) == marked.end();
  };
  // A record is an answer only when a lookup of its own name and GUID in
  // this store finds it: a name that is not empty, and no live record before
  // it with that name and GUID. Each answer is then where the next call
  // steps from, so that every enumeration ends. In flash that lookup is the
  // flash half of an ordinary one, with its side effects (an index cache
  // made where there is none, discovery with its reports).
  auto found_by_its_name = [&](size_t i) {
    const Record& rec = walk.records[i];
    if (!rec.stored_name.terminated || rec.stored_name.units.empty()) return false;
    if (!f.in_hob && !FlashStoreAvailable(r.asserts)) return false;
    for (size_t j = 0; j < i; ++j)
      if (live(j) && Matches(walk.records[j], rec.stored_name.units, rec.Vendor())) return false;
    return true;
  };
  const Record* answer = nullptr;
  for (size_t i = name->empty() ? f.index : f.index + 1; !answer; ++i) {
    if (i >= walk.records.size()) return done(kNotFound);
    const Record* rec = &walk.records[i];
    if (!rec->Live() || rec->header.DataSize == 0) continue;
    if (!rec->DataIntact()) {
      if (f.in_hob) {
        MarkDataBad(rec->offset);
        marked.push_back(i);
      }
      continue;
    }
    if (found_by_its_name(i)) answer = rec;
  }
  const uint32_t needed = answer->header.NameSize;
  if (needed > *call.name_size) {
    r.name_size = needed;
    return done(kBufferTooSmall);
  }
  if (needed > r.name_buffer->size())
    return Fail("GetNextVariableName: the module copies a " +
                               std::to_string(needed) + "-byte name into a buffer of " +
                               std::to_string(r.name_buffer->size()));
  std::copy(answer->name.begin(), answer->name.end(), r.name_buffer->begin());
  r.guid = answer->Vendor();
  r.name_size = needed;
  return done(kSuccess);
}

Result<SetVariableResult> Model::SetVariable(const SetVariableCall& call) {
  SetVariableResult r;
  auto done = [&](uint32_t status) {
    r.status = status;
    return Result<SetVariableResult>(std::move(r));
  };
  if (!call.name || !call.guid) return done(kInvalidParameter);
  if (call.data_size != 0 && !call.data) return done(kInvalidParameter);
  if (ResetRequested(r.asserts)) return done(kAccessDenied);
  const std::u16string_view name = CString(*call.name);
  if (name.empty()) return done(kInvalidParameter);
  if (!hob_) return done(kOutOfResources);
  if (!HobWalk()) return done(kUnsupported);
  const Found older = Locate(name, &*call.guid, r.asserts);
  // The older HOB copy, by offset: the walk goes stale once the record is written.
  const bool supersede = older.status == kSuccess && older.in_hob;
  const uint64_t older_offset = supersede ? older.walk->records[older.index].offset : 0;

  // Callers normally leave bit 31 clear and so get a data CRC; setting it
  // opts out. An empty record never carries one.
  uint32_t attributes = call.attributes ^ VAR_ATTR_DATA_CRC;
  if (call.data_size == 0) attributes &= ~VAR_ATTR_DATA_CRC;
  const std::vector<uint8_t> name_bytes = store::NameBytes(name);
  const uint64_t needed =
      store::RecordTotalSize(attributes, uint32_t(name_bytes.size()), call.data_size);

  // Room runs from the first refused record to the record start limit; a
  // record may end exactly there. The last record ending at 2^32 leaves no
  // room, since its successor's address wraps to 0. Nothing is written, and
  // no data read, before the record fits.
  const store::WalkStop& stop = HobWalk()->stop;
  const uint64_t limit = store::RecordStartLimit(*store::ReadStoreHeader(*hob_));
  const uint64_t room =
      stop.end != store::WalkEnd::kAtTop && stop.offset <= limit ? limit - stop.offset : 0;
  if (room < needed) {
    r.asserts.push_back(kReportNoRoom);
    return done(kOutOfResources);
  }
  if (call.data->size() < call.data_size && call.data_size != 0)
    return Fail("SetVariable: the module reads " +
                                   std::to_string(call.data_size) + " bytes from a Data buffer of " +
                                   std::to_string(call.data->size()));
  const std::span<const uint8_t> data =
      call.data_size ? std::span<const uint8_t>(call.data->data(), call.data_size)
                     : std::span<const uint8_t>();
  const auto record = store::EncodeLiveRecord(name_bytes, *call.guid, attributes, data);
  std::copy(record.begin(), record.end(), hob_->begin() + ptrdiff_t(stop.offset));
  hob_dirty_ = true;
  if (supersede) ClearStateBit(older_offset, VAR_STATE_SUPERSEDED);
  RecomputeHobCrc();
  return done(kSuccess);
}

}  // namespace kiv::model
