/*
 * Reads, checks, walks and builds the bytes of a variable store held in a caller's span. The field
 * readers and writers test their bounds through one helper, and the header and record codecs stand
 * on them. StoreCrc serves both sealing and checking, so a store has to be sealed after its last
 * data byte is written; the flash check adds its own tests to the header verdict. The walk takes
 * only Size from the header, so a caller that wants a Valid store asks for the verdict first.
 * Nothing is kept between calls, and the spans in walked records still point into the caller's
 * bytes.
 */
#include "store_format.h"

#include <algorithm>

#include "text.h"

namespace kiv::vss {
namespace {

using ull = unsigned long long;

// Entry i is what eight single-bit steps, low bit first, make of i. For i = 0x80, seven shifts
// bring the bit down to 1 and the eighth step turns it into 0xEDB88320.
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

// Subtracts instead of adding at + length, which could wrap for a huge offset; the first test
// keeps the subtraction from going below 0. With 16 bytes, 4 at offset 14 fail because only 2 are
// left, while 0 at offset 16 fit.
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
  // Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 as an int
  // would reach the sign bit. The bytes 24 56 53 53 give 0x53535624.
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
         uint32_t(b[at + 3]) << 24;
}

bool PutLe16(std::span<uint8_t> b, uint64_t at, uint16_t v) {
  if (!Fits(b, at, 2)) return false;
  b[at] = uint8_t(v), b[at + 1] = uint8_t(v >> 8);
  return true;
}

bool PutLe32(std::span<uint8_t> b, uint64_t at, uint32_t v) {
  // Tests all four bytes before the first is stored, so a field is never half written.
  if (!Fits(b, at, 4)) return false;
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
  return true;
}

// ---- CRC-32 ----

uint32_t Crc32(std::span<const uint8_t> bytes) {
  // With no bytes the loop leaves all ones and the complement gives 0.
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : bytes) crc = kCrcTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// ---- Store header ----

std::optional<StoreHeader> ReadStoreHeader(std::span<const uint8_t> b) {
  // This one test covers all 16 bytes, which is why the reads below are dereferenced without a
  // check.
  if (!Fits(b, 0, kStoreHeaderBytes)) return std::nullopt;
  StoreHeader h;
  // Fields are read one by one instead of copying the struct, so the result does not depend on the
  // host's byte order or on the span's alignment.
  h.signature = *GetLe32(b, offsetof(StoreHeader, signature));
  h.size = *GetLe32(b, offsetof(StoreHeader, size));
  h.format = b[offsetof(StoreHeader, format)];
  h.state = b[offsetof(StoreHeader, state)];
  h.flags = b[offsetof(StoreHeader, flags)];
  h.reserved = b[offsetof(StoreHeader, reserved)];
  h.crc32 = *GetLe32(b, offsetof(StoreHeader, crc32));
  return h;
}

bool WriteStoreHeader(std::span<uint8_t> b, const StoreHeader& h) {
  if (!Fits(b, 0, kStoreHeaderBytes)) return false;
  PutLe32(b, offsetof(StoreHeader, signature), h.signature);
  PutLe32(b, offsetof(StoreHeader, size), h.size);
  b[offsetof(StoreHeader, format)] = h.format;
  b[offsetof(StoreHeader, state)] = h.state;
  b[offsetof(StoreHeader, flags)] = h.flags;
  b[offsetof(StoreHeader, reserved)] = h.reserved;
  PutLe32(b, offsetof(StoreHeader, crc32), h.crc32);
  return true;
}

// Crc32 stays 0 here, which CheckStoreHeader takes as not checksummed; SealStore puts the real
// value in once the data is in place.
StoreHeader NewStoreHeader(uint32_t size) {
  return {kStoreSignature, size, kStoreFormatted, kStoreHealthy, kStoreFlagsDefault,
          kStoreReservedDefault, 0};
}

std::optional<uint32_t> StoreCrc(std::span<const uint8_t> store) {
  const auto h = ReadStoreHeader(store);
  // Size comes from the store itself, so it is tested before the span is cut. Size 0x3F0 needs
  // 1024 bytes in all; Size 0 passes and gives a CRC of 0.
  if (!h || !Fits(store, kStoreHeaderBytes, h->size)) return std::nullopt;
  return Crc32(store.subspan(kStoreHeaderBytes, h->size));
}

// The checksummed bytes begin after the header, so storing the CRC does not change it and sealing
// twice gives the same value. On either failure the store is left as it was. A result of 0 is
// stored too, and then reads as not checksummed.
Result<uint32_t> SealStore(std::span<uint8_t> store) {
  const auto h = ReadStoreHeader(store);
  if (!h) return Fail(Format("%zu bytes hold no 16-byte store header", store.size()));
  const auto crc = StoreCrc(store);
  if (!crc)
    return Fail(Format("Size 0x%X runs past the %zu bytes of the area", h->size, store.size()));
  PutLe32(store, offsetof(StoreHeader, crc32), *crc);
  return *crc;
}

HobStoreBytes FreshHobStore() {
  HobStoreBytes s;
  // The fill comes first because it covers the header's place too, and the seal comes last because
  // its CRC runs over the fill.
  s.fill(kErasedByte);
  WriteStoreHeader(s, NewStoreHeader(kHobStoreSize));
  (void)SealStore(s);  // the Size bytes fill the rest of the array
  return s;
}

// ---- Record header ----

std::optional<RecordHeader> ReadRecordHeader(std::span<const uint8_t> b, uint64_t at) {
  // Only the fit is tested here, not the StartId; WalkStore does that before it calls.
  if (!Fits(b, at, kRecordHeaderBytes)) return std::nullopt;
  RecordHeader h;
  h.start_id = *GetLe16(b, at + offsetof(RecordHeader, start_id));
  h.state = b[at + offsetof(RecordHeader, state)];
  h.reserved = b[at + offsetof(RecordHeader, reserved)];
  h.attributes = *GetLe32(b, at + offsetof(RecordHeader, attributes));
  h.name_size = *GetLe32(b, at + offsetof(RecordHeader, name_size));
  h.data_size = *GetLe32(b, at + offsetof(RecordHeader, data_size));
  // The GUID is copied in stored byte order, with no swapping of its parts.
  std::copy_n(b.begin() + at + offsetof(RecordHeader, vendor_guid), h.vendor_guid.size(),
              h.vendor_guid.begin());
  return h;
}

bool WriteRecordHeader(std::span<uint8_t> b, uint64_t at, const RecordHeader& h) {
  if (!Fits(b, at, kRecordHeaderBytes)) return false;
  PutLe16(b, at + offsetof(RecordHeader, start_id), h.start_id);
  b[at + offsetof(RecordHeader, state)] = h.state;
  b[at + offsetof(RecordHeader, reserved)] = h.reserved;
  PutLe32(b, at + offsetof(RecordHeader, attributes), h.attributes);
  PutLe32(b, at + offsetof(RecordHeader, name_size), h.name_size);
  PutLe32(b, at + offsetof(RecordHeader, data_size), h.data_size);
  std::copy(h.vendor_guid.begin(), h.vendor_guid.end(),
            b.begin() + at + offsetof(RecordHeader, vendor_guid));
  return true;
}

// ---- Names ----

std::vector<uint8_t> NameBytes(std::u16string_view name, bool with_nul) {
  std::vector<uint8_t> out;
  // Two bytes a unit and room for the NUL: "AB" with its NUL takes 6 bytes.
  out.reserve(2 * name.size() + 2);
  for (char16_t u : name) out.insert(out.end(), {uint8_t(u), uint8_t(u >> 8)});
  if (with_nul) out.insert(out.end(), {0, 0});
  return out;
}

StoredName ReadStoredName(std::span<const uint8_t> name_bytes) {
  StoredName n;
  // A last odd byte is never read as half a unit: 5 bytes give at most two units.
  for (uint64_t at = 0; at + 2 <= name_bytes.size(); at += 2) {
    const char16_t u = char16_t(*GetLe16(name_bytes, at));
    if (u == 0) {
      // Bytes after the first NUL are ignored, even when NameSize counts them.
      n.terminated = true;
      break;
    }
    n.units.push_back(u);
  }
  return n;
}

// ---- Encoding a record ----

std::vector<uint8_t> EncodeRecord(const RecordImage& r) {
  const uint64_t header = RecordHeaderBytes(r.header.attributes);
  // The length comes from the spans and not from the header's sizes, so a header that states wrong
  // sizes neither moves nor cuts the bytes written.
  std::vector<uint8_t> out(header + r.name.size() + r.data.size(), 0);
  WriteRecordHeader(out, 0, r.header);
  // The CRC covers the data alone, as DataIntact tests it. Without bit 31 there is no such word,
  // and r.data_crc is ignored.
  if (r.header.attributes & kAttrDataCrc)
    PutLe32(out, kRecordHeaderBytes, r.data_crc.value_or(Crc32(r.data)));
  std::copy(r.name.begin(), r.name.end(), out.begin() + header);
  std::copy(r.data.begin(), r.data.end(), out.begin() + header + r.name.size());
  return out;
}

std::vector<uint8_t> EncodeLiveRecord(std::span<const uint8_t> name_bytes, const Guid& guid,
                                      uint32_t attributes, std::span<const uint8_t> data) {
  // The name's bytes must already hold their NUL, since name_size is simply their count. A 6-byte
  // name and 4 data bytes with bit 31 set make a record of 36 + 6 + 4 = 46 bytes.
  const RecordHeader h{kRecordStartId, kStateValid, 0, attributes, uint32_t(name_bytes.size()),
                       uint32_t(data.size()), guid};
  return EncodeRecord({h, name_bytes, data, std::nullopt});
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
  // Sets verdict and rule together so they cannot disagree. It returns a copy of c, so header and
  // crc have to be filled in before it is called.
  auto decide = [&](Verdict v, HeaderRule rule) {
    c.verdict = v, c.rule = rule;
    return c;
  };
  const auto h = ReadStoreHeader(store);
  if (!h) return decide(Verdict::Invalid, HeaderRule::kNoHeader);
  c.header = *h;
  // Tested before the signature rule, which would otherwise turn an erased store into an Invalid
  // one. An erased signature with Size 0x3F0 is partly erased.
  if (h->signature == kErasedWord) {
    return h->size == kErasedWord && h->format == kErasedByte && h->state == kErasedByte
               ? decide(Verdict::Erased, HeaderRule::kErased)
               : decide(Verdict::Invalid, HeaderRule::kPartlyErased);
  }
  if (h->signature != kStoreSignature) return decide(Verdict::Invalid, HeaderRule::kSignature);
  if (h->format != kStoreFormatted) return decide(Verdict::Invalid, HeaderRule::kFormat);
  // Decided before Size is held against the bytes, so a store with Crc32 0 is Valid even when its
  // Size runs past them. CheckFlashStore therefore needs its own area test.
  if (h->crc32 == 0) return decide(Verdict::Valid, HeaderRule::kNotChecksummed);
  const auto crc = StoreCrc(store);
  if (!crc) return decide(Verdict::Invalid, HeaderRule::kSizePastBytes);
  // The CRC of no bytes is 0, so a Size of 0 never matches a nonzero Crc32.
  c.crc = *crc;
  return c.crc == h->crc32 ? decide(Verdict::Valid, HeaderRule::kCrcMatches)
                           : decide(Verdict::Invalid, HeaderRule::kCrcMismatch);
}

std::string HeaderCheck::Reason() const {
  const StoreHeader& h = header;
  switch (rule) {
    case HeaderRule::kNoHeader:
      // The casts to ull make the arguments match %llu on platforms where uint64_t is unsigned
      // long.
      return Format("the %llu-byte area is smaller than the 16-byte header", ull(bytes));
    case HeaderRule::kErased: return "erased header";
    case HeaderRule::kPartlyErased:
      return Format("signature is erased (0xFFFFFFFF) but Size 0x%X, Format 0x%02X, State "
                    "0x%02X are not all erased",
                    h.size, h.format, h.state);
    case HeaderRule::kSignature:
      return Format("signature is 0x%08X, not 0x%08X", h.signature, kStoreSignature);
    case HeaderRule::kFormat:
      return Format("format is 0x%02X, not 0x%02X", h.format, kStoreFormatted);
    case HeaderRule::kNotChecksummed: return "not checksummed (Crc32 is 0)";
    case HeaderRule::kSizePastBytes:
      return Format("Size 0x%X runs past the %llu bytes of the area", h.size, ull(bytes));
    case HeaderRule::kCrcMismatch:
      return Format("CRC-32 0x%08X does not match stored 0x%08X", crc, h.crc32);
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
  // Without a header the fields below are only defaults, so no other test may run first.
  if (f.header.rule == HeaderRule::kNoHeader) return refuse(FlashRefusal::kNoHeader);
  const StoreHeader& h = f.header.header;
  // The sum is made in 64 bits: Size 0xFFFFFFFF gives 0x10000000F, where 32 bits would wrap to 15.
  // As this comes before the verdict, an erased header in a 0x10000-byte area is refused for its
  // size, not as Erased.
  if (kStoreHeaderBytes + uint64_t(h.size) > area) return refuse(FlashRefusal::kSizePastArea);
  if (f.header.verdict != Verdict::Valid) return refuse(FlashRefusal::kHeaderNotValid);
  if (h.size == kErasedWord) return refuse(FlashRefusal::kSizeErased);
  // The header verdict does not look at State or Flags, so both are tested here.
  if (h.state != kStoreHealthy) return refuse(FlashRefusal::kNotHealthy);
  // Only bit 0 counts: the default flags 0xFE pass, and 0xFF is refused.
  if (h.flags & kStoreFlagNotFlash) return refuse(FlashRefusal::kNotForFlash);
  // Acceptance has to be set like a refusal, because a new FlashCheck starts out as kNoHeader.
  return refuse(FlashRefusal::kNone);
}

std::string FlashCheck::Reason() const {
  const StoreHeader& h = header.header;
  switch (refusal) {
    case FlashRefusal::kNone: return {};
    case FlashRefusal::kNoHeader:
      return Format("the %llu-byte area is smaller than the 16-byte header", ull(area));
    case FlashRefusal::kSizePastArea:
      return Format("16 + Size 0x%X does not fit in the %llu-byte area", h.size, ull(area));
    case FlashRefusal::kHeaderNotValid:
      return "the header is " + VerdictName(header.verdict) + ": " + header.Reason();
    case FlashRefusal::kSizeErased: return "Size is 0xFFFFFFFF";
    case FlashRefusal::kNotHealthy:
      return Format("state is 0x%02X, not healthy (0x%02X)", h.state, kStoreHealthy);
    case FlashRefusal::kNotForFlash:
      return Format("flags 0x%02X have bit 0 set: not to be used as the flash store", h.flags);
  }
  return "?";
}

// ---- The record walk ----

bool WalkedRecord::DataIntact() const {
  if (header.data_size == 0 || !data_crc) return true;
  // Reads the walked bytes through the span, so they must still exist, and a change made to them
  // since the walk shows here.
  return Crc32(data) == *data_crc;
}

// Signature, Format and Crc32 are not looked at; Size alone sets the bounds. Each record is at
// least 32 bytes, so the offset grows every round and the loop comes to an end.
StoreWalk WalkStore(std::span<const uint8_t> store, const WalkOptions& options) {
  StoreWalk w;
  WalkStop& stop = w.stop;
  const auto header = ReadStoreHeader(store);
  if (!header) return w;  // kNoHeader
  const uint64_t size = header->size;
  const uint64_t store_bytes = kStoreHeaderBytes + size;
  // Returns a copy of the walk, so details such as limit, start_id or record_size must be in stop
  // before this is called.
  auto end = [&](WalkEnd why, uint64_t at) {
    stop.end = why;
    stop.offset = stop.record_offset = at;
    return w;
  };
  // The bytes from `at` to `at + length` must lie in the store's bytes and
  // in the bytes given.
  auto past = [&](uint64_t at, uint64_t length) -> std::optional<WalkEnd> {
    // The store's own bound is tested first. With Size 0x3F0 and only 512 bytes given, a record
    // from 480 to 544 lies within the store's 1024 bytes and so ends the walk as kPastBytes.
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
    // Size is compared with an offset from the header, so a record may begin up to Size yet reach
    // 16 bytes beyond it. With Size 0x3F0, a StartId at 0x3F0 can be read when the end is
    // included, but the 32-byte header would pass 0x400 and ends the walk as kPastStoreBytes.
    if (at > size || (at == size && !options.end_included)) {
      stop.limit = size;
      return end(WalkEnd::kBeyondEnd, at);
    }
    // Asks for the two StartId bytes only, so an erased tail shorter than a record header is still
    // reported as a tail.
    if (auto why = past(at, sizeof(RecordHeader::start_id))) return end(*why, at);
    const uint16_t start_id = *GetLe16(store, at);
    if (start_id != kRecordStartId) {
      stop.start_id = start_id;
      return end(WalkEnd::kForeignStartId, at);
    }
    if (auto why = past(at, kRecordHeaderBytes)) return end(*why, at);
    WalkedRecord r;
    r.offset = at;
    r.header = *ReadRecordHeader(store, at);
    r.total_size = RecordTotalSize(r.header);
    // Comes before the bounds test so that a wild size is reported as such; it also keeps the sums
    // below small.
    if (r.total_size > kMaxRecordSize) {
      stop.record_size = r.total_size;
      return end(WalkEnd::kOversized, at);
    }
    if (auto why = past(at, r.total_size)) return end(*why, at);
    // Ending exactly at 4 GiB is allowed: from base 0xFFFFFC00 a record may end at offset 0x400,
    // but not at 0x401.
    if (options.base + at + r.total_size > kAddressSpace) return end(WalkEnd::kPastTop, at);

    // The whole record is known to fit by now, so this read and the two spans below stay inside
    // the store.
    if (r.header.attributes & kAttrDataCrc) r.data_crc = *GetLe32(store, at + kRecordHeaderBytes);
    const uint64_t name_at = at + RecordHeaderBytes(r.header.attributes);
    r.name = store.subspan(name_at, r.header.name_size);
    r.data = store.subspan(name_at + r.header.name_size, r.header.data_size);
    w.records.push_back(r);
    at += r.total_size;
    // Flash may fill the address space to its last byte: the record that
    // ends there is visited like any other, and its successor's address is 0.
    if (options.base + at == kAddressSpace) {
      end(WalkEnd::kAtTop, at);
      // The call above set both offsets to the successor's place; this one goes back to the last
      // record, which the message names.
      stop.record_offset = r.offset;
      return w;
    }
  }
}

std::string WalkStop::Reason() const {
  // Each case prints just the details its own end filled in; the others are still 0.
  switch (end) {
    case WalkEnd::kNoHeader: return "no store header to walk from";
    case WalkEnd::kBeyondEnd:
      // No record is read here: this is where a store whose records fill it
      // ends, not damage.
      return offset == limit
                 ? Format("reached the store end (this walk visits no record at Size 0x%llX "
                          "itself)",
                          ull(limit))
                 : Format("reached the store end (no record begins past Size 0x%llX; the next "
                          "would be at 0x%llX)",
                          ull(limit), ull(offset));
    case WalkEnd::kPastStoreBytes:
      return Format("record at offset 0x%llX reaches past the store's bytes (to 0x%llX, they end "
                    "at 0x%llX)",
                    ull(offset), ull(reach), ull(limit));
    case WalkEnd::kPastBytes:
      return Format("record at offset 0x%llX reaches past the %llu bytes of the area", ull(offset),
                    ull(limit));
    case WalkEnd::kForeignStartId:
      // Both messages come from the same end; only the StartId found tells erased flash from other
      // bytes.
      return start_id == kErasedStartId
                 ? Format("erased tail at offset 0x%llX", ull(offset))
                 : Format("no record at offset 0x%llX (StartId 0x%04X)", ull(offset), start_id);
    case WalkEnd::kOversized:
      return Format("record at offset 0x%llX is %llu bytes, above %llu", ull(offset),
                    ull(record_size), ull(kMaxRecordSize));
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
  if (!Fits(bytes, 0, offsetof(IndexCacheLayout, entries))) return std::nullopt;
  IndexCache c;
  c.count = *GetLe16(bytes, offsetof(IndexCacheLayout, count));
  c.complete = *GetLe16(bytes, offsetof(IndexCacheLayout, complete));
  c.end_ptr = *GetLe32(bytes, offsetof(IndexCacheLayout, end_ptr));
  c.start_ptr = *GetLe32(bytes, offsetof(IndexCacheLayout, start_ptr));
  // Count is kept as stored, but the entries are capped: a Count of 500 gives at most 122 of them.
  for (uint32_t i = 0; i < std::min<uint32_t>(c.count, kIndexCacheCapacity); ++i) {
    auto entry = GetLe32(bytes, offsetof(IndexCacheLayout, entries) + 4 * i);
    // Short input is no failure: 20 bytes with a Count of 5 give the two entries that fit after
    // the first 12 bytes.
    if (!entry) break;
    c.entries.push_back(*entry);
  }
  return c;
}

std::vector<uint8_t> BuildIndexCache(const IndexCache& c) {
  std::vector<uint8_t> out(kIndexCacheBytes, 0);
  // Count is written as given and not taken from the number of entries, so the caller keeps the
  // two in step.
  PutLe16(out, offsetof(IndexCacheLayout, count), c.count);
  PutLe16(out, offsetof(IndexCacheLayout, complete), c.complete);
  PutLe32(out, offsetof(IndexCacheLayout, end_ptr), c.end_ptr);
  PutLe32(out, offsetof(IndexCacheLayout, start_ptr), c.start_ptr);
  // The cap keeps the writes inside the 500 bytes: entry 121 starts at 12 + 4 * 121 = 496.
  for (size_t i = 0; i < std::min<size_t>(c.entries.size(), kIndexCacheCapacity); ++i)
    PutLe32(out, offsetof(IndexCacheLayout, entries) + 4 * i, c.entries[i]);
  return out;
}

}  // namespace kiv::vss
