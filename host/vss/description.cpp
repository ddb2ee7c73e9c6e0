#include "description.h"

#include <algorithm>
#include <array>
#include <limits>

#include "file_io.h"
#include "guids.h"
#include "text.h"

namespace kiv::vss {
namespace {

// A description stands for a store image of the store library.
using namespace store;

using ull = unsigned long long;

// ---- Reading JSON values, each error prefixed with the value's path ----

using kiv::json::CheckFields;
using kiv::json::Member;
using kiv::json::Shown;

template <typename T>
Done ReadField(const Json& object, const std::string& path, const char* key, T& out) {
  if (!object.contains(key)) return {};
  auto v = kiv::json::ReadInteger(object[key], Member(path, key), std::numeric_limits<T>::max());
  if (!v) return Fail(v.error);
  out = T(*v);
  return {};
}

// Keeps an absent field apart from one that is given as 0: "data_size": 0 overrides the size in
// the record's header, while leaving it out lets the real size stand.
template <typename T>
Done ReadField(const Json& object, const std::string& path, const char* key,
               std::optional<T>& out) {
  if (!object.contains(key)) return {};
  T v{};
  // `v` is a plain T, so this calls the overload above and not itself.
  if (Done read = ReadField(object, path, key, v); !read) return read;
  out = v;
  return {};
}

Done ReadBool(const Json& object, const std::string& path, const char* key, bool& out) {
  if (!object.contains(key)) return {};
  auto v = kiv::json::ReadBool(object[key], Member(path, key));
  if (!v) return Fail(v.error);
  out = *v;
  return {};
}

Done ReadString(const Json& v, const std::string& path, std::string& out) {
  auto text = kiv::json::ReadString(v, path);
  if (!text) return Fail(text.error);
  out = std::move(*text);
  return {};
}

Done ReadData(const Json& v, const std::string& path, const std::filesystem::path& folder,
              InputFiles& inputs, std::vector<uint8_t>& out) {
  if (!v.is_object() || v.size() != 1)
    return Fail(path +
                ": expected one of {\"hex\": ...}, {\"text\": ...}, {\"utf16\": ...}, "
                "{\"file\": ...}, got " +
                Shown(v));
  const std::string kind = v.begin().key();
  const Json& value = v.begin().value();
  const std::string at = Member(path, kind);
  std::string text;
  if (kind != "hex" && kind != "text" && kind != "utf16" && kind != "file")
    return Fail(at + ": unknown kind of data (hex, text, utf16 or file)");
  if (Done read = ReadString(value, at, text); !read) return read;
  if (kind == "hex") {
    auto bytes = ParseHex(text);
    if (!bytes) return Fail(at + ": " + bytes.error);
    out = std::move(*bytes);
  } else if (kind == "text") {
    if (auto checked = Utf16FromUtf8(text); !checked) return Fail(at + ": " + checked.error);
    out.assign(text.begin(), text.end());
  } else if (kind == "utf16") {
    auto units = Utf16FromUtf8(text);
    if (!units) return Fail(at + ": " + units.error);
    out = NameBytes(*units, false);
  } else {
    std::filesystem::path file(text);
    auto bytes = ReadFile(file.is_absolute() ? file : folder / file, kMaxStoreImageBytes, inputs);
    if (!bytes) return Fail(at + ": " + bytes.error);
    out = std::move(*bytes);
  }
  return {};
}

Done ReadState(const Json& v, const std::string& path, uint8_t& out) {
  if (v.is_string()) {
    const std::string name = v.get<std::string>();
    for (uint8_t s : {VAR_STATE_VALID, VAR_SUPERSEDED_RECORD_STATE, VAR_DATA_BAD_RECORD_STATE})
      if (name == StateName(s)) {
        out = s;
        return {};
      }
    if (name.empty() || !std::isdigit(uint8_t(name[0])))
      return Fail(path + ": unknown state " + Shown(v) +
                  " (VALID, SUPERSEDED, DATA_BAD or a number)");
  }
  auto n = kiv::json::ReadInteger(v, path, 0xFF);
  if (!n) return Fail(n.error);
  out = uint8_t(*n);
  return {};
}

Done ReadRecord(const Json& v, const std::string& path, const std::filesystem::path& folder,
                InputFiles& inputs, RecordDesc& r, bool& oversized) {
  if (Done read = CheckFields(
          v, path,
          {"name", "name_hex", "guid", "attributes", "data", "state", "data_crc", "reserved",
           "start_id", "name_nul", "name_size", "data_size", "offset", "oversized"});
      !read)
    return read;
  if (v.contains("name") == v.contains("name_hex"))
    return Fail(Member(path, "name") +
                (v.contains("name") ? ": give name or name_hex, not both" : ": missing"));
  if (!v.contains("guid")) return Fail(Member(path, "guid") + ": missing");

  std::string text;
  if (v.contains("name")) {
    if (Done read = ReadString(v["name"], Member(path, "name"), text); !read) return read;
    auto name = Utf16FromUtf8(text);
    if (!name) return Fail(Member(path, "name") + ": " + name.error);
    r.name = std::move(*name);
  } else {
    // UTF-16LE units as stored, for names no UTF-8 text can carry.
    const std::string at = Member(path, "name_hex");
    if (Done read = ReadString(v["name_hex"], at, text); !read) return read;
    auto bytes = ParseHex(text);
    if (!bytes) return Fail(at + ": " + bytes.error);
    if (bytes->size() % 2) return Fail(at + ": an odd number of bytes is no UTF-16 name");
    for (size_t i = 0; i < bytes->size(); i += 2) r.name += char16_t(*GetLe16(*bytes, i));
  }
  if (r.name.find(u'\0') != std::u16string::npos)
    return Fail(Member(path, "name") +
                ": holds a NUL (use name_nul and the sizes for such damage)");

  auto guid = kiv::json::ReadGuid(v["guid"], Member(path, "guid"));
  if (!guid) return Fail(guid.error);
  r.guid = *guid;

  Done e;
  if (e = ReadField(v, path, "attributes", r.attributes); !e) return e;
  if (v.contains("data") &&
      !(e = ReadData(v["data"], Member(path, "data"), folder, inputs, r.data)))
    return e;
  if (v.contains("state") && !(e = ReadState(v["state"], Member(path, "state"), r.state))) return e;
  if (v.contains("data_crc")) {
    const Json& c = v["data_crc"];
    if (c.is_boolean()) {
      r.attributes = c.get<bool>() ? r.attributes | VAR_ATTR_DATA_CRC : r.attributes & ~VAR_ATTR_DATA_CRC;
    } else {
      uint32_t word = 0;
      if (e = ReadField(v, path, "data_crc", word); !e)
        return Fail(e.error + " (data_crc is true, false or the stored CRC word)");
      r.attributes |= VAR_ATTR_DATA_CRC;
      r.data_crc_word = word;
    }
  }
  bool name_nul = true;
  if (e = ReadBool(v, path, "name_nul", name_nul); !e) return e;
  r.omit_name_nul = !name_nul;
  if (e = ReadField(v, path, "reserved", r.reserved); !e) return e;
  if (e = ReadField(v, path, "start_id", r.start_id); !e) return e;
  if (e = ReadField(v, path, "name_size", r.name_size); !e) return e;
  if (e = ReadField(v, path, "data_size", r.data_size); !e) return e;
  if (v.contains("offset")) {
    auto at = kiv::json::ReadInteger(v["offset"], Member(path, "offset"), kMaxStoreImageBytes);
    if (!at) return Fail(at.error);
    if (*at < kStoreHeaderBytes)
      return Fail(Member(path, "offset") +
                  Format(": %llu lies inside the 16-byte store header", ull(*at)));
    r.offset = *at;
  }
  // A record the walk is to stop at for its size says so, so that one that
  // grew past the limit by mistake is noticed.
  oversized = false;
  if (e = ReadBool(v, path, "oversized", oversized); !e) return e;
  const uint64_t claimed = RecordTotalSize(r.attributes, StoredNameSize(r), StoredDataSize(r));
  if (oversized && claimed <= VAR_RECORD_MAX)
    return Fail(Member(path, "oversized") +
                Format(": the record's header states %llu bytes, within the %llu-byte record limit",
                       ull(claimed), ull(VAR_RECORD_MAX)));
  return {};
}

// A record as messages name it: its name, or the start of a long one.
std::string Shown(const RecordDesc& r) { return "\"" + Excerpt(Utf8FromUtf16(r.name), 40) + "\""; }

// "variables[1] (\"Last\", bytes 0x3D to 0x68)".
std::string RecordText(const std::vector<RecordDesc>& records, const std::vector<RecordSpan>& spans,
                       size_t i) {
  return Format("variables[%zu] (%s, bytes 0x%llX to 0x%llX)", i, Shown(records[i]).c_str(),
                ull(spans[i].begin), ull(spans[i].end - 1));
}

// Each record begins where the one before it ends or after that: an offset
// inside an earlier record would overwrite its bytes.
Done CheckOffsets(const std::vector<RecordDesc>& records) {
  const std::vector<RecordSpan> spans = RecordSpans(records);
  for (size_t i = 0; i < records.size(); ++i) {
    const uint64_t at = spans[i].begin;
    if (i > 0 && at < spans[i - 1].end) {
      size_t inside = i - 1;
      for (size_t k = 0; k < i; ++k)
        if (spans[k].begin <= at && at < spans[k].end) inside = k;
      const RecordSpan& other = spans[inside];
      const bool within = other.begin <= at && at < other.end;
      return Fail(Format("variables[%zu].offset: 0x%llX lies %s ", i, ull(at),
                         within ? "inside" : "before the end of") +
                  RecordText(records, spans, inside) +
                  (within ? "" : ": records are listed in store order"));
    }
  }
  return {};
}

// Where the last of the records ends, from the store header; 16 for none.
uint64_t RecordsEnd(const StoreDesc& store) {
  // Starting from the header's end gives an empty list the answer 16, which callers can subtract
  // the header from without wrapping.
  uint64_t end = kStoreHeaderBytes;
  for (const RecordSpan& s : RecordSpans(store.records)) end = std::max(end, s.end);
  return end;
}

// The bytes at a store's end that an outside parser, counting the 16-byte
// header in Size, takes to lie past the store.
constexpr uint64_t kHeaderCountedInSize = kStoreHeaderBytes;

// The first record that ends past `end`, counted from the store's start.
std::optional<size_t> FirstEndingPast(const std::vector<RecordSpan>& spans, uint64_t end) {
  for (size_t i = 0; i < spans.size(); ++i)
    if (spans[i].end > end) return i;
  return std::nullopt;
}

// Refuses a store cut short, saying by what: the area that ends before the
// store does, or the Size or the area that ends inside a record. `area_from`
// and `size_from` name where the area and the Size came from.
Done CheckWhole(const StoreDesc& s, const std::string& area_from, const std::string& size_from) {
  const uint64_t store_end = kStoreHeaderBytes + uint64_t(s.data_size);
  if (s.area_size && *s.area_size < store_end)
    return Fail(Format("%s: the %llu-byte area holds only part of the store, whose 16 + Size is "
                       "%llu bytes: the module refuses a store that does not fit its area",
                       area_from.c_str(), ull(*s.area_size), ull(store_end)));
  const std::vector<RecordSpan> spans = RecordSpans(s.records);
  if (auto i = FirstEndingPast(spans, store_end))
    return Fail(Format("%s: the store ends at 0x%llX, inside ", size_from.c_str(), ull(store_end)) +
                RecordText(s.records, spans, *i) +
                ": the module's walk ends at it, so no record from it on is read");
  return {};
}

// The warning for a store whose records reach into its last 16 bytes,
// which an outside parser that counts the header in Size takes for bytes
// past the store; empty when they do not.
std::string MarginWarning(const StoreDesc& s, const std::string& size_from) {
  const std::vector<RecordSpan> spans = RecordSpans(s.records);
  const auto i = FirstEndingPast(spans, s.data_size);
  if (!i) return {};
  const uint64_t end = spans.back().end;
  const uint64_t advice = size_from == "size" ? end : end + kStoreHeaderBytes;
  return Format("%s: fewer than 16 erased bytes follow ", size_from.c_str()) +
         RecordText(s.records, spans, *i) +
         Format(" before the store's end at 0x%llX: an outside parser that counts the 16-byte "
                "header in Size reads the store as ending at 0x%llX and loses that record (%s "
                "%llu or more keeps it)",
                ull(kStoreHeaderBytes + uint64_t(s.data_size)), ull(s.data_size),
                size_from.c_str(), ull(advice));
}

// ---- Describing an image ----

bool ErasedFrom(std::span<const uint8_t> b, uint64_t at) {
  return at >= b.size() ||
         std::all_of(b.begin() + at, b.end(), [](uint8_t x) { return x == VAR_ERASED_BYTE; });
}

// Data with a NUL, a tab or a line break fails this test and is written as hex, as is anything
// outside 0x20 to 0x7E.
bool PrintableAscii(std::span<const uint8_t> data) {
  return !data.empty() &&
         std::all_of(data.begin(), data.end(), [](uint8_t c) { return c >= 0x20 && c < 0x7F; });
}

struct Described {
  Json json;
  uint64_t end = 0;  // the first byte after what the rebuilt record covers
};

// The record whose header lies at `at`, described so that it rebuilds to the
// same bytes: its name runs to the first NUL (or through NameSize when there
// is none), everything after that up to its stated end is data, and sizes
// that do not match those bytes are stated as overrides.
Described DescribeRecord(std::span<const uint8_t> b, uint64_t at, uint64_t natural_at) {
  // Bytes past the area read as erased flash, so that a record cut off by
  // the area's end can still be described.
  std::array<uint8_t, VAR_RECORD_HEADER_CRC_SIZE> head;
  head.fill(VAR_ERASED_BYTE);
  if (at < b.size())
    std::copy_n(b.begin() + at, std::min<uint64_t>(head.size(), b.size() - at), head.begin());
  const VAR_RECORD_HEADER h = *ReadRecordHeader(head, 0);
  const bool with_crc = h.Attributes & VAR_ATTR_DATA_CRC;
  const uint64_t payload = at + RecordHeaderBytes(h.Attributes);

  const uint64_t stated_end = at + RecordTotalSize(h);
  const uint64_t end = std::min<uint64_t>(stated_end, b.size());
  const uint64_t name_end = std::min<uint64_t>(payload + h.NameSize, end);
  const StoredName name =
      ReadStoredName(payload < name_end ? b.subspan(payload, name_end - payload)
                                        : std::span<const uint8_t>());
  const uint64_t name_bytes = 2 * (name.units.size() + name.terminated);
  const uint64_t p = payload + name_bytes;

  std::vector<uint8_t> data;
  if (p < end) data.assign(b.begin() + p, b.begin() + end);
  // A record cut off by the area's end: its trailing 0xFF bytes are the
  // erased fill a rebuild writes anyway, so they are no data of its own.
  if (stated_end > b.size())
    while (!data.empty() && data.back() == VAR_ERASED_BYTE) data.pop_back();

  Described d;
  Json& j = d.json;
  if (at != natural_at) j["offset"] = at;
  if (Utf16FromUtf8(Utf8FromUtf16(name.units)).value == name.units) {
    j["name"] = Utf8FromUtf16(name.units);
  } else {
    // A lone surrogate has no UTF-8 form: keep the units as stored.
    j["name_hex"] = HexBytes(NameBytes(name.units, false), "");
  }
  j["guid"] = FormatGuid(GuidBytes(h.VendorGuid));
  j["attributes"] = Hex(h.Attributes & ~VAR_ATTR_DATA_CRC, 8);
  if (!data.empty()) {
    if (PrintableAscii(data))
      j["data"] = {{"text", std::string(data.begin(), data.end())}};
    else
      j["data"] = {{"hex", HexBytes(data, "")}};
  }
  j["state"] = StateName(h.State);
  if (with_crc) {
    const uint32_t word = *GetLe32(head, offsetof(VAR_RECORD_HEADER, DataCrc32));
    if (word == Crc32(data))
      j["data_crc"] = true;
    else
      j["data_crc"] = Hex(word, 8);
  } else {
    j["data_crc"] = false;
  }
  if (!name.terminated) j["name_nul"] = false;
  if (name_bytes != h.NameSize) j["name_size"] = h.NameSize;
  if (data.size() != h.DataSize) j["data_size"] = h.DataSize;
  if (h.Reserved) j["reserved"] = Hex(h.Reserved, 2);
  if (h.StartId != VAR_START_ID) j["start_id"] = Hex(h.StartId, 4);
  if (RecordTotalSize(h) > VAR_RECORD_MAX) j["oversized"] = true;
  d.end = p + data.size();
  return d;
}

// Where the next record's StartId lies at or after `at`, if anything but
// erased bytes comes before it; otherwise `at` itself.
uint64_t SkipErasedGap(std::span<const uint8_t> b, uint64_t at) {
  uint64_t p = at;
  while (p < b.size() && b[p] == VAR_ERASED_BYTE) ++p;
  if (p == at || GetLe16(b, p) != VAR_START_ID) return at;
  return p;
}

}  // namespace

// ---- Public helpers ----

Result<std::vector<uint8_t>> ParseHex(std::string_view text) {
  // An optional 0x prefix is dropped, and an empty text gives no bytes.
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  std::vector<uint8_t> out;
  int high = -1;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // White space is allowed between bytes but not within one: "AB CD" is two bytes, while "A B"
    // fails at the space because a high digit is still waiting. The cast matters, since isspace is
    // undefined for a negative char.
    if (std::isspace(uint8_t(c)) && high < 0) continue;
    const int d = (c >= '0' && c <= '9')   ? c - '0'
                  : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                  : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                           : -1;
    if (d < 0) return Fail(Format("'%c' at character %zu is not a hex digit", c, i + 1));
    if (high < 0) {
      high = d;
    } else {
      // "3F" arrives as 3 and then 15, giving 3 << 4 | 15 = 63.
      out.push_back(uint8_t(high << 4 | d));
      high = -1;
    }
  }
  if (high >= 0) return Fail("odd number of hex digits");
  return out;
}

Result<std::vector<uint8_t>> ReadFile(const std::filesystem::path& path, uint64_t max_bytes,
                                      InputFiles& inputs) {
  auto bytes = inputs.Read(path.string(), max_bytes);
  if (!bytes) return Fail(Excerpt(path.string(), kShownPath) + ": " + bytes.error);
  return bytes;
}

Result<StoreDesc> ReadDescription(const Json& json, const ReadContext& context) {
  if (Done read = CheckFields(json, "",
                              {"size", "area_size", "truncated", "signature", "format", "state",
                               "flags", "reserved", "crc", "variables"});
      !read)
    return Fail(read.error);

  StoreDesc s;
  Done e;
  std::optional<uint32_t> size;
  bool truncated = false;
  if ((e = ReadField(json, "", "size", size)) &&
      (e = ReadField(json, "", "signature", s.signature)) &&
      (e = ReadField(json, "", "format", s.format)) &&
      (e = ReadField(json, "", "flags", s.flags)) &&
      (e = ReadField(json, "", "reserved", s.reserved)) &&
      (e = ReadBool(json, "", "truncated", truncated)))
    e = ReadField(json, "", "state", s.state);
  // The area's size as the user gave it, and where: on the command line or
  // in the description.
  const std::string area_from = context.area_size ? "--size" : "area_size";
  if (e && context.area_size) {
    s.area_size = context.area_size;
  } else if (e && json.contains("area_size")) {
    auto area = kiv::json::ReadInteger(json["area_size"], "area_size", kMaxStoreImageBytes);
    if (!area)
      e = Fail(area.error);
    else
      s.area_size = *area;
  }
  if (e && s.area_size && *s.area_size < kStoreHeaderBytes)
    e = Fail(Format("%s: %llu is smaller than the 16-byte store header", area_from.c_str(),
                    ull(*s.area_size)));
  if (!e) return Fail(e.error);

  if (json.contains("crc")) {
    const Json& c = json["crc"];
    if (c.is_string() && c.get<std::string>() == "computed") {
      s.crc_mode = CrcMode::Computed;
    } else if (c.is_string() && c.get<std::string>() == "zero") {
      s.crc_mode = CrcMode::Zero;
    } else {
      uint32_t value = 0;
      if (e = ReadField(json, "", "crc", value); !e)
        return Fail(e.error + " (crc is \"computed\", \"zero\" or the stored word)");
      s.crc_mode = CrcMode::Explicit;
      s.crc_value = value;
    }
  }

  InputFiles no_inputs;
  InputFiles& inputs = context.inputs ? *context.inputs : no_inputs;
  if (json.contains("variables")) {
    const Json& vars = json["variables"];
    if (!vars.is_array()) return Fail("variables: expected an array, got " + Shown(vars));
    for (size_t i = 0; i < vars.size(); ++i) {
      RecordDesc r;
      bool oversized = false;
      const std::string at = Format("variables[%zu]", i);
      if (e = ReadRecord(vars[i], at, context.folder, inputs, r, oversized); !e)
        return Fail(e.error);
      const uint64_t claimed = RecordTotalSize(r.attributes, StoredNameSize(r), StoredDataSize(r));
      if (!oversized && claimed > VAR_RECORD_MAX)
        return Fail(at + " (" + Shown(r) +
                    Format("): its header states %llu bytes, above the %llu-byte record limit: "
                           "the module's walk ends at it, so no record from it on is read "
                           "(\"oversized\": true says that is meant)",
                           ull(claimed), ull(VAR_RECORD_MAX)));
      s.records.push_back(std::move(r));
    }
    if (e = CheckOffsets(s.records); !e) return Fail(e.error);
  }

  const uint64_t records_end = RecordsEnd(s);
  if (size) {
    s.data_size = *size;
  } else if (s.area_size) {
    // The store fills the flash area it is given.
    s.data_size = uint32_t(*s.area_size - kStoreHeaderBytes);
  } else {
    // The records, and after them as many erased bytes as an outside parser
    // that counts the header in Size takes off the store's end: it then
    // still reads every record.
    const uint64_t covered = records_end - kStoreHeaderBytes + kHeaderCountedInSize;
    if (covered > UINT32_MAX) return Fail("size: the records need more than 4 GiB");
    s.data_size = uint32_t(covered);
  }

  const std::string size_from = size ? "size" : area_from;
  if (truncated && !Truncated(s))
    return Fail("truncated: the store fits its area, and its records fit its Size");
  if (!truncated)
    if (Done whole = CheckWhole(s, area_from, size_from); !whole)
      return Fail(whole.error + " (\"truncated\": true says that is meant)");
  if (!truncated && context.warnings)
    if (std::string w = MarginWarning(s, size_from); !w.empty()) context.warnings->push_back(w);
  return s;
}

uint64_t StoreBytes(const StoreDesc& store) {
  // Records may run beyond the stated Size: with Size 40 and a record ending at 66, the image
  // takes 66 bytes and not 56. The sum is in 64 bits so that a Size near 4 GiB does not wrap.
  return std::max(kStoreHeaderBytes + uint64_t(store.data_size), RecordsEnd(store));
}

bool Truncated(const StoreDesc& store) {
  const uint64_t store_end = kStoreHeaderBytes + uint64_t(store.data_size);
  return (store.area_size && *store.area_size < store_end) || RecordsEnd(store) > store_end;
}

Result<std::vector<uint8_t>> BuildDescribed(const StoreDesc& description) {
  // An explicit area decides alone, even when it is shorter than the records and cuts them off.
  // The total is compared with the limit before the builder is asked for any bytes.
  const uint64_t bytes = description.area_size.value_or(StoreBytes(description));
  if (bytes > kMaxStoreImageBytes)
    return Fail(Format("the store image would take %llu bytes, above the %llu-byte limit of a "
                       "store image",
                       ull(bytes), ull(kMaxStoreImageBytes)));
  auto built = BuildStore(description);
  if (!built) return Fail(built.error);
  return std::move(built->bytes);
}

Result<Json> DescribeStore(std::span<const uint8_t> bytes) {
  const auto header = ReadStoreHeader(bytes);
  if (!header) return Fail(Format("%zu bytes hold no 16-byte store header", bytes.size()));
  if (bytes.size() > kMaxStoreImageBytes)
    return Fail(Format("%zu bytes are above the %llu-byte limit of a store image", bytes.size(),
                       ull(kMaxStoreImageBytes)));
  const VAR_STORE_HEADER& h = *header;

  Json j;
  j["size"] = h.Size;
  if (h.Signature != VAR_STORE_SIGNATURE) j["signature"] = Hex(h.Signature, 8);
  if (h.Format != VAR_STORE_FORMATTED) j["format"] = Hex(h.Format, 2);
  j["state"] = Hex(h.State, 2);
  j["flags"] = Hex(h.Flags, 2);
  if (h.Reserved != KIV_HOB_VARIABLE_STORE_RESERVED) j["reserved"] = Hex(h.Reserved, 2);
  const uint64_t store_end = kStoreHeaderBytes + uint64_t(h.Size);
  if (h.Crc32 == 0)
    j["crc"] = "zero";
  else if (StoreCrc(bytes) == h.Crc32)
    j["crc"] = "computed";
  else
    j["crc"] = Hex(h.Crc32, 8);

  // Every record up to the erased tail, damaged or not, in store order: the
  // records a walk stops at are described too, with the sizes they claim.
  Json vars = Json::array();
  uint64_t natural = kStoreHeaderBytes, records_end = kStoreHeaderBytes;
  for (uint64_t at = kStoreHeaderBytes; !ErasedFrom(bytes, at);) {
    at = SkipErasedGap(bytes, at);
    Described d = DescribeRecord(bytes, at, natural);
    vars.push_back(std::move(d.json));
    at = natural = records_end = d.end;
  }
  if (bytes.size() != std::max(store_end, records_end)) j["area_size"] = bytes.size();
  if (bytes.size() < store_end || records_end > store_end) j["truncated"] = true;
  j["variables"] = std::move(vars);

  // The description is only as good as the bytes it rebuilds.
  auto read = ReadDescription(j);
  if (!read) return Fail("cannot be described exactly: " + read.error);
  auto rebuilt = BuildDescribed(*read);
  if (!rebuilt) return Fail("cannot be described exactly: " + rebuilt.error);
  const std::vector<uint8_t>& again = *rebuilt;
  if (again.size() != bytes.size())
    return Fail(Format("cannot be described exactly: a description rebuilds %zu bytes, not %zu",
                       again.size(), bytes.size()));
  auto diff = std::mismatch(bytes.begin(), bytes.end(), again.begin());
  if (diff.first != bytes.end())
    return Fail(Format("cannot be described exactly: byte 0x%02X at offset 0x%zX would be "
                       "rebuilt as 0x%02X",
                       *diff.first, size_t(diff.first - bytes.begin()), *diff.second));
  return j;
}

}  // namespace kiv::vss
