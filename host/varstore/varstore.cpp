/*
 * Builds variable store images from descriptions and reads such images back into records, verdicts
 * and a text report. Building lays out the encoded records, fills the rest and writes the header
 * CRC last. Parsing judges the header first, then walks the records whatever that verdict was, and
 * finally decides whether the store could serve as the flash store. The byte helpers do no bounds
 * checks, so their callers must prove that the bytes are there before reading. Failures come back
 * as text in a result or a reason string, and rendering works from the parsed store alone.
 */
#include "varstore.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>

namespace kiv::vss {
namespace {

// The attribute lets the compiler check arguments against the format string. 64-bit values are
// cast to ull by the callers, because %llu takes an unsigned long long and uint64_t may be another
// type.
std::string Fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The first vsnprintf uses up args, so the second pass needs its own copy.
  va_list again;
  va_copy(again, args);
  // With a null buffer this only measures. A negative result, an encoding error, gives an empty
  // string.
  int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string out(n > 0 ? size_t(n) : 0, '\0');
  // The size passed is one more than the string's length because vsnprintf also writes a NUL,
  // which lands on the string's own terminator.
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, again);
  va_end(again);
  return out;
}

using ull = unsigned long long;

// Callers check bounds first; these only assemble little-endian values.
uint16_t Le16(std::span<const uint8_t> b, uint64_t at) {
  return uint16_t(b[at] | b[at + 1] << 8);
}
uint32_t Le32(std::span<const uint8_t> b, uint64_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
         uint32_t(b[at + 3]) << 24;
}
void Put16(std::span<uint8_t> b, uint64_t at, uint16_t v) {
  b[at] = uint8_t(v), b[at + 1] = uint8_t(v >> 8);
}
void Put32(std::span<uint8_t> b, uint64_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// Built on first use; C++ makes the initialization of a local static thread-safe. Entry i is byte
// i after eight shift steps, which lets Crc32 take a whole byte at a time.
const std::array<uint32_t, 256>& CrcTable() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

}  // namespace

// The CRC of no bytes is 0: the initial all ones are complemented straight back. A store with Size
// 0 therefore computes to 0, the value that HeaderVerdict takes as "not checksummed".
uint32_t Crc32(std::span<const uint8_t> bytes) {
  const auto& table = CrcTable();
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return ~c;
}

// The sum is made in 64 bits. A name_size of 0xFFFFFFFF with a data_size of 1 gives 0x100000020,
// which Walk refuses as oversized; in 32 bits it would wrap to a harmless-looking 32.
uint64_t RecordTotalSize(uint32_t attributes, uint32_t name_size, uint32_t data_size) {
  uint64_t header = (attributes & kAttrDataCrc) ? record_header::kBytesWithCrc
                                                : record_header::kBytes;
  return header + uint64_t(name_size) + uint64_t(data_size);
}

std::string StateName(uint8_t state) {
  switch (state) {
    case kStateValid: return "VALID";
    case kStateSuperseded: return "SUPERSEDED";
    case kStateDataBad: return "DATA_BAD";
    default: return Fmt("0x%02X", state);
  }
}

std::string VerdictName(Verdict v) {
  switch (v) {
    case Verdict::Erased: return "Erased";
    case Verdict::Valid: return "Valid";
    case Verdict::Invalid: return "Invalid";
  }
  // Reached only by a value outside the enumerators. Leaving out a default case lets the compiler
  // warn when a new verdict is not handled.
  return "?";
}

// ---- UTF-16 / UTF-8 ----

std::string Utf8FromUtf16(std::u16string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The second unit is used up here,
      // hence the extra step of i.
      c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t(text[i + 1]) - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | c >> 6);
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | c >> 12);
      out += char(0x80 | (c >> 6 & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | c >> 18);
      out += char(0x80 | (c >> 12 & 0x3F));
      out += char(0x80 | (c >> 6 & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

Result<std::u16string> Utf16FromUtf8(std::string_view text) {
  std::u16string out;
  size_t i = 0;
  // Takes i by reference. Since i moves on only after a whole sequence is accepted, an error names
  // the byte where the bad sequence begins, even if a later byte is at fault.
  auto fail = [&](const char* what) {
    return Result<std::u16string>{std::nullopt, Fmt("%s at byte %zu of the UTF-8 text", what, i)};
  };
  while (i < text.size()) {
    uint8_t lead = uint8_t(text[i]);
    // The number of continuation bytes, or -1 for a byte that cannot lead: a stray continuation
    // byte or 0xF8 and above.
    int extra = lead < 0x80 ? 0 : (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2
                : (lead & 0xF8) == 0xF0 ? 3 : -1;
    if (extra < 0) return fail("bad UTF-8 lead byte");
    // Must come before the loop below, which reads the continuation bytes without a bounds check.
    // For "ab" followed by E2 82, i is 2 and extra is 2, and 4 >= 4 reports a truncation at byte
    // 2.
    if (i + size_t(extra) >= text.size()) return fail("truncated UTF-8 sequence");
    // The mask leaves the lead's payload bits: 0x1F, 0x0F or 0x07 for one, two or three
    // continuation bytes.
    uint32_t c = extra == 0 ? lead : lead & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
      uint8_t cont = uint8_t(text[i + k]);
      if ((cont & 0xC0) != 0x80) return fail("bad UTF-8 continuation byte");
      c = c << 6 | (cont & 0x3F);
    }
    static constexpr uint32_t kMinForLength[4] = {0, 0x80, 0x800, 0x10000};
    // The smallest value that needs each length. C0 AF decodes to 0x2F, below 0x80, and is
    // refused, so a character has a single accepted encoding.
    if (c < kMinForLength[extra]) return fail("overlong UTF-8 sequence");
    if (c >= 0xD800 && c <= 0xDFFF) return fail("UTF-8 encoded surrogate");
    if (c > 0x10FFFF) return fail("UTF-8 value above U+10FFFF");
    if (c >= 0x10000) {
      c -= 0x10000;
      out += char16_t(0xD800 + (c >> 10));
      out += char16_t(0xDC00 + (c & 0x3FF));
    } else {
      out += char16_t(c);
    }
    i += size_t(extra) + 1;
  }
  return {std::move(out), {}};
}

// ---- Building ----

uint32_t StoredNameSize(const RecordDesc& r) {
  if (r.name_size) return *r.name_size;
  return uint32_t(2 * (r.name.size() + (r.omit_name_nul ? 0 : 1)));
}

uint32_t StoredDataSize(const RecordDesc& r) {
  return r.data_size ? *r.data_size : uint32_t(r.data.size());
}

// Stated sizes go into the header, but the layout follows the real name and data. A description
// that lies about its sizes thus changes two header fields and moves no bytes.
std::vector<uint8_t> RecordBytes(const RecordDesc& r) {
  namespace rh = record_header;
  const bool with_crc = r.attributes & kAttrDataCrc;
  const size_t header = with_crc ? rh::kBytesWithCrc : rh::kBytes;
  const size_t name_bytes = 2 * (r.name.size() + (r.omit_name_nul ? 0 : 1));
  std::vector<uint8_t> out(header + name_bytes + r.data.size(), 0);
  Put16(out, rh::kStartId, r.start_id);
  out[rh::kState] = r.state;
  out[rh::kReserved] = r.reserved;
  Put32(out, rh::kAttributes, r.attributes);
  Put32(out, rh::kNameSize, StoredNameSize(r));
  Put32(out, rh::kDataSize, StoredDataSize(r));
  std::copy(r.guid.begin(), r.guid.end(), out.begin() + rh::kVendorGuid);
  // The CRC covers the data alone, not the name or header. Flipping one bit guarantees a mismatch.
  if (with_crc) Put32(out, rh::kDataCrc32, Crc32(r.data) ^ (r.bad_data_crc ? 1u : 0u));
  for (size_t i = 0; i < r.name.size(); ++i) Put16(out, header + 2 * i, r.name[i]);
  // The terminator, if any, is already zero.
  std::copy(r.data.begin(), r.data.end(), out.begin() + header + name_bytes);
  return out;
}

// Works out all sizes before it allocates, so an oversized description fails without a large
// allocation. Offsets count from the start of the header.
Result<BuiltStore> BuildStore(const StoreDesc& desc) {
  namespace sh = store_header;
  using R = Result<BuiltStore>;
  if (desc.area_size && *desc.area_size < sh::kBytes)
    return R{std::nullopt, Fmt("area_size %llu is smaller than the 16-byte store header",
                               ull(*desc.area_size))};

  BuiltStore built;
  std::vector<std::vector<uint8_t>> encoded;
  uint64_t next = sh::kBytes, records_end = 0;
  for (const RecordDesc& r : desc.records) {
    // A record without an offset of its own follows the one before it, by the bytes really
    // written. One that claims more data than it has will therefore seem to overlap its successor.
    uint64_t at = r.offset.value_or(next);
    encoded.push_back(RecordBytes(r));
    built.record_offsets.push_back(at);
    next = at + encoded.back().size();
    // Explicit offsets may go backwards, so the furthest end is tracked apart from next.
    records_end = std::max(records_end, next);
  }

  const uint64_t store_end = sh::kBytes + uint64_t(desc.data_size);
  const uint64_t out_len = desc.area_size.value_or(std::max(store_end, records_end));
  const bool needs_crc = desc.crc_mode == CrcMode::Computed || desc.crc_mode == CrcMode::Bad;
  // The working image may be longer than the result. With Size 0x3F0, an area of 512 and a
  // computed CRC, 1024 bytes are built, the CRC is taken over 1008 of them, and the image is then
  // cut to 512.
  uint64_t image_len = std::max(out_len, records_end);
  if (needs_crc) image_len = std::max(image_len, store_end);
  if (image_len > kMaxBuildBytes)
    return R{std::nullopt,
             Fmt("store image of %llu bytes is above the %llu-byte build limit%s", ull(image_len),
                 ull(kMaxBuildBytes),
                 needs_crc ? " (a computed CRC needs all Size bytes; use a zero or explicit CRC "
                             "with an area_size)"
                           : "")};

  std::vector<uint8_t> image(image_len, 0xFF);
  // The fill stops at the store end; bytes of the area beyond it stay 0xFF.
  std::fill(image.begin() + sh::kBytes, image.begin() + std::min(store_end, image_len),
            desc.fill);
  Put32(image, sh::kSignature, desc.signature);
  Put32(image, sh::kSize, desc.data_size);
  image[sh::kFormat] = desc.format;
  image[sh::kState] = desc.state;
  image[sh::kFlags] = desc.flags;
  image[sh::kReserved] = desc.reserved;
  // Later records overwrite earlier ones where they overlap. This has to come before the CRC,
  // which covers the record bytes.
  for (size_t i = 0; i < encoded.size(); ++i)
    std::copy(encoded[i].begin(), encoded[i].end(), image.begin() + built.record_offsets[i]);

  uint32_t crc = 0;
  if (needs_crc) {
    crc = Crc32(std::span<const uint8_t>(image).subspan(sh::kBytes, desc.data_size));
    // One flipped bit is enough to make the stored CRC wrong.
    if (desc.crc_mode == CrcMode::Bad) crc ^= 1;
  } else if (desc.crc_mode == CrcMode::Explicit) {
    crc = desc.crc_value;
  }
  Put32(image, sh::kCrc32, crc);

  image.resize(out_len);
  built.bytes = std::move(image);
  return {std::move(built), {}};
}

// Both checks come before the write, so a failure leaves the bytes as they were. The CRC word lies
// in the header, outside the checksummed range, so sealing twice gives the same value.
Result<uint32_t> SealStore(std::span<uint8_t> store) {
  namespace sh = store_header;
  if (store.size() < sh::kBytes)
    return {std::nullopt, Fmt("%zu bytes hold no 16-byte store header", store.size())};
  const uint32_t size = Le32(store, sh::kSize);
  if (sh::kBytes + uint64_t(size) > store.size())
    return {std::nullopt,
            Fmt("Size 0x%X runs past the %zu bytes of the area", size, store.size())};
  const uint32_t crc = Crc32(store.subspan(sh::kBytes, size));
  Put32(store, sh::kCrc32, crc);
  return {crc, {}};
}

// ---- Parsing ----

namespace {

// Needs at least the 16 header bytes; CheckStoreHeader and ParseStore test for them before
// calling.
StoreHeader ReadHeader(std::span<const uint8_t> b) {
  namespace sh = store_header;
  StoreHeader h;
  h.signature = Le32(b, sh::kSignature);
  h.size = Le32(b, sh::kSize);
  h.format = b[sh::kFormat];
  h.state = b[sh::kState];
  h.flags = b[sh::kFlags];
  h.reserved = b[sh::kReserved];
  h.crc32 = Le32(b, sh::kCrc32);
  return h;
}

// The order of the tests decides which reason is reported. State counts only in telling an erased
// header from a partly erased one; whether the store is healthy is left to FlashRefusal.
Verdict HeaderVerdict(const StoreHeader& h, std::span<const uint8_t> bytes, std::string& why) {
  if (h.signature == 0xFFFFFFFFu) {
    if (h.size == 0xFFFFFFFFu && h.format == 0xFF && h.state == 0xFF) {
      why = "erased header";
      return Verdict::Erased;
    }
    why = Fmt("signature is erased (0xFFFFFFFF) but Size 0x%X, Format 0x%02X, State 0x%02X "
              "are not all erased",
              h.size, h.format, h.state);
    return Verdict::Invalid;
  }
  if (h.signature != kStoreSignature) {
    why = Fmt("signature is 0x%08X, not 0x%08X", h.signature, kStoreSignature);
    return Verdict::Invalid;
  }
  if (h.format != kStoreFormatted) {
    why = Fmt("format is 0x%02X, not 0x%02X", h.format, kStoreFormatted);
    return Verdict::Invalid;
  }
  // Comes before the bounds test, so a header with Crc32 0 is Valid even when its Size runs past
  // the bytes. Users of the verdict must still check Size themselves.
  if (h.crc32 == 0) {
    why = "not checksummed (Crc32 is 0)";
    return Verdict::Valid;
  }
  if (store_header::kBytes + uint64_t(h.size) > bytes.size()) {
    why = Fmt("Size 0x%X runs past the %zu bytes of the area", h.size, bytes.size());
    return Verdict::Invalid;
  }
  const uint32_t crc = Crc32(bytes.subspan(store_header::kBytes, h.size));
  if (crc != h.crc32) {
    why = Fmt("CRC-32 0x%08X does not match stored 0x%08X", crc, h.crc32);
    return Verdict::Invalid;
  }
  why = Fmt("CRC-32 0x%08X matches", crc);
  return Verdict::Valid;
}

// Empty when the store may serve as the flash store, else why not.
std::string FlashRefusal(const ParsedStore& s) {
  const StoreHeader& h = s.header;
  if (!s.has_header)
    return Fmt("the %llu-byte area is smaller than the 16-byte header", ull(s.area_size));
  // Tried before the verdict, so an erased 1024-byte area is refused because 16 + 0xFFFFFFFF does
  // not fit, not because it is erased. It also catches a Valid header without a checksum whose
  // Size is too large.
  if (store_header::kBytes + uint64_t(h.size) > s.area_size)
    return Fmt("16 + Size 0x%X does not fit in the %llu-byte area", h.size, ull(s.area_size));
  if (s.verdict != Verdict::Valid)
    return "the header is " + VerdictName(s.verdict) + ": " + s.verdict_reason;
  if (h.size == 0xFFFFFFFFu) return "Size is 0xFFFFFFFF";
  if (h.state != kStoreHealthy)
    return Fmt("state is 0x%02X, not healthy (0x%02X)", h.state, kStoreHealthy);
  if (h.flags & kStoreFlagNotFlash)
    return Fmt("flags 0x%02X have bit 0 set: not to be used as the flash store", h.flags);
  return {};
}

// The caller must have shown that the whole record, CRC word included, lies within b; nothing is
// checked here. Name and data are copied out, so the record does not depend on b afterwards.
ParsedRecord ReadRecord(std::span<const uint8_t> b, uint64_t off, uint32_t base) {
  namespace rh = record_header;
  ParsedRecord r;
  r.offset = off;
  r.address = uint32_t(base + off);
  r.start_id = Le16(b, off + rh::kStartId);
  r.state = b[off + rh::kState];
  r.reserved = b[off + rh::kReserved];
  r.attributes = Le32(b, off + rh::kAttributes);
  r.name_size = Le32(b, off + rh::kNameSize);
  r.data_size = Le32(b, off + rh::kDataSize);
  std::copy_n(b.begin() + off + rh::kVendorGuid, 16, r.guid.begin());
  r.has_data_crc = r.attributes & kAttrDataCrc;
  r.total_size = RecordTotalSize(r.attributes, r.name_size, r.data_size);

  const uint64_t name_at = off + (r.has_data_crc ? rh::kBytesWithCrc : rh::kBytes);
  if (r.has_data_crc) r.stored_data_crc = Le32(b, off + rh::kDataCrc32);
  auto name = b.subspan(name_at, r.name_size);
  // The raw bytes are kept whole for HasName, while name below stops at the first NUL.
  r.name_bytes.assign(name.begin(), name.end());
  // The bound i + 1 < size leaves out the last byte of an odd NameSize.
  for (uint64_t i = 0; i + 1 < name.size(); i += 2) {
    char16_t c = char16_t(Le16(name, i));
    if (c == 0) {
      r.name_terminated = true;
      break;
    }
    r.name += c;
  }
  auto data = b.subspan(name_at + r.name_size, r.data_size);
  r.data.assign(data.begin(), data.end());
  // Stays unset when there is no CRC word or no data, which DataCrcColumn shows as "-" or "empty".
  if (r.has_data_crc && r.data_size != 0) r.data_crc_ok = Crc32(data) == r.stored_data_crc;
  return r;
}

// Follows the records from offset 16 and notes why the walk stopped. Besides
// the module's own limits, a record must lie within the store's 16 + Size
// bytes and within the bytes given; otherwise it ends the walk as damage.
void Walk(ParsedStore& s, std::span<const uint8_t> b) {
  namespace rh = record_header;
  const uint64_t size = s.header.size;
  const uint64_t store_bytes = store_header::kBytes + size;
  const uint64_t area = b.size();

  // Gives the reason when len bytes at off do not fit, or an empty string when they do. The
  // store's own limit is tested first, so it is the one reported when both are passed.
  auto reaches_past = [&](uint64_t off, uint64_t len) -> std::string {
    const uint64_t end = off + len;
    if (end > store_bytes)
      return Fmt("record at offset 0x%llX reaches past the store's bytes (to 0x%llX, they end "
                 "at 0x%llX)",
                 ull(off), ull(end), ull(store_bytes));
    if (end > area)
      return Fmt("record at offset 0x%llX reaches past the %llu bytes of the area", ull(off),
                 ull(area));
    return {};
  };

  uint64_t off = store_header::kBytes;
  for (;;) {
    // Set on every round, so whichever return ends the walk leaves the offset of the refused
    // record.
    s.walk_end_offset = off;
    // off counts from the header, so a record may begin at the store end itself. With Size 0x3F0,
    // offset 0x3F0 passes and its StartId can be read, but a 32-byte header would reach 0x410,
    // past the store's 0x400 bytes.
    if (off > size) {
      s.walk_end = Fmt("record at offset 0x%llX begins beyond the store end (0x%llX)", ull(off),
                       ull(size));
      return;
    }
    // Bounds are tested in stages, each before the read it covers: two bytes for the StartId, 32
    // for the header, then the full total. Testing 32 bytes at once would report an erased tail
    // near the end as damage.
    if (std::string why = reaches_past(off, 2); !why.empty()) return void(s.walk_end = why);
    const uint16_t start_id = Le16(b, off + rh::kStartId);
    if (start_id != kRecordStartId) {
      s.walk_end = start_id == kErasedStartId
                       ? Fmt("erased tail at offset 0x%llX", ull(off))
                       : Fmt("no record at offset 0x%llX (StartId 0x%04X)", ull(off), start_id);
      return;
    }
    if (std::string why = reaches_past(off, rh::kBytes); !why.empty())
      return void(s.walk_end = why);
    const uint32_t attributes = Le32(b, off + rh::kAttributes);
    const uint64_t total = RecordTotalSize(attributes, Le32(b, off + rh::kNameSize),
                                           Le32(b, off + rh::kDataSize));
    if (total > kMaxRecordSize) {
      s.walk_end = Fmt("record at offset 0x%llX is %llu bytes, above %llu", ull(off), ull(total),
                       ull(kMaxRecordSize));
      return;
    }
    if (std::string why = reaches_past(off, total); !why.empty()) return void(s.walk_end = why);
    // A record may end exactly at 4 GiB, as flash does: it is visited, and
    // the walk ends after it, since no record can follow.
    if (uint64_t(s.base_address) + off + total > 0x100000000ull) {
      s.walk_end = Fmt("record at offset 0x%llX: the next record address wraps past 0xFFFFFFFF",
                       ull(off));
      return;
    }
    s.records.push_back(ReadRecord(b, off, s.base_address));
    // A total is at least 32 bytes, so the walk always moves forward and must end.
    off += total;
    if (uint64_t(s.base_address) + off == 0x100000000ull) {
      // The loop does not come round again to set this, so the end just past the last record is
      // noted here.
      s.walk_end_offset = off;
      s.walk_end = Fmt("record at offset 0x%llX ends at the top of the address space",
                       ull(off - total));
      return;
    }
  }
}

}  // namespace

Verdict CheckStoreHeader(std::span<const uint8_t> bytes, std::string* reason) {
  std::string why;
  Verdict v = Verdict::Invalid;
  if (bytes.size() < store_header::kBytes)
    why = Fmt("the %zu-byte area is smaller than the 16-byte header", bytes.size());
  else
    v = HeaderVerdict(ReadHeader(bytes), bytes, why);
  // The reason is optional; callers that need just the verdict may pass null.
  if (reason) *reason = std::move(why);
  return v;
}

ParsedStore ParseStore(std::span<const uint8_t> bytes, uint32_t base_address) {
  ParsedStore s;
  s.base_address = base_address;
  s.area_size = bytes.size();
  s.has_header = bytes.size() >= store_header::kBytes;
  s.verdict = CheckStoreHeader(bytes, &s.verdict_reason);
  if (s.has_header) {
    s.header = ReadHeader(bytes);
    // The walk runs for Erased and Invalid headers too, so that a damaged store can still be
    // listed. It relies on its own bounds checks, not on the verdict.
    Walk(s, bytes);
  } else {
    s.walk_end = "no store header to walk from";
  }
  s.flash_reason = FlashRefusal(s);
  // An empty reason is the sign of acceptance, so each refusal has to return some text.
  s.flash_acceptable = s.flash_reason.empty();
  return s;
}

// Compares the raw bytes, NUL included: "Lang" matches exactly 10 bytes. The size test comes
// first, which also keeps the reads below within bounds.
bool ParsedRecord::HasName(std::u16string_view n) const {
  if (name_bytes.size() != 2 * (n.size() + 1)) return false;
  std::span<const uint8_t> b(name_bytes);
  for (size_t i = 0; i < n.size(); ++i)
    if (Le16(b, 2 * i) != n[i]) return false;
  return Le16(b, 2 * n.size()) == 0;
}

// Gives the first live match in walk order, or null. The pointer is into records, so it lasts only
// while that vector is unchanged.
const ParsedRecord* ParsedStore::FindLive(std::u16string_view name, const Guid& guid) const {
  for (const ParsedRecord& r : records)
    if (r.live() && r.guid == guid && r.HasName(name)) return &r;
  return nullptr;
}

// ---- Rendering ----

namespace {

// Names come from untrusted bytes: keep control characters off the terminal.
std::string PrintableName(const ParsedRecord& r) {
  std::string out;
  for (char c : Utf8FromUtf16(r.name)) {
    // char may be signed; as uint8_t, the bytes of multi-byte characters are 0x80 or more and are
    // not taken for control characters. An escape byte 0x1B is written out as the text \x1B.
    uint8_t u = uint8_t(c);
    if (u < 0x20 || u == 0x7F)
      out += Fmt("\\x%02X", u);
    else
      out += c;
  }
  if (!r.name_terminated) out += " (no NUL)";
  return out;
}

std::string DataCrcColumn(const ParsedRecord& r) {
  if (!r.has_data_crc) return "-";
  if (!r.data_crc_ok) return "empty";
  return *r.data_crc_ok ? "ok" : "BAD";
}

}  // namespace

// Gives one row for each record the walk accepted, in any state, then the walk, header and flash
// lines. The row format must keep the column widths of the title line.
std::string RenderStore(const ParsedStore& s) {
  std::string out =
      Fmt("%-8s  %-10s  %-10s  %-10s  %-7s  %8s  %-36s  %s\n", "Offset", "Address", "State",
          "Attributes", "DataCrc", "DataSize", "GUID", "Name");
  size_t live = 0;
  for (const ParsedRecord& r : s.records) {
    live += r.live();
    out += Fmt("0x%06llX  0x%08X  %-10s  0x%08X  %-7s  %8u  %-36s  %s\n", ull(r.offset),
               r.address, StateName(r.state).c_str(), r.attributes, DataCrcColumn(r).c_str(),
               r.data_size, FormatGuid(r.guid).c_str(), PrintableName(r).c_str());
  }
  out += Fmt("walk: %zu records (%zu live); ended: %s\n", s.records.size(), live,
             s.walk_end.c_str());
  if (s.has_header)
    out += Fmt("header: %s: %s; Size 0x%X, State 0x%02X, Flags 0x%02X\n",
               VerdictName(s.verdict).c_str(), s.verdict_reason.c_str(), s.header.size,
               s.header.state, s.header.flags);
  else
    out += "header: " + VerdictName(s.verdict) + ": " + s.verdict_reason + "\n";
  out += s.flash_acceptable ? std::string("flash store: acceptable\n")
                            : "flash store: not acceptable: " + s.flash_reason + "\n";
  return out;
}

// ---- Index cache ----

std::optional<IndexCache> ParseIndexCache(std::span<const uint8_t> bytes) {
  namespace ic = index_cache;
  if (bytes.size() < ic::kEntries) return std::nullopt;
  IndexCache c;
  c.count = Le16(bytes, ic::kCount);
  c.complete = Le16(bytes, ic::kComplete);
  c.end_ptr = Le32(bytes, ic::kEndPtr);
  c.start_ptr = Le32(bytes, ic::kStartPtr);
  // Count comes from the bytes and may be too large, so it is limited by the capacity and by the
  // whole entries present. A count of 5 with 14 bytes of entries gives 3, while c.count keeps the
  // 5 as stored.
  const size_t wanted = std::min<size_t>(c.count, ic::kMaxEntries);
  const size_t held = (bytes.size() - ic::kEntries) / 4;
  for (size_t i = 0; i < std::min(wanted, held); ++i)
    c.entries.push_back(Le32(bytes, ic::kEntries + 4 * i));
  return c;
}

// Count is written as given, not taken from the number of entries, so the caller must keep the two
// in step. Entries beyond the capacity are dropped, and unused slots stay 0.
std::vector<uint8_t> BuildIndexCache(const IndexCache& c) {
  namespace ic = index_cache;
  std::vector<uint8_t> out(ic::kBytes, 0);
  Put16(out, ic::kCount, c.count);
  Put16(out, ic::kComplete, c.complete);
  Put32(out, ic::kEndPtr, c.end_ptr);
  Put32(out, ic::kStartPtr, c.start_ptr);
  for (size_t i = 0; i < std::min(c.entries.size(), ic::kMaxEntries); ++i)
    Put32(out, ic::kEntries + 4 * i, c.entries[i]);
  return out;
}

}  // namespace kiv::vss
