#include "store_format.h"

#include <algorithm>
#include <cstring>

#include "address_space.h"
#include "guids.h"
#include "text.h"

namespace kiv::store {
namespace {

using ull = unsigned long long;

constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr auto kCrcTable = MakeCrcTable();

bool Fits(std::span<const uint8_t> bytes, uint64_t at, uint64_t length) {
  return at <= bytes.size() && length <= bytes.size() - at;
}

}  // namespace

// ---- Little-endian fields ----

std::optional<uint16_t> GetLe16(std::span<const uint8_t> b, uint64_t at) {
  if (!Fits(b, at, 2)) return std::nullopt;
  return uint16_t(b[at] | b[at + 1] << 8);
}

std::optional<uint32_t> GetLe32(std::span<const uint8_t> b, uint64_t at) {
  if (!Fits(b, at, 4)) return std::nullopt;
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
         uint32_t(b[at + 3]) << 24;
}

bool PutLe16(std::span<uint8_t> b, uint64_t at, uint16_t v) {
  if (!Fits(b, at, 2)) return false;
  b[at] = uint8_t(v), b[at + 1] = uint8_t(v >> 8);
  return true;
}

bool PutLe32(std::span<uint8_t> b, uint64_t at, uint32_t v) {
  if (!Fits(b, at, 4)) return false;
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
  return true;
}

// ---- CRC-32 ----

uint32_t Crc32(std::span<const uint8_t> bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : bytes) crc = kCrcTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// ---- Store header ----

std::optional<VAR_STORE_HEADER> ReadStoreHeader(std::span<const uint8_t> b) {
  if (!Fits(b, 0, kStoreHeaderBytes)) return std::nullopt;
  VAR_STORE_HEADER h;
  std::memcpy(&h, b.data(), sizeof h);
  return h;
}

bool WriteStoreHeader(std::span<uint8_t> b, const VAR_STORE_HEADER& h) {
  if (!Fits(b, 0, kStoreHeaderBytes)) return false;
  std::memcpy(b.data(), &h, sizeof h);
  return true;
}

VAR_STORE_HEADER NewStoreHeader(uint32_t size) {
  return {VAR_STORE_SIGNATURE,          size, VAR_STORE_FORMATTED, VAR_STORE_HEALTHY,
          KIV_HOB_VARIABLE_STORE_FLAGS, KIV_HOB_VARIABLE_STORE_RESERVED, 0};
}

std::optional<uint32_t> StoreCrc(std::span<const uint8_t> store) {
  const auto h = ReadStoreHeader(store);
  if (!h || !Fits(store, kStoreHeaderBytes, h->Size)) return std::nullopt;
  return Crc32(store.subspan(kStoreHeaderBytes, h->Size));
}

Result<uint32_t> SealStore(std::span<uint8_t> store) {
  const auto h = ReadStoreHeader(store);
  if (!h) return Fail(Format("%zu bytes hold no 16-byte store header", store.size()));
  const auto crc = StoreCrc(store);
  if (!crc)
    return Fail(Format("Size 0x%X runs past the %zu bytes of the area", h->Size, store.size()));
  PutLe32(store, offsetof(VAR_STORE_HEADER, Crc32), *crc);
  return *crc;
}

HobStoreBytes FreshHobStore() {
  HobStoreBytes s;
  s.fill(VAR_ERASED_BYTE);
  WriteStoreHeader(s, NewStoreHeader(KIV_HOB_VARIABLE_STORE_RECORD_BYTES));
  (void)SealStore(s);  // the Size bytes fill the rest of the array
  return s;
}

// ---- Record header ----

std::optional<VAR_RECORD_HEADER> ReadRecordHeader(std::span<const uint8_t> b, uint64_t at) {
  if (!Fits(b, at, VAR_RECORD_HEADER_SIZE)) return std::nullopt;
  VAR_RECORD_HEADER h{};
  std::memcpy(&h, b.data() + at, VAR_RECORD_HEADER_SIZE);
  return h;
}

// ---- Names ----

std::vector<uint8_t> NameBytes(std::u16string_view name, bool with_nul) {
  std::vector<uint8_t> out;
  out.reserve(2 * name.size() + 2);
  for (char16_t u : name) out.insert(out.end(), {uint8_t(u), uint8_t(u >> 8)});
  if (with_nul) out.insert(out.end(), {0, 0});
  return out;
}

StoredName ReadStoredName(std::span<const uint8_t> name_bytes) {
  StoredName n;
  for (uint64_t at = 0; at + 2 <= name_bytes.size(); at += 2) {
    const char16_t u = char16_t(*GetLe16(name_bytes, at));
    if (u == 0) {
      n.terminated = true;
      break;
    }
    n.units.push_back(u);
  }
  return n;
}

// ---- Encoding a record ----

std::vector<uint8_t> EncodeRecord(const RecordImage& r) {
  const uint64_t header = RecordHeaderBytes(r.header.Attributes);
  std::vector<uint8_t> out(header + r.name.size() + r.data.size(), 0);
  std::memcpy(out.data(), &r.header, header);
  std::copy(r.name.begin(), r.name.end(), out.begin() + header);
  std::copy(r.data.begin(), r.data.end(), out.begin() + header + r.name.size());
  return out;
}

std::vector<uint8_t> EncodeLiveRecord(std::span<const uint8_t> name_bytes, const Guid& guid,
                                      uint32_t attributes, std::span<const uint8_t> data) {
  const VAR_RECORD_HEADER h{VAR_START_ID,          VAR_STATE_VALID,      0, attributes,
                            uint32_t(name_bytes.size()), uint32_t(data.size()), EfiGuid(guid),
                            attributes & VAR_ATTR_DATA_CRC ? Crc32(data) : 0};
  return EncodeRecord({h, name_bytes, data});
}

// ---- Records ----

bool Record::DataIntact() const {
  if (header.DataSize == 0 || !HasDataCrc()) return true;
  return Crc32(data) == header.DataCrc32;
}

// ---- The header verdict ----

std::string VerdictName(Verdict v) {
  switch (v) {
    case Verdict::Erased: return "Erased";
    case Verdict::Valid: return "Valid";
    case Verdict::Invalid: return "Invalid";
  }
  return "?";
}

HeaderCheck CheckStoreHeader(std::span<const uint8_t> store) {
  HeaderCheck c;
  c.bytes = store.size();
  auto decide = [&](Verdict v, HeaderRule rule) {
    c.verdict = v, c.rule = rule;
    return c;
  };
  const auto h = ReadStoreHeader(store);
  if (!h) return decide(Verdict::Invalid, HeaderRule::kNoHeader);
  c.header = *h;
  if (h->Signature == kErasedWord) {
    return h->Size == kErasedWord && h->Format == VAR_ERASED_BYTE && h->State == VAR_ERASED_BYTE
               ? decide(Verdict::Erased, HeaderRule::kErased)
               : decide(Verdict::Invalid, HeaderRule::kPartlyErased);
  }
  if (h->Signature != VAR_STORE_SIGNATURE) return decide(Verdict::Invalid, HeaderRule::kSignature);
  if (h->Format != VAR_STORE_FORMATTED) return decide(Verdict::Invalid, HeaderRule::kFormat);
  if (h->Crc32 == 0) return decide(Verdict::Valid, HeaderRule::kNotChecksummed);
  const auto crc = StoreCrc(store);
  if (!crc) return decide(Verdict::Invalid, HeaderRule::kSizePastBytes);
  // The CRC of no bytes is 0, so a Size of 0 never matches a nonzero Crc32.
  c.crc = *crc;
  return c.crc == h->Crc32 ? decide(Verdict::Valid, HeaderRule::kCrcMatches)
                           : decide(Verdict::Invalid, HeaderRule::kCrcMismatch);
}

std::string HeaderCheck::Reason() const {
  const VAR_STORE_HEADER& h = header;
  switch (rule) {
    case HeaderRule::kNoHeader:
      return Format("the %llu-byte area is smaller than the 16-byte header", ull(bytes));
    case HeaderRule::kErased: return "erased header";
    case HeaderRule::kPartlyErased:
      return Format("signature is erased (0xFFFFFFFF) but Size 0x%X, Format 0x%02X, State "
                    "0x%02X are not all erased",
                    h.Size, h.Format, h.State);
    case HeaderRule::kSignature:
      return Format("signature is 0x%08X, not 0x%08X", h.Signature, VAR_STORE_SIGNATURE);
    case HeaderRule::kFormat:
      return Format("format is 0x%02X, not 0x%02X", h.Format, VAR_STORE_FORMATTED);
    case HeaderRule::kNotChecksummed: return "not checksummed (Crc32 is 0)";
    case HeaderRule::kSizePastBytes:
      return Format("Size 0x%X runs past the %llu bytes of the area", h.Size, ull(bytes));
    case HeaderRule::kCrcMismatch:
      return Format("CRC-32 0x%08X does not match stored 0x%08X", crc, h.Crc32);
    case HeaderRule::kCrcMatches: return Format("CRC-32 0x%08X matches", crc);
  }
  return "?";
}

// ---- The flash store ----

FlashCheck CheckFlashStore(std::span<const uint8_t> store, uint64_t area) {
  FlashCheck f;
  f.area = area;
  f.header = CheckStoreHeader(store);
  auto refuse = [&](FlashRefusal why) {
    f.refusal = why;
    return f;
  };
  if (f.header.rule == HeaderRule::kNoHeader) return refuse(FlashRefusal::kNoHeader);
  const VAR_STORE_HEADER& h = f.header.header;
  if (kStoreHeaderBytes + uint64_t(h.Size) > area) return refuse(FlashRefusal::kSizePastArea);
  if (f.header.verdict != Verdict::Valid) return refuse(FlashRefusal::kHeaderNotValid);
  if (h.Size == kErasedWord) return refuse(FlashRefusal::kSizeErased);
  if (h.State != VAR_STORE_HEALTHY) return refuse(FlashRefusal::kNotHealthy);
  if (h.Flags & VAR_STORE_FLAG_UNUSABLE) return refuse(FlashRefusal::kUnusable);
  return refuse(FlashRefusal::kNone);
}

std::string FlashCheck::Reason() const {
  const VAR_STORE_HEADER& h = header.header;
  switch (refusal) {
    case FlashRefusal::kNone: return {};
    case FlashRefusal::kNoHeader:
      return Format("the %llu-byte area is smaller than the 16-byte header", ull(area));
    case FlashRefusal::kSizePastArea:
      return Format("16 + Size 0x%X does not fit in the %llu-byte area", h.Size, ull(area));
    case FlashRefusal::kHeaderNotValid:
      return "the header is " + VerdictName(header.verdict) + ": " + header.Reason();
    case FlashRefusal::kSizeErased: return "Size is 0xFFFFFFFF";
    case FlashRefusal::kNotHealthy:
      return Format("state is 0x%02X, not healthy (0x%02X)", h.State, VAR_STORE_HEALTHY);
    case FlashRefusal::kUnusable:
      return Format("flags 0x%02X have bit 0 set: not to be used as the flash store", h.Flags);
  }
  return "?";
}

// ---- The record walk ----

StoreWalk WalkStore(std::span<const uint8_t> store, const WalkOptions& options) {
  StoreWalk w;
  WalkStop& stop = w.stop;
  const auto header = ReadStoreHeader(store);
  if (!header) return w;  // kNoHeader
  const uint64_t start_limit = RecordStartLimit(*header);
  const uint64_t store_bytes = kStoreHeaderBytes + uint64_t(header->Size);
  auto end = [&](WalkEnd why, uint64_t at) {
    stop.end = why;
    stop.offset = stop.record_offset = at;
    return w;
  };
  // The bytes from `at` to `at + length` must lie in the store's bytes and
  // in the bytes given.
  auto past = [&](uint64_t at, uint64_t length) -> std::optional<WalkEnd> {
    if (at + length > store_bytes) {
      stop.reach = at + length, stop.limit = store_bytes;
      return WalkEnd::kPastStoreBytes;
    }
    if (at + length > store.size()) {
      stop.limit = store.size();
      return WalkEnd::kPastBytes;
    }
    return std::nullopt;
  };

  uint64_t at = kStoreHeaderBytes;
  for (;;) {
    if (at > start_limit || (at == start_limit && !options.limit_included)) {
      stop.limit = start_limit;
      return end(WalkEnd::kPastStartLimit, at);
    }
    if (auto why = past(at, sizeof(VAR_RECORD_HEADER::StartId))) return end(*why, at);
    const uint16_t start_id = *GetLe16(store, at);
    if (start_id != VAR_START_ID) {
      stop.start_id = start_id;
      return end(WalkEnd::kForeignStartId, at);
    }
    if (auto why = past(at, VAR_RECORD_HEADER_SIZE)) return end(*why, at);
    Record r;
    r.offset = at;
    r.header = *ReadRecordHeader(store, at);
    r.total_size = RecordTotalSize(r.header);
    if (r.total_size > VAR_RECORD_MAX) {
      stop.record_size = r.total_size;
      return end(WalkEnd::kOversized, at);
    }
    if (auto why = past(at, r.total_size)) return end(*why, at);
    if (options.base + at + r.total_size > kAddressSpaceEnd) return end(WalkEnd::kPastTop, at);

    if (r.HasDataCrc())
      r.header.DataCrc32 = *GetLe32(store, at + offsetof(VAR_RECORD_HEADER, DataCrc32));
    const uint64_t name_at = at + RecordHeaderBytes(r.header.Attributes);
    const auto name = store.subspan(name_at, r.header.NameSize);
    const auto data = store.subspan(name_at + r.header.NameSize, r.header.DataSize);
    r.name.assign(name.begin(), name.end());
    r.data.assign(data.begin(), data.end());
    r.stored_name = ReadStoredName(name);
    at += r.total_size;
    w.records.push_back(std::move(r));
    // Flash may fill the address space to its last byte: the record that
    // ends there is visited like any other, and its successor's address is 0.
    if (options.base + at == kAddressSpaceEnd) {
      end(WalkEnd::kAtTop, at);
      stop.record_offset = w.records.back().offset;
      return w;
    }
  }
}

std::string WalkStop::Reason() const {
  switch (end) {
    case WalkEnd::kNoHeader: return "no store header to walk from";
    case WalkEnd::kPastStartLimit:
      // No record is read here: this is where a store whose records fill it
      // ends, not damage.
      return offset == limit
                 ? Format("reached the record start limit at Size 0x%llX (this walk visits no "
                          "record there)",
                          ull(limit))
                 : Format("reached the record start limit (no record begins past Size 0x%llX; "
                          "the next would be at 0x%llX)",
                          ull(limit), ull(offset));
    case WalkEnd::kPastStoreBytes:
      return Format("record at offset 0x%llX reaches past the store's bytes (to 0x%llX, they end "
                    "at 0x%llX)",
                    ull(offset), ull(reach), ull(limit));
    case WalkEnd::kPastBytes:
      return Format("record at offset 0x%llX reaches past the %llu bytes of the area", ull(offset),
                    ull(limit));
    case WalkEnd::kForeignStartId:
      return start_id == kErasedStartId
                 ? Format("erased tail at offset 0x%llX", ull(offset))
                 : Format("no record at offset 0x%llX (StartId 0x%04X)", ull(offset), start_id);
    case WalkEnd::kOversized:
      return Format("record at offset 0x%llX is %llu bytes, above %llu", ull(offset),
                    ull(record_size), ull(VAR_RECORD_MAX));
    case WalkEnd::kPastTop:
      return Format("record at offset 0x%llX: the next record address wraps past 0xFFFFFFFF",
                    ull(offset));
    case WalkEnd::kAtTop:
      return Format("record at offset 0x%llX ends at the top of the address space",
                    ull(record_offset));
  }
  return "?";
}

// ---- The index cache ----

std::optional<IndexCache> ParseIndexCache(std::span<const uint8_t> bytes) {
  if (!Fits(bytes, 0, offsetof(VAR_INDEX_CACHE, Entries))) return std::nullopt;
  IndexCache c;
  c.count = *GetLe16(bytes, offsetof(VAR_INDEX_CACHE, Count));
  c.complete = *GetLe16(bytes, offsetof(VAR_INDEX_CACHE, Complete));
  c.end_ptr = *GetLe32(bytes, offsetof(VAR_INDEX_CACHE, EndPtr));
  c.start_ptr = *GetLe32(bytes, offsetof(VAR_INDEX_CACHE, StartPtr));
  for (uint32_t i = 0; i < std::min<uint32_t>(c.count, VAR_INDEX_CAPACITY); ++i) {
    auto entry = GetLe32(bytes, offsetof(VAR_INDEX_CACHE, Entries) + 4 * i);
    if (!entry) break;
    c.entries.push_back(*entry);
  }
  return c;
}

}  // namespace kiv::store
