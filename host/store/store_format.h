// The variable store format, as every host tool, test and model reads and
// writes it: the byte layouts and constants of include/KivVariableStore.h,
// the CRC-32, the header verdict, the record walk, the record encoder and
// the index cache, each rule stated here once for the host; the store
// images (store_image.h), the reference model of host/model and the
// descriptions of host/vss are built on it. docs/store-format.md describes
// the format itself: the fields, the verdicts, the record states, where a
// walk stops and what each CRC-32 covers.
//
// Everything here works on byte spans and never reads or writes outside
// them, whatever the bytes hold. The headers' structs are read and written
// as they lie: the host, like the guest, is little-endian.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "KivPiFormats.h"
#include "KivVariableStore.h"
#include "guid.h"
#include "guids.h"
#include "result.h"

namespace kiv::store {

static_assert(std::endian::native == std::endian::little,
              "store layouts are read as they lie in little-endian memory");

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
inline constexpr uint64_t kStoreHeaderBytes = sizeof(VAR_STORE_HEADER);
// A word and a StartId of erased flash.
inline constexpr uint32_t kErasedWord = VAR_ERASED_BYTE * 0x01010101u;
inline constexpr uint16_t kErasedStartId = uint16_t(kErasedWord);

// The header at the start of `bytes`; none when they hold fewer than 16.
std::optional<VAR_STORE_HEADER> ReadStoreHeader(std::span<const uint8_t> bytes);
bool WriteStoreHeader(std::span<uint8_t> bytes, const VAR_STORE_HEADER& header);
// A header as the module writes it for its HOB store: "$VSS", the given
// Size, formatted, healthy, the HOB store's Flags and Reserved, and Crc32
// still 0.
VAR_STORE_HEADER NewStoreHeader(uint32_t size);

// The offset from the store header of the last place a record may begin:
// header + Size. A record that begins there never fits the checksummed
// bytes, so only walks that visit it see the difference.
constexpr uint64_t RecordStartLimit(const VAR_STORE_HEADER& header) { return header.Size; }

// The CRC-32 of the Size bytes after the header at the start of `store`,
// which the header's Crc32 must match; none without a header or when the
// Size bytes run past `store`.
std::optional<uint32_t> StoreCrc(std::span<const uint8_t> store);

// Rewrites the Crc32 of the store at the start of `store` over its Size
// bytes, and answers the new value; fails when Size runs past the bytes.
Result<uint32_t> SealStore(std::span<uint8_t> store);

// ---- The HOB store ----
inline constexpr uint32_t kGuidHobDataOffset = sizeof(EFI_HOB_GUID_TYPE);
inline constexpr uint32_t kHobStoreHobBytes = kGuidHobDataOffset + KIV_HOB_VARIABLE_STORE_SIZE;
using HobStoreBytes = std::array<uint8_t, KIV_HOB_VARIABLE_STORE_SIZE>;

// The store start-up makes: a new header whose Size fills the HOB, erased
// data, and the CRC-32 of that data.
HobStoreBytes FreshHobStore();

// ---- Record header ----
// Where the name begins: 32 bytes, 36 with a data CRC word.
constexpr uint64_t RecordHeaderBytes(uint32_t attributes) {
  return (attributes & VAR_ATTR_DATA_CRC) ? VAR_RECORD_HEADER_CRC_SIZE : VAR_RECORD_HEADER_SIZE;
}
// Header, CRC word, name and data, counted without 32-bit wrap-around, so
// that sizes whose sum wraps still count as too large.
constexpr uint64_t RecordTotalSize(uint32_t attributes, uint32_t name_size, uint32_t data_size) {
  return RecordHeaderBytes(attributes) + uint64_t(name_size) + uint64_t(data_size);
}
constexpr uint64_t RecordTotalSize(const VAR_RECORD_HEADER& h) {
  return RecordTotalSize(h.Attributes, h.NameSize, h.DataSize);
}

// The header's first VAR_RECORD_HEADER_SIZE bytes at `at`, DataCrc32 left
// 0; none when they do not fit.
std::optional<VAR_RECORD_HEADER> ReadRecordHeader(std::span<const uint8_t> bytes, uint64_t at);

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
// The bytes of one record: its header as given (its DataCrc32 word written
// when the attributes carry VAR_ATTR_DATA_CRC), then the name and the data
// bytes. A sound record states the sizes of its name and data and the CRC
// of its data; a damaged one may state others, while the bytes written stay
// those given.
struct RecordImage {
  VAR_RECORD_HEADER header;       // NameSize, DataSize and DataCrc32 as stored
  std::span<const uint8_t> name;  // written after the header and CRC word
  std::span<const uint8_t> data;  // written after the name
};
std::vector<uint8_t> EncodeRecord(const RecordImage& record);

// A sound live record, as the module writes one.
std::vector<uint8_t> EncodeLiveRecord(std::span<const uint8_t> name_bytes, const Guid& guid,
                                      uint32_t attributes, std::span<const uint8_t> data);

// ---- Records ----
// One record as a walk meets it, copied out of the store's bytes so that it
// outlives any change to them.
struct Record {
  uint64_t offset = 0;         // from the store header
  VAR_RECORD_HEADER header{};  // DataCrc32 only with VAR_ATTR_DATA_CRC, else 0
  uint64_t total_size = 0;     // header, CRC word, name and data
  std::vector<uint8_t> name;   // the NameSize bytes as stored
  std::vector<uint8_t> data;   // the DataSize bytes
  StoredName stored_name;      // the name as the module reads it

  bool Live() const { return header.State == VAR_STATE_VALID; }
  Guid Vendor() const { return GuidBytes(header.VendorGuid); }
  bool HasDataCrc() const { return (header.Attributes & VAR_ATTR_DATA_CRC) != 0; }
  // False only for a record with data whose stored DataCrc32 does not match;
  // an empty record's CRC word is never tested.
  bool DataIntact() const;
  // Whether a lookup of `name` matches this record's stored name: a NUL
  // lies within NameSize and the units before it are `name`.
  bool HasName(std::u16string_view name) const {
    return stored_name.terminated && stored_name.units == name;
  }
};

// ---- The header verdict ----
enum class Verdict { Erased, Valid, Invalid };
std::string VerdictName(Verdict v);  // "Erased", "Valid", "Invalid"

// The rule that decided a verdict, in the order the rules are tried.
enum class HeaderRule {
  kNoHeader,        // fewer than 16 bytes: Invalid
  kErased,          // Signature, Size, Format and State all erased: Erased
  kPartlyErased,    // an erased Signature with something else written: Invalid
  kSignature,       // not VAR_STORE_SIGNATURE: Invalid
  kFormat,          // not formatted: Invalid
  kNotChecksummed,  // Crc32 0: Valid whatever the data holds
  kSizePastBytes,   // the Size bytes run past the bytes given: Invalid
  kCrcMismatch,     // Invalid; a Size of 0 with a nonzero Crc32 lands here
  kCrcMatches,      // Valid
};

struct HeaderCheck {
  Verdict verdict = Verdict::Invalid;
  HeaderRule rule = HeaderRule::kNoHeader;
  VAR_STORE_HEADER header{};  // when there was one
  uint64_t bytes = 0;         // how many bytes were given
  uint32_t crc = 0;           // the CRC-32 computed, for the two CRC rules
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
// healthy and not marked unusable.
enum class FlashRefusal {
  kNone,
  kNoHeader,
  kSizePastArea,
  kHeaderNotValid,
  kSizeErased,
  kNotHealthy,
  kUnusable,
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
//   - begins beyond the record start limit (or at it, for walks that
//     exclude it),
//   - does not begin with VAR_START_ID (the erased tail, most often),
//   - is larger than VAR_RECORD_MAX,
//   - or reaches past the checksummed bytes;
// or after a record that ends at the top of the address space, whose
// successor's address wraps to 0. On store images two more ends apply: the
// bytes given run out, or a record would run past 4 GiB. Before each field
// is read, the bytes it needs (the StartId, the header, the whole record)
// must lie in the checksummed bytes and in the bytes given.
enum class WalkEnd {
  kNoHeader,          // fewer than 16 bytes: no walk
  kPastStartLimit,    // begins beyond the record start limit
  kPastStoreBytes,    // reaches past header + 16 + Size
  kPastBytes,         // reaches past the bytes given
  kForeignStartId,    // kErasedStartId for the erased tail
  kOversized,         // larger than VAR_RECORD_MAX
  kPastTop,           // would run past 4 GiB
  kAtTop,             // the last record ends at 4 GiB: nothing can follow it
};

struct WalkOptions {
  // Whether a record that begins exactly at the record start limit is still
  // visited: lookups and the free-space search visit it, enumeration does
  // not. No such record fits the checksummed bytes, so only the end differs.
  bool limit_included = true;
  uint64_t base = 0;  // the store header's address, for the 4 GiB tests
};

struct WalkStop {
  WalkEnd end = WalkEnd::kNoHeader;
  uint64_t offset = 0;         // where the walk ended: the refused record, or just past the last
  uint64_t record_offset = 0;  // the record the end is about
  uint16_t start_id = 0;       // for kForeignStartId
  uint64_t record_size = 0;    // for kOversized
  uint64_t reach = 0;          // for kPastStoreBytes: where the record would end
  uint64_t limit = 0;          // for kPastStartLimit (Size), kPastStoreBytes and kPastBytes
  std::string Reason() const;  // "erased tail at offset 0x41", ...
};

struct StoreWalk {
  std::vector<Record> records;  // every record visited, any state
  WalkStop stop;
};

// Walks the store whose header begins `store`.
StoreWalk WalkStore(std::span<const uint8_t> store, const WalkOptions& options);

// ---- The index cache ----
inline constexpr uint32_t kIndexCacheHobBytes = kGuidHobDataOffset + VAR_INDEX_CACHE_SIZE;

// The cache's fields, with the entries that Count names and the bytes hold.
struct IndexCache {
  uint16_t count = 0;
  uint16_t complete = 0;
  uint32_t end_ptr = 0;
  uint32_t start_ptr = 0;
  std::vector<uint32_t> entries;  // the first min(Count, VAR_INDEX_CAPACITY)
};
// Needs at least the 12 bytes before the entries.
std::optional<IndexCache> ParseIndexCache(std::span<const uint8_t> bytes);

}  // namespace kiv::store
