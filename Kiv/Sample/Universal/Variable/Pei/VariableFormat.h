// The byte layouts shared by the flash variable store and the HOB variable
// store, and of the index cache. All fields are little-endian.
//
//   store:   | VAR_STORE_HEADER (16) | record | record | ... | 0xFF fill |
//             ^ header               ^ header + 16             header + 16 + Size ^
//   records begin at most at the store end, header + Size.
//
//   record:  | VAR_RECORD_HEADER (32, or 36 with DataCrc32) | name | data |
//   the next record begins at the first byte after the data.
#pragma once

#include <KivTypes.h>
#include <PeiFoundation.h>
#include <KivVariablePpi.h>

inline constexpr UINT32 VAR_STORE_SIGNATURE = 0x53535624;  // "$VSS"
inline constexpr UINT8 VAR_STORE_FORMATTED = 0x5A;
inline constexpr UINT8 VAR_STORE_HEALTHY = 0xFE;
// Flags bit 0: the store must not be used as the flash store.
inline constexpr UINT8 VAR_STORE_FLAG_UNUSABLE = 0x01;

typedef struct {
  UINT32 Signature;
  UINT32 Size;  // bytes of checksummed data from offset 16; records begin up to header + Size
  UINT8 Format;
  UINT8 State;
  UINT8 Flags;
  UINT8 Reserved;
  UINT32 Crc32;  // CRC-32 of the Size bytes from offset 16; 0 means unchecked
} VAR_STORE_HEADER;

static_assert(sizeof(VAR_STORE_HEADER) == 16, "VAR_STORE_HEADER must not have padding");
static_assert(__builtin_offsetof(VAR_STORE_HEADER, Format) == 8, "Format at offset 8");
static_assert(__builtin_offsetof(VAR_STORE_HEADER, Crc32) == 12, "Crc32 at offset 12");

inline constexpr UINT16 VAR_START_ID = 0x55AA;
inline constexpr UINT8 VAR_STATE_VALID = 0x7F;
// State bits cleared, never set again: a newer copy is a new record.
inline constexpr UINT8 VAR_STATE_SUPERSEDED = 0x02;
inline constexpr UINT8 VAR_STATE_DATA_BAD = 0x04;
// Attributes bit 31, the public VAR_ATTR_DATA_CRC: a DataCrc32 word follows
// the VendorGuid.
static_assert(VAR_ATTR_DATA_CRC == 0x80000000u, "the data CRC bit is bit 31");
// The largest record a walk accepts, header, name and data together.
inline constexpr UINT32 VAR_RECORD_MAX = 2048;

// Records are packed back to back with no alignment, so the header is read
// through byte-aligned accesses.
typedef struct __attribute__((packed)) {
  UINT16 StartId;
  UINT8 State;
  UINT8 Reserved;
  UINT32 Attributes;
  UINT32 NameSize;  // bytes of the UTF-16 name, its NUL included
  UINT32 DataSize;
  EFI_GUID VendorGuid;
  UINT32 DataCrc32;  // present only with VAR_ATTR_DATA_CRC
} VAR_RECORD_HEADER;

inline constexpr UINT32 VAR_RECORD_HEADER_SIZE = 32;
inline constexpr UINT32 VAR_RECORD_HEADER_CRC_SIZE = 36;
static_assert(sizeof(VAR_RECORD_HEADER) == VAR_RECORD_HEADER_CRC_SIZE,
              "VAR_RECORD_HEADER must not have padding");
static_assert(__builtin_offsetof(VAR_RECORD_HEADER, VendorGuid) == 16, "VendorGuid at 16");
static_assert(__builtin_offsetof(VAR_RECORD_HEADER, DataCrc32) == VAR_RECORD_HEADER_SIZE,
              "DataCrc32 right after the 32-byte header");

// The HOB variable store: a GUID HOB whose data area holds one store.
inline constexpr UINT32 HOB_STORE_DATA_SIZE = 1024;
inline constexpr UINT32 HOB_STORE_SIZE = 0x3F0;
// Format, State, Flags and Reserved of a new HOB store, as one word.
inline constexpr UINT32 HOB_STORE_FORMAT_WORD = 0x02FEFE5A;
static_assert(sizeof(VAR_STORE_HEADER) + HOB_STORE_SIZE == HOB_STORE_DATA_SIZE,
              "the HOB store's checksummed area fills its HOB");
static_assert(HOB_STORE_DATA_SIZE == KIV_HOB_VARIABLE_STORE_SIZE,
              "the HOB store's size as the public header gives it");
static_assert(HOB_STORE_DATA_SIZE + sizeof(EFI_HOB_GUID_TYPE) <= 0xFFFF,
              "the HOB store's HOB length fits its 16 bits");

// The index cache of live flash records, in a GUID HOB of its own.
inline constexpr UINT32 VAR_INDEX_CAPACITY = 122;

typedef struct {
  UINT16 Count;     // filled Entries
  UINT16 Complete;  // 1 once a walk reached the flash store's end with room left
  UINT32 EndPtr;    // flash store base + Size; 0 while no store is known
  UINT32 StartPtr;  // flash store base + 16; 0 while no store is known
  UINT32 Entries[VAR_INDEX_CAPACITY];
} VAR_INDEX_CACHE;

inline constexpr UINT32 VAR_INDEX_CACHE_SIZE = 500;
static_assert(sizeof(VAR_INDEX_CACHE) == VAR_INDEX_CACHE_SIZE, "VAR_INDEX_CACHE is 500 bytes");
static_assert(VAR_INDEX_CACHE_SIZE + sizeof(EFI_HOB_GUID_TYPE) <= 0xFFFF,
              "the index cache's HOB length fits its 16 bits");
static_assert(__builtin_offsetof(VAR_INDEX_CACHE, Entries) == 12, "Entries at offset 12");
