// Byte-level rules of a variable store, as the host model reads and writes
// them: the 16-byte store header, the 32/36-byte record header, the CRC-32
// that protects both, the header verdict and the one walk that every service
// shares. Nothing here knows about services or lookups; it turns store bytes
// into a decoded list of records and builds the bytes of a new record.
//
// Store layout (all fields little-endian):
//
//   +0   StoreHeader (16 bytes)
//   +16  record, record, ... packed back to back, no alignment filler
//   +16+Size  end of the checksummed bytes
//
// Walks end at header + Size, 16 bytes before the checksummed bytes end, so a
// store whose records stop at header + Size keeps its last 16 bytes erased.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "guid.h"

namespace kiv::varmodel {

static_assert(std::endian::native == std::endian::little,
              "the model reads little-endian store fields straight into structs");

inline constexpr uint32_t kStoreSignature = 0x53535624;  // "$VSS"
inline constexpr uint8_t kStoreFormatted = 0x5A;
inline constexpr uint8_t kStoreHealthy = 0xFE;
inline constexpr uint8_t kStoreFlagNotFlash = 0x01;  // flag bit: never use as the flash store

inline constexpr uint16_t kRecordStartId = 0x55AA;
inline constexpr uint8_t kStateLive = 0x7F;
inline constexpr uint8_t kStateSupersededBit = 0x02;  // cleared on an older HOB copy
inline constexpr uint8_t kStateDataBadBit = 0x04;     // cleared when the data CRC fails
inline constexpr uint32_t kAttrDataCrc = 0x80000000;  // a DataCrc32 word follows the GUID
inline constexpr uint64_t kRecordMax = 2048;          // larger records end every walk

struct StoreHeader {
  uint32_t signature;  // kStoreSignature
  uint32_t size;       // checksummed bytes after the header; walks end at header + size
  uint8_t format;      // kStoreFormatted
  uint8_t state;       // kStoreHealthy for a usable flash store
  uint8_t flags;       // kStoreFlagNotFlash refuses the store as flash store
  uint8_t reserved;
  uint32_t crc32;  // CRC-32 of the size bytes after the header; 0: not checksummed
};
static_assert(sizeof(StoreHeader) == 16, "StoreHeader must not have padding");

struct RecordHeader {
  uint16_t start_id;  // kRecordStartId; anything else ends a walk
  uint8_t state;      // kStateLive, or a live state with bits cleared
  uint8_t reserved;
  uint32_t attributes;  // bit 31: a DataCrc32 word follows
  uint32_t name_size;   // bytes of the UTF-16 name including its NUL
  uint32_t data_size;
  Guid vendor_guid;
};
static_assert(sizeof(RecordHeader) == 32, "RecordHeader must not have padding");
inline constexpr uint32_t kDataCrcBytes = 4;

// IEEE 802.3 CRC-32 (reflected polynomial 0xEDB88320, initial value and
// final complement 0xFFFFFFFF).
uint32_t Crc32(std::span<const uint8_t> bytes);

enum class Verdict { kErased, kValid, kInvalid };

// The header at the start of `store`, which must hold at least 16 bytes.
StoreHeader ReadStoreHeader(std::span<const uint8_t> store);

// The verdict on the header at the start of `store`. The CRC runs over the
// Size bytes after the header; a Size that runs past `store` gives kInvalid
// (callers that must not read that far test the bound themselves first).
Verdict CheckStoreHeader(std::span<const uint8_t> store);

// 32 + 4 for a data CRC + NameSize + DataSize, without 32-bit wrap-around.
uint64_t RecordTotalSize(const RecordHeader& header);

// One record as a walk meets it, decoded from the store bytes.
struct Record {
  uint32_t offset = 0;  // from the store header
  RecordHeader header{};
  uint32_t data_crc = 0;      // stored DataCrc32, when HasDataCrc()
  std::vector<uint8_t> name;  // NameSize bytes as stored
  std::vector<uint8_t> data;  // DataSize bytes

  bool Live() const { return header.state == kStateLive; }
  bool HasDataCrc() const { return (header.attributes & kAttrDataCrc) != 0; }
  // False only for a record with data whose stored DataCrc32 does not match.
  bool DataIntact() const;
  // The stored name up to its NUL; none when NameSize holds no whole NUL unit,
  // and such a record matches no name.
  std::optional<std::u16string> StoredName() const;
};

// What a walk from the first record sees. Every walk (lookup, enumeration,
// free-space search) refuses the same records, so one decode serves them all.
struct StoreView {
  std::vector<Record> records;  // sound records in address order, any state
  // Offset of the first record refused: erased tail, foreign StartId, a
  // record above kRecordMax, or one whose header, name or data would reach
  // past the store's checksummed bytes. New records are written here.
  uint32_t stop_offset = 16;
  // The last of `records` ends exactly at address 2^32, so its successor
  // address wraps to 0: every walk visits it and then ends, and the
  // free-space search finds no position (stop_offset is then the offset just
  // past it).
  bool ends_at_top = false;
};

// Walks the records of the store whose bytes (header first) are `store`;
// `base` is the store's address, used only for the wrap test. Reads nothing
// past 16 + Size nor past the end of `store`.
StoreView WalkStore(std::span<const uint8_t> store, uint64_t base);

// The bytes of a complete live record: header (36 bytes when attributes has
// bit 31 set, with the CRC-32 of data), name, data.
std::vector<uint8_t> EncodeLiveRecord(std::span<const uint8_t> name_bytes, const Guid& guid,
                                      uint32_t attributes, std::span<const uint8_t> data);

// UTF-16LE bytes of a name followed by its NUL.
std::vector<uint8_t> NameBytes(std::u16string_view name);

}  // namespace kiv::varmodel
