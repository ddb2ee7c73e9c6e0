// What one fuzz input stands for: a platform around the module (flash
// stores, the flash-area service's answers, failures of the PEI Foundation,
// the boot mode, the debug agent) and a short sequence of service calls and
// of changes other modules make between them.
//
// The input bytes are read front to back by one visitor, Visit(), that also
// writes them back (Encode), so the seed generator and the decoder cannot
// drift apart. Every byte string decodes: a field past the end reads as 0,
// and every selector is reduced to its range, so that mutated inputs stay
// meaningful. A Scenario holds the choices as read; Materialize() turns them
// into concrete bytes and addresses.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "guid.h"
#include "store_format.h"

namespace kiv::fuzz {

using Bytes = std::vector<uint8_t>;

// Limits that keep one execution short; larger values are clipped.
inline constexpr uint32_t kMaxFlashBytes = 0x10000;  // per flash region
inline constexpr size_t kMaxRecords = 12;            // described one by one
inline constexpr size_t kMaxSteps = 12;
inline constexpr uint32_t kMaxBuffer = 0x1400;  // caller buffers, bytes

// A name: one of a small pool (so that names collide with stored ones), or
// raw UTF-16 units.
struct NameChoice {
  uint8_t pool = 1;    // index into NamePool(); kRaw for `raw`
  std::u16string raw;  // at most 15 units, no NUL
  static constexpr uint8_t kRaw = 15;
  bool operator==(const NameChoice&) const = default;
};
const std::vector<std::u16string>& NamePool();
std::u16string NameOf(const NameChoice& c);

// A GUID: vendor GUIDs A, B, C, the reset request's, or 16 raw bytes.
struct GuidChoice {
  uint8_t pool = 0;  // 0..3, or kRaw
  Guid raw{};
  static constexpr uint8_t kRaw = 4;
  bool operator==(const GuidChoice&) const = default;
};
const std::vector<Guid>& GuidPool();
Guid GuidOf(const GuidChoice& c);

// A 32-bit value from a pool of interesting ones, or raw.
struct WordChoice {
  uint8_t pool = 0;
  uint32_t raw = 0;
  bool operator==(const WordChoice&) const = default;
};

// ---- Stores ----

struct RecordPlan {
  // Nonzero: the record takes the name and GUID of the record this many
  // places before it among the store's records (1: the one right before),
  // in place of `name` and `guid`. Copies of one variable are what a power
  // cut leaves behind while another phase rewrites it.
  uint8_t copy_of = 0;
  NameChoice name;
  GuidChoice guid;
  WordChoice attributes;  // pool: 7, 0x80000007, 3, 0, 0x80000000, raw
  uint8_t data_length = 0;
  // Data bytes: `data_length` copies of data_fill, unless data_raw holds them.
  uint8_t data_fill = 0;
  bool data_from_input = false;
  Bytes data_raw;
  // Damage, each off by default: the first byte of a record says which.
  uint8_t damage = 0;
  uint8_t state = VAR_STATE_VALID;         // with kDamageState
  uint16_t start_id = VAR_START_ID;  // with kDamageStartId
  uint32_t name_size = 0;      // with kDamageNameSize: stored in place of the real one
  uint32_t data_size = 0;      // with kDamageDataSize
  static constexpr uint8_t kDamageState = 1, kDamageStartId = 2, kDamageBadCrc = 4,
                           kDamageNoNul = 8, kDamageNameSize = 16, kDamageDataSize = 32;
  bool operator==(const RecordPlan&) const = default;
};

struct StorePlan {
  // Numbered records V0, V1, ... with one data byte each come first when
  // bulk is nonzero: enough of them fill the index cache.
  uint8_t bulk = 0;
  std::vector<RecordPlan> records;
  uint8_t crc_mode = 0;  // 0 computed, 1 zero, 2 wrong, 3 the raw crc_value
  uint32_t crc_value = 0;
  uint8_t header_damage = 0;  // bits: signature, format, state, flags
  uint32_t signature = 0;
  uint8_t format = 0, state = 0, flags = 0;
  uint8_t size_mode = 0;  // 0 records + slack, 1 records - slack, 2 raw, 3 the HOB store's 1008
  uint32_t size_value = 0;
  uint8_t area_mode = 0;  // 0 exactly 16 + Size, 1 shorter, 2 longer (0xFF fill)
  uint16_t area_delta = 0;
  static constexpr uint8_t kBadSignature = 1, kBadFormat = 2, kBadState = 4, kBadFlags = 8;
  bool operator==(const StorePlan&) const = default;
};

struct FlashPlan {
  uint8_t placement = 0;  // 0 low (fixed base + offset), 1 ending at 4 GiB
  uint16_t offset = 0;
  uint8_t content =
      0;  // 0 records built from `store`, 1 raw bytes, 2 raw bytes under a sealed header
  StorePlan store;
  Bytes raw;  // at most kMaxFlashBytes
  bool operator==(const FlashPlan&) const = default;
};

// ---- The flash-area service ----

struct EntryPlan {
  // 0 region 0's base, 1 region 1's base, 2 region 0 + offset, 3 zero,
  // 4 raw low 32 bits, 5 region 0's base with raw high 32 bits
  uint8_t base = 0;
  uint64_t base_value = 0;
  // 0 to the end of the region the base lies in, 1 16 + the Size found at
  // the base, 2 that minus delta, 3 that plus delta, 4 raw, 5 to 4 GiB,
  // 6 past 4 GiB by delta, 7 2^64 - delta, 8 16 + delta
  uint8_t length = 0;
  uint64_t length_value = 0;
  bool operator==(const EntryPlan&) const = default;
};

struct AnswerPlan {
  uint8_t kind = 0;   // 0 not answered (EFI_NOT_FOUND), 1 success, 2 error, 3 error with outputs
  WordChoice status;  // for errors: pool 0x80000007, 0x8000000E, 0x80000003, raw
  std::vector<EntryPlan> entries;  // 0..2
  bool operator==(const AnswerPlan&) const = default;
};

// ---- Calls and events ----

// A buffer size: a value, the size of the variable as last known (minus
// one), or the size the last too-small answer asked for.
struct SizeChoice {
  uint8_t kind = 0;  // 0 value, 1 known, 2 known - 1, 3 needed, 4 raw
  uint32_t value = 0;
  bool operator==(const SizeChoice&) const = default;
};

struct GetStep {
  uint8_t flags = 0;  // kReadOnly and the null pointers
  NameChoice name;
  GuidChoice guid;
  SizeChoice size;
  uint8_t extra = 0;  // bytes of buffer past *DataSize, 0..3
  static constexpr uint8_t kReadOnly = 1, kNameNull = 2, kGuidNull = 4, kAttributesNull = 8,
                           kSizeNull = 16, kDataNull = 32;
  bool operator==(const GetStep&) const = default;
};

struct NextStep {
  uint8_t flags = 0;
  uint8_t start = 0;  // 0 empty name, 1 the last name returned, 2 `name`
  NameChoice name;
  GuidChoice guid;
  SizeChoice size;
  uint8_t extra = 0;
  uint8_t fill = 0;  // the name buffer's bytes past the name
  static constexpr uint8_t kReadOnly = 1, kSizeNull = 2, kNameNull = 4, kGuidNull = 8;
  bool operator==(const NextStep&) const = default;
};

struct SetStep {
  uint8_t flags = 0;
  NameChoice name;
  GuidChoice guid;
  WordChoice attributes;
  // 0 data_value bytes (0..255), 1 256 + data_value % 800, 2 raw data_value
  uint8_t size_mode = 0;
  uint32_t data_value = 0;
  uint8_t data_fill = 0;
  static constexpr uint8_t kNameNull = 1, kGuidNull = 2, kDataNull = 4;
  bool operator==(const SetStep&) const = default;
};

// Another module writes over the HOB store between calls.
struct CorruptStep {
  uint8_t mode = 0;                                 // 0 byte edits, 1 a rebuilt store, 2 a new Size
  std::vector<std::pair<uint16_t, uint8_t>> edits;  // offset in the 1024 bytes, value
  StorePlan store;
  uint32_t size = 0;
  uint8_t crc = 0;  // 0 left as it is, 1 recomputed, 2 zero
  bool operator==(const CorruptStep&) const = default;
};

struct BootModeStep {
  WordChoice mode;  // pool 0, 4 (defaults), 0x11, raw
  bool operator==(const BootModeStep&) const = default;
};

// The harness's enumeration (Run::Enumerate, the enumeration oracle): from
// an empty name, each answer fed back, to its end.
struct EnumerateStep {
  uint8_t flags = 0;
  static constexpr uint8_t kReadOnly = 1;
  bool operator==(const EnumerateStep&) const = default;
};

using Step = std::variant<GetStep, NextStep, SetStep, CorruptStep, BootModeStep, EnumerateStep>;

struct Scenario {
  uint8_t platform = 0;  // bits below
  WordChoice boot_mode;
  WordChoice agent_status;       // pool 0, EFI_UNSUPPORTED, warning 1, raw
  std::vector<FlashPlan> flash;  // 0..2 regions
  AnswerPlan primary, fallback;  // area types 11 and 14
  std::vector<Step> steps;

  static constexpr uint8_t kNoFlashPpi = 1;
  // Bits 1-2: how the HOB store's CreateHob fails at start-up (0 it works).
  // Bits 3-5: how the index cache's CreateHob fails (0 it works, 1..3 the
  // first attempt errs / yields null / leaves the pointer, 4 every attempt).
  static constexpr uint8_t kStoreFailShift = 1, kCacheFailShift = 3;
  uint8_t StoreFailure() const { return (platform >> kStoreFailShift) & 3; }
  uint8_t CacheFailure() const {
    const uint8_t v = (platform >> kCacheFailShift) & 7;
    return v > 4 ? 0 : v;
  }
  bool operator==(const Scenario&) const = default;
};

Scenario Decode(std::span<const uint8_t> input);
Bytes Encode(const Scenario& scenario);

// The pools' values.
uint32_t RecordAttributes(const WordChoice& c);
uint32_t SetAttributes(const WordChoice& c);
uint32_t BootMode(const WordChoice& c);
uint32_t AgentStatus(const WordChoice& c);
uint32_t ErrorStatus(const WordChoice& c);

}  // namespace kiv::fuzz
