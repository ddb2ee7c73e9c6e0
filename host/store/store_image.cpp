#include "store_image.h"

#include <algorithm>

#include "guids.h"
#include "text.h"

namespace kiv::store {
namespace {

using ull = unsigned long long;

}  // namespace

std::string StateName(uint8_t state) {
  switch (state) {
    case VAR_STATE_VALID: return "VALID";
    case VAR_SUPERSEDED_RECORD_STATE: return "SUPERSEDED";
    case VAR_DATA_BAD_RECORD_STATE: return "DATA_BAD";
    default: return Hex(state, 2);
  }
}

// ---- UTF-16 / UTF-8 ----

std::string Utf8FromUtf16(std::u16string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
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

std::string PrintableText(std::u16string_view text) {
  std::string out;
  for (char c : Utf8FromUtf16(text)) {
    const auto u = uint8_t(c);
    out += u < 0x20 || u == 0x7F ? Format("\\x%02X", u) : std::string(1, c);
  }
  return out;
}

Result<std::u16string> Utf16FromUtf8(std::string_view text) {
  std::u16string out;
  size_t i = 0;
  auto fail = [&](const char* what) {
    return Result<std::u16string>(Fail(Format("%s at byte %zu of the UTF-8 text", what, i)));
  };
  while (i < text.size()) {
    uint8_t lead = uint8_t(text[i]);
    int extra = lead < 0x80 ? 0 : (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2
                : (lead & 0xF8) == 0xF0 ? 3 : -1;
    if (extra < 0) return fail("bad UTF-8 lead byte");
    if (i + size_t(extra) >= text.size()) return fail("truncated UTF-8 sequence");
    uint32_t c = extra == 0 ? lead : lead & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
      uint8_t cont = uint8_t(text[i + k]);
      if ((cont & 0xC0) != 0x80) return fail("bad UTF-8 continuation byte");
      c = c << 6 | (cont & 0x3F);
    }
    static constexpr uint32_t kMinForLength[4] = {0, 0x80, 0x800, 0x10000};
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
  return out;
}

// ---- Building ----

uint32_t StoredNameSize(const RecordDesc& r) {
  if (r.name_size) return *r.name_size;
  return uint32_t(2 * (r.name.size() + (r.omit_name_nul ? 0 : 1)));
}

uint32_t StoredDataSize(const RecordDesc& r) {
  return r.data_size ? *r.data_size : uint32_t(r.data.size());
}

std::vector<uint8_t> RecordBytes(const RecordDesc& r) {
  const std::vector<uint8_t> name = NameBytes(r.name, !r.omit_name_nul);
  const uint32_t crc = Crc32(r.data);
  const uint32_t stored_crc = r.data_crc_word.value_or(r.bad_data_crc ? crc ^ 1 : crc);
  const VAR_RECORD_HEADER header{r.start_id,        r.state,           r.reserved,
                                 r.attributes,      StoredNameSize(r), StoredDataSize(r),
                                 EfiGuid(r.guid),   stored_crc};
  return EncodeRecord({header, name, r.data});
}

std::vector<RecordSpan> RecordSpans(const std::vector<RecordDesc>& records) {
  std::vector<RecordSpan> spans;
  uint64_t next = kStoreHeaderBytes;
  for (const RecordDesc& r : records) {
    const uint64_t at = r.offset.value_or(next);
    spans.push_back({at, at + RecordBytes(r).size()});
    next = spans.back().end;
  }
  return spans;
}

Result<BuiltStore> BuildStore(const StoreDesc& desc) {
  if (desc.area_size && *desc.area_size < kStoreHeaderBytes)
    return Fail(Format("area_size %llu is smaller than the 16-byte store header",
                       ull(*desc.area_size)));

  BuiltStore built;
  std::vector<std::vector<uint8_t>> encoded;
  uint64_t next = kStoreHeaderBytes, records_end = 0;
  for (const RecordDesc& r : desc.records) {
    uint64_t at = r.offset.value_or(next);
    encoded.push_back(RecordBytes(r));
    built.record_offsets.push_back(at);
    next = at + encoded.back().size();
    records_end = std::max(records_end, next);
  }

  const uint64_t store_end = kStoreHeaderBytes + uint64_t(desc.data_size);
  const uint64_t out_len = desc.area_size.value_or(std::max(store_end, records_end));
  const bool needs_crc = desc.crc_mode == CrcMode::Computed || desc.crc_mode == CrcMode::Bad;
  uint64_t image_len = std::max(out_len, records_end);
  if (needs_crc) image_len = std::max(image_len, store_end);
  if (image_len > kMaxBuildBytes)
    return Fail(Format("store image of %llu bytes is above the %llu-byte build limit%s",
                       ull(image_len), ull(kMaxBuildBytes),
                       needs_crc ? " (a computed CRC needs all Size bytes; use a zero or "
                                   "explicit CRC with an area_size)"
                                 : ""));

  std::vector<uint8_t> image(image_len, VAR_ERASED_BYTE);
  std::fill(image.begin() + kStoreHeaderBytes, image.begin() + std::min(store_end, image_len),
            desc.fill);
  WriteStoreHeader(image, {desc.signature, desc.data_size, desc.format, desc.state, desc.flags,
                           desc.reserved, 0});
  for (size_t i = 0; i < encoded.size(); ++i)
    std::copy(encoded[i].begin(), encoded[i].end(), image.begin() + built.record_offsets[i]);

  constexpr uint64_t kCrcAt = offsetof(VAR_STORE_HEADER, Crc32);
  if (needs_crc) {
    const uint32_t crc = *SealStore(image);  // image_len covers the Size bytes
    if (desc.crc_mode == CrcMode::Bad) PutLe32(image, kCrcAt, crc ^ 1);
  } else if (desc.crc_mode == CrcMode::Explicit) {
    PutLe32(image, kCrcAt, desc.crc_value);
  }

  image.resize(out_len);
  built.bytes = std::move(image);
  return built;
}

// ---- Parsing ----

ParsedStore ParseStore(std::span<const uint8_t> bytes, uint32_t base_address) {
  ParsedStore s;
  s.base_address = base_address;
  // The file stands for the whole flash area.
  s.flash = CheckFlashStore(bytes, bytes.size());
  // Tools show what a damaged store still holds, so the walk runs whatever
  // the verdict; it is the lookup's walk, which visits a record that begins
  // at the record start limit.
  s.walk = WalkStore(bytes, {.limit_included = true, .base = base_address});
  return s;
}

const Record* ParsedStore::FindLive(std::u16string_view name, const Guid& guid) const {
  for (const Record& r : walk.records)
    if (r.Live() && r.Vendor() == guid && r.HasName(name)) return &r;
  return nullptr;
}

// ---- Rendering ----

namespace {

std::string PrintableName(const Record& r) {
  return PrintableText(r.stored_name.units) + (r.stored_name.terminated ? "" : " (no NUL)");
}

std::string DataCrcColumn(const Record& r) {
  if (!r.HasDataCrc()) return "-";
  if (r.header.DataSize == 0) return "empty";
  return r.DataIntact() ? "ok" : "BAD";
}

}  // namespace

std::string RenderStore(const ParsedStore& s) {
  std::string out =
      Format("%-8s  %-10s  %-10s  %-10s  %-7s  %8s  %-36s  %s\n", "Offset", "Address", "State",
             "Attributes", "DataCrc", "DataSize", "GUID", "Name");
  size_t live = 0;
  for (const Record& r : s.walk.records) {
    live += r.Live();
    out += Format("0x%06llX  0x%08X  %-10s  0x%08X  %-7s  %8u  %-36s  %s\n", ull(r.offset),
                  uint32_t(s.base_address + r.offset), StateName(r.header.State).c_str(),
                  r.header.Attributes, DataCrcColumn(r).c_str(), r.header.DataSize,
                  FormatGuid(r.Vendor()).c_str(), PrintableName(r).c_str());
  }
  out += "walk: " + Count(s.walk.records.size(), "record", "records") +
         Format(" (%zu live); ended: %s\n", live, s.walk.stop.Reason().c_str());
  const HeaderCheck& h = s.flash.header;
  if (h.rule != HeaderRule::kNoHeader)
    out += Format("header: %s: %s; Size 0x%X, State 0x%02X, Flags 0x%02X\n",
                  VerdictName(h.verdict).c_str(), h.Reason().c_str(), h.header.Size,
                  h.header.State, h.header.Flags);
  else
    out += "header: " + VerdictName(h.verdict) + ": " + h.Reason() + "\n";
  out += s.flash.acceptable() ? std::string("flash store: acceptable\n")
                              : "flash store: not acceptable: " + s.flash.Reason() + "\n";
  return out;
}

}  // namespace kiv::store
