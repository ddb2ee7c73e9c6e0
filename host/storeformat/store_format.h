// The variable store format, as every host tool, test and model reads and
// writes it: the byte layouts, the constants, the CRC-32, the header
// verdict, the record walk and the record encoder. docs/store-format.md
// describes the format (the HOB store, the flash store and the index cache);
// this is its one reading on the host, which the store images of
// host/varstore, the reference model of host/model and the descriptions of
// host/vss are built on. In short: a 16-byte StoreHeader, then records packed
// back to back that begin no later than header + Size and end no later than
// header + 16 + Size, the end of the checksummed bytes.
//
// Everything here works on byte spans and never reads or writes outside
// them, whatever the bytes hold.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "guid.h"
#include "result.h"

namespace kiv::vss {

// ---- Little-endian fields ----
// A read that does not fit in the bytes gives no value; a write that does
// not fit writes nothing and answers false.
std::optional<uint16_t> GetLe16(std::span<const uint8_t> bytes, uint64_t at);
std::optional<uint32_t> GetLe32(std::span<const uint8_t> bytes, uint64_t at);
bool PutLe16(std::span<uint8_t> bytes, uint64_t at, uint16_t value);
bool PutLe32(std::span<uint8_t> bytes, uint64_t at, uint32_t value);

// ---- CRC-32 ----
// IEEE 802.3: reflected polynomial 0xEDB88320, initial value all ones, final
// complement; one table lookup a byte. Protects a store's Size bytes and a
// record's data.
uint32_t Crc32(std::span<const uint8_t> bytes);

// ---- Store header ----
struct StoreHeader {
  uint32_t signature = 0;  // kStoreSignature
  uint32_t size = 0;       // checksummed bytes after the header; the store end is header + size
  uint8_t format = 0;      // kStoreFormatted
  uint8_t state = 0;       // kStoreHealthy for a flash store
  uint8_t flags = 0;       // kStoreFlagNotFlash: never to be used as the flash store
  uint8_t reserved = 0;
  uint32_t crc32 = 0;  // CRC-32 of the size bytes after the header; 0: not checksummed
  bool operator==(const StoreHeader&) const = default;
};
static_assert(sizeof(StoreHeader) == 16, "StoreHeader must not have padding");
static_assert(offsetof(StoreHeader, format) == 8 && offsetof(StoreHeader, crc32) == 12);
inline constexpr uint64_t kStoreHeaderBytes = sizeof(StoreHeader);
// The end of the 32-bit address space: no store or record reaches past it.
inline constexpr uint64_t kAddressSpace = uint64_t(1) << 32;

inline constexpr uint32_t kStoreSignature = 0x53535624;  // the bytes "$VSS"
inline constexpr uint8_t kStoreFormatted = 0x5A;
inline constexpr uint8_t kStoreHealthy = 0xFE;
inline constexpr uint8_t kStoreFlagNotFlash = 0x01;
// What the module writes into Flags and Reserved of a store it makes.
inline constexpr uint8_t kStoreFlagsDefault = 0xFE;
inline constexpr uint8_t kStoreReservedDefault = 0x02;
// Erased flash reads as all ones; a store's unused bytes keep that fill.
inline constexpr uint8_t kErasedByte = 0xFF;
inline constexpr uint32_t kErasedWord = 0xFFFFFFFF;

// The header at the start of `bytes`; none when they hold fewer than 16.
std::optional<StoreHeader> ReadStoreHeader(std::span<const uint8_t> bytes);
bool WriteStoreHeader(std::span<uint8_t> bytes, const StoreHeader& header);
// A header as the module writes it: "$VSS", the given Size, Format 0x5A,
// State 0xFE, Flags 0xFE, Reserved 0x02, and Crc32 still 0.
StoreHeader NewStoreHeader(uint32_t size);

// The CRC-32 of the Size bytes after the header at the start of `store`,
// which the header's Crc32 must match; none without a header or when the
// Size bytes run past `store`.
std::optional<uint32_t> StoreCrc(std::span<const uint8_t> store);

// Rewrites the Crc32 of the store at the start of `store` over its Size
// bytes, and answers the new value; fails when Size runs past the bytes.
Result<uint32_t> SealStore(std::span<uint8_t> store);

// ---- The HOB store ----
// A GUID HOB's data follows its 8-byte generic header and its 16-byte name.
inline constexpr uint32_t kGuidHobDataOffset = 24;
inline constexpr uint32_t kHobStoreSize = 0x3F0;  // the header's Size
inline constexpr uint32_t kHobStoreBytes = 1024;  // the HOB's data: header and Size bytes
inline constexpr uint32_t kHobStoreHobBytes = kGuidHobDataOffset + kHobStoreBytes;
static_assert(kStoreHeaderBytes + kHobStoreSize == kHobStoreBytes);
static_assert(kHobStoreHobBytes == 1048);
using HobStoreBytes = std::array<uint8_t, kHobStoreBytes>;

// The store start-up makes: a new header with Size 0x3F0, erased data, and
// the CRC-32 of that data (0x39BB859C).
HobStoreBytes FreshHobStore();

// ---- Record header ----
struct RecordHeader {
  uint16_t start_id = 0;    // kRecordStartId; anything else ends a walk
  uint8_t state = 0;        // kStateValid for a live record
  uint8_t reserved = 0;     // 0 as the module writes a record
  uint32_t attributes = 0;  // kAttrDataCrc: a DataCrc32 word follows the header
  uint32_t name_size = 0;   // bytes of the UTF-16LE name, its NUL included
  uint32_t data_size = 0;
  Guid vendor_guid{};
  bool operator==(const RecordHeader&) const = default;
};
static_assert(sizeof(RecordHeader) == 32, "RecordHeader must not have padding");
static_assert(offsetof(RecordHeader, attributes) == 4 && offsetof(RecordHeader, vendor_guid) == 16);
inline constexpr uint64_t kRecordHeaderBytes = sizeof(RecordHeader);
inline constexpr uint64_t kDataCrcBytes = 4;  // the DataCrc32 word, right after the header
inline constexpr uint64_t kRecordHeaderWithCrcBytes = kRecordHeaderBytes + kDataCrcBytes;
static_assert(kRecordHeaderWithCrcBytes == 36);

inline constexpr uint16_t kRecordStartId = 0x55AA;
inline constexpr uint16_t kErasedStartId = 0xFFFF;  // the erased tail after the last record
inline constexpr uint32_t kAttrDataCrc = 0x80000000;
// A record (header, name and data) larger than this ends every walk.
inline constexpr uint64_t kMaxRecordSize = 2048;

// States: a record is written live, and bits are only ever cleared from it.
inline constexpr uint8_t kStateValid = 0x7F;
inline constexpr uint8_t kStateSupersededBit = 0x02;  // an older HOB copy replaced
inline constexpr uint8_t kStateDataBadBit = 0x04;     // a HOB record whose data failed its CRC
inline constexpr uint8_t kStateSuperseded = kStateValid & ~kStateSupersededBit;
inline constexpr uint8_t kStateDataBad = kStateValid & ~kStateDataBadBit;
static_assert(kStateSuperseded == 0x7D && kStateDataBad == 0x7B);

// Where the name begins: 32 bytes, 36 with a data CRC word.
constexpr uint64_t RecordHeaderBytes(uint32_t attributes) {
  return (attributes & kAttrDataCrc) ? kRecordHeaderWithCrcBytes : kRecordHeaderBytes;
}
// Header, CRC word, name and data, counted without 32-bit wrap-around, so
// that sizes whose sum wraps still count as too large.
constexpr uint64_t RecordTotalSize(uint32_t attributes, uint32_t name_size, uint32_t data_size) {
  return RecordHeaderBytes(attributes) + uint64_t(name_size) + uint64_t(data_size);
}
constexpr uint64_t RecordTotalSize(const RecordHeader& h) {
  return RecordTotalSize(h.attributes, h.name_size, h.data_size);
}

// The 32-byte header at `at`; none when it does not fit in the bytes.
std::optional<RecordHeader> ReadRecordHeader(std::span<const uint8_t> bytes, uint64_t at);
bool WriteRecordHeader(std::span<uint8_t> bytes, uint64_t at, const RecordHeader& header);

// ---- Names ----
// A name's UTF-16LE bytes, followed by its NUL unless told otherwise.
std::vector<uint8_t> NameBytes(std::u16string_view name, bool with_nul = true);

// A stored name as the module reads it: the units up to the first NUL within
// the NameSize bytes. Without a NUL there, the name matches no name; its
// whole units are still given, for tools to show.
struct StoredName {
  std::u16string units;
  bool terminated = false;  // a NUL unit lies within the bytes
};
StoredName ReadStoredName(std::span<const uint8_t> name_bytes);

// ---- Encoding a record ----
// The bytes of one record: its header as given, the DataCrc32 word when the
// attributes carry bit 31, then the name and the data bytes. A sound record
// states the sizes of its name and data; a damaged one may state others
// (the bytes written stay those given) or store a CRC word that does not
// match.
struct RecordImage {
  RecordHeader header;                // name_size and data_size as stored
  std::span<const uint8_t> name;      // written after the header and CRC word
  std::span<const uint8_t> data;      // written after the name
  std::optional<uint32_t> data_crc;   // stored in place of the CRC-32 of data
};
std::vector<uint8_t> EncodeRecord(const RecordImage& record);

// A sound live record, as the module writes one.
std::vector<uint8_t> EncodeLiveRecord(std::span<const uint8_t> name_bytes, const Guid& guid,
                                      uint32_t attributes, std::span<const uint8_t> data);

// ---- The header verdict ----
enum class Verdict { Erased, Valid, Invalid };
std::string VerdictName(Verdict v);  // "Erased", "Valid", "Invalid"

// The rule that decided a verdict, in the order the rules are tried.
enum class HeaderRule {
  kNoHeader,        // fewer than 16 bytes: Invalid
  kErased,          // Signature, Size, Format and State all erased: Erased
  kPartlyErased,    // an erased Signature with something else written: Invalid
  kSignature,       // not "$VSS": Invalid
  kFormat,          // not formatted: Invalid
  kNotChecksummed,  // Crc32 0: Valid whatever the data holds
  kSizePastBytes,   // the Size bytes run past the bytes given: Invalid
  kCrcMismatch,     // Invalid; a Size of 0 with a nonzero Crc32 lands here
  kCrcMatches,      // Valid
};

struct HeaderCheck {
  Verdict verdict = Verdict::Invalid;
  HeaderRule rule = HeaderRule::kNoHeader;
  StoreHeader header;   // when there was one
  uint64_t bytes = 0;   // how many bytes were given
  uint32_t crc = 0;     // the CRC-32 computed, for the two CRC rules
  std::string Reason() const;  // "CRC-32 0x39BB859C matches", ...
};

// The verdict on the store whose header begins `store`. The erased test
// ignores Flags, Reserved and Crc32; the valid tests ignore State, Flags and
// Reserved. The CRC runs over the Size bytes after the header, which must
// lie in `store`.
HeaderCheck CheckStoreHeader(std::span<const uint8_t> store);

// ---- The flash store ----
// Whether the module takes a store as its flash store: it fills no more
// than the flash area, its header is Valid, its Size is not erased, it is
// healthy and not marked as unfit for flash.
enum class FlashRefusal {
  kNone,
  kNoHeader,
  kSizePastArea,
  kHeaderNotValid,
  kSizeErased,
  kNotHealthy,
  kNotForFlash,
};
struct FlashCheck {
  FlashRefusal refusal = FlashRefusal::kNoHeader;
  HeaderCheck header;
  uint64_t area = 0;
  bool acceptable() const { return refusal == FlashRefusal::kNone; }
  std::string Reason() const;  // why not; empty when acceptable
};
// `store` holds the header and as many bytes after it as there are to read;
// `area` is the length of the flash area the store begins.
FlashCheck CheckFlashStore(std::span<const uint8_t> store, uint64_t area);

// ---- The record walk ----
// Every walk visits records of any state in address order from the first
// one, and ends at the first record that, in this order of tests,
//   - begins beyond the store end (or at it, for walks that exclude it),
//   - does not begin with kRecordStartId (the erased tail, most often),
//   - is larger than kMaxRecordSize,
//   - or reaches past the checksummed bytes;
// or after a record that ends at the top of the address space, whose
// successor's address wraps to 0. On store images two more ends apply: the
// bytes given run out, or a record would run past 4 GiB. Before each field
// is read, the bytes it needs (the StartId, the header, the whole record)
// must lie in the checksummed bytes and in the bytes given.
enum class WalkEnd {
  kNoHeader,        // fewer than 16 bytes: no walk
  kBeyondEnd,       // begins beyond the store end
  kPastStoreBytes,  // reaches past header + 16 + Size
  kPastBytes,       // reaches past the bytes given
  kForeignStartId,  // kErasedStartId for the erased tail
  kOversized,       // larger than kMaxRecordSize
  kPastTop,         // would run past 4 GiB
  kAtTop,           // the last record ends at 4 GiB: nothing can follow it
};

struct WalkOptions {
  // Whether a record that begins exactly at the store end is still visited:
  // lookups and the free-space search visit it, enumeration does not. No
  // such record fits the checksummed bytes, so only the end differs.
  bool end_included = true;
  uint64_t base = 0;  // the store header's address, for the 4 GiB tests
};

struct WalkedRecord {
  uint64_t offset = 0;  // from the store header
  RecordHeader header;
  uint64_t total_size = 0;
  std::optional<uint32_t> data_crc;  // the stored DataCrc32, with kAttrDataCrc
  std::span<const uint8_t> name;     // NameSize bytes, in the walked bytes
  std::span<const uint8_t> data;     // DataSize bytes, in the walked bytes
  bool Live() const { return header.state == kStateValid; }
  // False only for a record with data whose stored DataCrc32 does not match;
  // an empty record's CRC word is never tested.
  bool DataIntact() const;
};

struct WalkStop {
  WalkEnd end = WalkEnd::kNoHeader;
  uint64_t offset = 0;         // where the walk ended: the refused record, or just past the last
  uint64_t record_offset = 0;  // the record the end is about
  uint16_t start_id = 0;       // for kForeignStartId
  uint64_t record_size = 0;    // for kOversized
  uint64_t reach = 0;          // for kPastStoreBytes: where the record would end
  uint64_t limit = 0;          // for kBeyondEnd (Size), kPastStoreBytes and kPastBytes
  std::string Reason() const;  // "erased tail at offset 0x41", ...
};

struct StoreWalk {
  std::vector<WalkedRecord> records;  // every record visited, any state
  WalkStop stop;
};

// Walks the store whose header begins `store`; the spans of the records
// point into `store`.
StoreWalk WalkStore(std::span<const uint8_t> store, const WalkOptions& options);

// ---- The index cache ----
inline constexpr uint32_t kIndexCacheCapacity = 122;
struct IndexCacheLayout {
  uint16_t count;     // filled entries, 0 to 122
  uint16_t complete;  // 1 once a walk reached the flash store's end with room left
  uint32_t end_ptr;   // flash store base + Size; 0 while no store is known
  uint32_t start_ptr; // flash store base + 16; 0 while no store is known
  uint32_t entries[kIndexCacheCapacity];  // live flash records, in walk order
};
static_assert(offsetof(IndexCacheLayout, entries) == 12);
inline constexpr uint32_t kIndexCacheBytes = sizeof(IndexCacheLayout);
inline constexpr uint32_t kIndexCacheHobBytes = kGuidHobDataOffset + kIndexCacheBytes;
// HOBs lie on 8-byte boundaries, so the cache's HOB takes this much of the list.
inline constexpr uint32_t kIndexCacheHobSpan = (kIndexCacheHobBytes + 7) & ~7u;
static_assert(kIndexCacheBytes == 500 && kIndexCacheHobBytes == 524 && kIndexCacheHobSpan == 528);

// The cache's fields, with the entries that Count names and the bytes hold.
struct IndexCache {
  uint16_t count = 0;
  uint16_t complete = 0;
  uint32_t end_ptr = 0;
  uint32_t start_ptr = 0;
  std::vector<uint32_t> entries;  // the first min(count, 122)
};
// Needs at least the 12 bytes before the entries.
std::optional<IndexCache> ParseIndexCache(std::span<const uint8_t> bytes);
// The 500 bytes; entries past 122 are dropped, unused slots are 0.
std::vector<uint8_t> BuildIndexCache(const IndexCache& cache);

}  // namespace kiv::vss
