// Variable store images on the host, on the format of store_format.h.
//
// A variable store is a 16-byte header followed by a run of variable
// records; the module keeps one in a HOB and reads another from flash. This
// builds store images for test fixtures (including deliberately damaged
// ones), parses images the module wrote, and renders them for tools. It
// shares no code with the module, so that a fault in one is not silently
// mirrored by the other.
//
// Everything here works on byte spans, never reads outside them and reports
// faults as values with messages, whatever the input bytes are.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "KivVariablePpi.h"
#include "KivVariableStore.h"
#include "guid.h"
#include "result.h"
#include "store_format.h"

namespace kiv::store {

// Non-volatile, boot-service and runtime access: the usual attributes.
inline constexpr uint32_t kAttrNvBsRt =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// "VALID", "SUPERSEDED", "DATA_BAD" for VAR_STATE_VALID and the states a
// cleared VAR_STATE_SUPERSEDED or VAR_STATE_DATA_BAD bit leaves, or "0xNN"
// for any other state byte.
std::string StateName(uint8_t state);

// UTF-16 to UTF-8 for printing; a lone surrogate becomes U+FFFD.
std::string Utf8FromUtf16(std::u16string_view text);
// The same for a name from untrusted bytes, with control characters written
// as \xNN so that they stay off the terminal.
std::string PrintableText(std::u16string_view text);
// UTF-8 to UTF-16; malformed UTF-8 (bad sequence, overlong form, encoded
// surrogate, value above U+10FFFF) gives an error naming the byte offset.
Result<std::u16string> Utf16FromUtf8(std::string_view text);

// ---- Building ----

// One record to place in a built store. The damage fields exist so tests can
// make exactly the broken record a case needs; leave them alone otherwise.
struct RecordDesc {
  std::u16string name;  // without NUL: the builder stores it with one
  Guid guid{};
  uint32_t attributes = kAttrNvBsRt;  // as stored; VAR_ATTR_DATA_CRC adds the CRC word
  std::vector<uint8_t> data;
  uint8_t state = VAR_STATE_VALID;
  uint16_t start_id = VAR_START_ID;
  uint8_t reserved = 0;

  bool bad_data_crc = false;   // store a DataCrc32 that does not match the data
  std::optional<uint32_t> data_crc_word = std::nullopt;  // the DataCrc32 stored, in place of either
  bool omit_name_nul = false;  // write the name without NUL; NameSize counts it so
  // Written into the header in place of the real sizes; the bytes written are
  // still the real name and data, so the header can lie about them.
  std::optional<uint32_t> name_size = std::nullopt;
  std::optional<uint32_t> data_size = std::nullopt;
  // Offset from the store header at which to place this record; by default it
  // follows the previous one. Later records follow this one.
  std::optional<uint64_t> offset = std::nullopt;
};

// The NameSize and DataSize the record header will carry.
uint32_t StoredNameSize(const RecordDesc& r);
uint32_t StoredDataSize(const RecordDesc& r);

// The bytes of one record as laid out in a store.
std::vector<uint8_t> RecordBytes(const RecordDesc& r);

// Where each described record lies, counted from the start of the store: at
// its offset, or else where the one before it ends, for its encoded size.
struct RecordSpan {
  uint64_t begin = 0, end = 0;
};
std::vector<RecordSpan> RecordSpans(const std::vector<RecordDesc>& records);

enum class CrcMode {
  Computed,  // CRC-32 of the Size bytes from offset 16
  Zero,      // 0: the store is accepted without a CRC check
  Bad,       // the computed value ^ 1
  Explicit,  // StoreDesc::crc_value as given
};

struct StoreDesc {
  uint32_t data_size = KIV_HOB_VARIABLE_STORE_RECORD_BYTES;  // the header's Size
  std::vector<RecordDesc> records = {};
  uint32_t signature = VAR_STORE_SIGNATURE;
  uint8_t format = VAR_STORE_FORMATTED;
  uint8_t state = VAR_STORE_HEALTHY;
  uint8_t flags = KIV_HOB_VARIABLE_STORE_FLAGS;
  uint8_t reserved = KIV_HOB_VARIABLE_STORE_RESERVED;
  CrcMode crc_mode = CrcMode::Computed;
  uint32_t crc_value = 0;  // for CrcMode::Explicit
  uint8_t fill = VAR_ERASED_BYTE;  // the bytes no record covers
  // Total bytes of the output (>= 16): padded with 0xFF past the store, or
  // cut short to damage it. By default 16 + Size, or more if records run on.
  std::optional<uint64_t> area_size = std::nullopt;
};

struct BuiltStore {
  std::vector<uint8_t> bytes;
  // Where each of StoreDesc::records begins, from the start of the store, in
  // the same order (a record cut off by area_size still has its offset).
  std::vector<uint64_t> record_offsets;
};

// The largest image the builder materialises; Size may be larger only with
// CrcMode::Zero or Explicit and an area_size within this.
inline constexpr uint64_t kMaxBuildBytes = 64ull << 20;

Result<BuiltStore> BuildStore(const StoreDesc& desc);

// ---- Parsing ----

struct ParsedStore {
  uint32_t base_address = 0;
  FlashCheck flash;  // the header's verdict and whether it serves as the flash store
  StoreWalk walk;    // every record the walk met, live or not, in store order

  // The live record with this name and GUID, as the module's lookup finds
  // it; null if none.
  const Record* FindLive(std::u16string_view name, const Guid& guid) const;
};

// Reads a store whose header lies at base_address. The walk runs even when
// the header verdict is not Valid, so tools can show what a damaged store
// still holds; its limits are the header's Size and the bytes given.
ParsedStore ParseStore(std::span<const uint8_t> bytes, uint32_t base_address = 0);

// A table of the walked records, then the walk's end and the header verdict.
std::string RenderStore(const ParsedStore& store);

}  // namespace kiv::store
