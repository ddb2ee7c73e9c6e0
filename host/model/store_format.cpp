/*
 * Turns raw store bytes into checked headers and decoded records, and builds the bytes of new
 * ones. WalkStore takes Size through ReadStoreHeader without asking CheckStoreHeader, so the
 * verdict is a separate step that a caller must take first if it matters. The walk advances by
 * RecordTotalSize, so a record's own size fields decide where the next one is looked for.
 * EncodeLiveRecord must lay out its parts in the order the walk decodes them. The only shared
 * state is a constant CRC table.
 */
#include "store_format.h"

#include <algorithm>
#include <cstring>

namespace kiv::varmodel {
namespace {

// Entry i is the result of shifting byte i through eight CRC steps, so Crc32 can take a whole byte
// per lookup. For i = 128, seven plain shifts leave 1 and the eighth gives 0xEDB88320.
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

constexpr uint64_t kAddressSpace = uint64_t(1) << 32;

uint32_t HeaderBytes(const RecordHeader& h) {
  return sizeof(RecordHeader) + ((h.attributes & kAttrDataCrc) ? kDataCrcBytes : 0);
}

}  // namespace

uint32_t Crc32(std::span<const uint8_t> bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : bytes) crc = kCrcTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

StoreHeader ReadStoreHeader(std::span<const uint8_t> store) {
  StoreHeader h{};
  if (store.size() >= sizeof h) std::memcpy(&h, store.data(), sizeof h);
  return h;
}

Verdict CheckStoreHeader(std::span<const uint8_t> store) {
  if (store.size() < sizeof(StoreHeader)) return Verdict::kInvalid;
  const StoreHeader h = ReadStoreHeader(store);
  if (h.signature == 0xFFFFFFFFu)
    return (h.size == 0xFFFFFFFFu && h.format == 0xFF && h.state == 0xFF) ? Verdict::kErased
                                                                        : Verdict::kInvalid;
  if (h.signature != kStoreSignature || h.format != kStoreFormatted) return Verdict::kInvalid;
  // This returns before Size is tested, so kValid alone does not prove that Size fits the span;
  // WalkStore clamps it for itself.
  if (h.crc32 == 0) return Verdict::kValid;
  // An empty area has no CRC to compare with, so a nonzero Crc32 cannot hold.
  if (h.size == 0 || uint64_t(h.size) > store.size() - sizeof h) return Verdict::kInvalid;
  return Crc32(store.subspan(sizeof h, h.size)) == h.crc32 ? Verdict::kValid
                                                           : Verdict::kInvalid;
}

// The first operand is widened so that the sum is 64-bit: name_size 0xFFFFFFF0 with data_size 0x20
// would wrap to 48 in 32 bits and pass the walk's size limit.
uint64_t RecordTotalSize(const RecordHeader& h) {
  return uint64_t(HeaderBytes(h)) + h.name_size + h.data_size;
}

bool Record::DataIntact() const {
  if (header.data_size == 0 || !HasDataCrc()) return true;
  return Crc32(data) == data_crc;
}

std::optional<std::u16string> Record::StoredName() const {
  std::u16string units;
  // The bound skips an odd last byte, so half a unit is never read or taken for a NUL.
  for (size_t i = 0; i + 2 <= name.size(); i += 2) {
    char16_t u = char16_t(name[i] | name[i + 1] << 8);
    if (u == 0) return units;
    units.push_back(u);
  }
  return std::nullopt;
}

StoreView WalkStore(std::span<const uint8_t> store, uint64_t base) {
  StoreView view;
  if (store.size() < sizeof(StoreHeader)) return view;
  const uint64_t bound =
      std::min<uint64_t>(sizeof(StoreHeader) + uint64_t(ReadStoreHeader(store).size), store.size());
  // A sound record fits the checksummed bytes, which end 16 bytes after
  // header + Size; so it always begins below the store end and the
  // "begins beyond the store end" rule needs no test of its own.
  uint64_t offset = sizeof(StoreHeader);
  while (offset + sizeof(RecordHeader) <= bound) {
    Record rec;
    rec.offset = uint32_t(offset);
    std::memcpy(&rec.header, store.data() + offset, sizeof rec.header);
    const uint64_t total = RecordTotalSize(rec.header);
    // The sizes are tested before any name or data byte is copied. A refused record ends the walk,
    // since its sizes cannot be trusted to locate a successor.
    if (rec.header.start_id != kRecordStartId || total > kRecordMax || offset + total > bound)
      break;
    const uint8_t* p = store.data() + offset + sizeof(RecordHeader);
    if (rec.HasDataCrc()) std::memcpy(&rec.data_crc, p, kDataCrcBytes);
    p = store.data() + offset + HeaderBytes(rec.header);
    rec.name.assign(p, p + rec.header.name_size);
    rec.data.assign(p + rec.header.name_size, p + rec.header.name_size + rec.header.data_size);
    view.records.push_back(std::move(rec));
    offset += total;
    // Flash may fill the address space to its last byte; the record that
    // ends there is a record like any other, and nothing can follow it.
    if (base + offset == kAddressSpace) {
      view.ends_at_top = true;
      break;
    }
  }
  view.stop_offset = uint32_t(offset);
  return view;
}

std::vector<uint8_t> EncodeLiveRecord(std::span<const uint8_t> name_bytes, const Guid& guid,
                                      uint32_t attributes, std::span<const uint8_t> data) {
  RecordHeader h{};
  h.start_id = kRecordStartId;
  h.state = kStateLive;
  h.attributes = attributes;
  h.name_size = uint32_t(name_bytes.size());
  h.data_size = uint32_t(data.size());
  h.vendor_guid = guid;
  std::vector<uint8_t> out(sizeof h);
  std::memcpy(out.data(), &h, sizeof h);
  // The CRC covers the data alone and sits between header and name, where HeaderBytes makes the
  // walk expect it.
  if (attributes & kAttrDataCrc) {
    const uint32_t crc = Crc32(data);
    const auto* c = reinterpret_cast<const uint8_t*>(&crc);
    out.insert(out.end(), c, c + kDataCrcBytes);
  }
  out.insert(out.end(), name_bytes.begin(), name_bytes.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::vector<uint8_t> NameBytes(std::u16string_view name) {
  std::vector<uint8_t> out;
  out.reserve(2 * name.size() + 2);
  for (char16_t u : name) {
    out.push_back(uint8_t(u));
    out.push_back(uint8_t(u >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

}  // namespace kiv::varmodel
