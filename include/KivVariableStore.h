/*
 * KivVariableStore.h: the byte layouts of the variable module's stores and
 * of its index cache, for whatever reads them: the HOB variable store, which
 * later boot phases take over from PEI; the flash store a platform builds;
 * the index cache HOB. The module itself and the host tools are built on
 * the same definitions. docs/store-format.md is the description of these
 * formats: what each field means, the record states, the walk's rules, what
 * each CRC-32 covers. No pointer is in any layout, and every field is
 * little-endian. Plain C99 and C++; the base types come from KivPeiTypes.h.
 *
 *   store:   | VAR_STORE_HEADER (16) | record | record | ... | 0xFF fill |
 *             ^ header               ^ header + 16       header + 16 + Size ^
 *            records begin no later than header + Size
 *
 *   record:  | VAR_RECORD_HEADER (32, 36 with DataCrc32) | name | data |
 *            the next record begins at the first byte after the data
 */
#ifndef KIV_VARIABLE_STORE_H_
#define KIV_VARIABLE_STORE_H_

#include "KivPeiTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The store header. */
typedef struct {
  UINT32 Signature; /* VAR_STORE_SIGNATURE */
  UINT32 Size;      /* bytes after the header that Crc32 covers */
  UINT8 Format;     /* VAR_STORE_FORMATTED */
  UINT8 State;      /* VAR_STORE_HEALTHY for a flash store */
  UINT8 Flags;      /* VAR_STORE_FLAG_UNUSABLE */
  UINT8 Reserved;
  UINT32 Crc32; /* CRC-32 of the Size bytes after the header; 0: unchecked */
} VAR_STORE_HEADER;

KIV_STATIC_ASSERT(var_store_header_is_16_bytes, sizeof(VAR_STORE_HEADER) == 16);
KIV_STATIC_ASSERT(var_store_size_at_4, KIV_OFFSET_OF(VAR_STORE_HEADER, Size) == 4);
KIV_STATIC_ASSERT(var_store_format_at_8, KIV_OFFSET_OF(VAR_STORE_HEADER, Format) == 8);
KIV_STATIC_ASSERT(var_store_state_at_9, KIV_OFFSET_OF(VAR_STORE_HEADER, State) == 9);
KIV_STATIC_ASSERT(var_store_flags_at_10, KIV_OFFSET_OF(VAR_STORE_HEADER, Flags) == 10);
KIV_STATIC_ASSERT(var_store_crc32_at_12, KIV_OFFSET_OF(VAR_STORE_HEADER, Crc32) == 12);

#define VAR_STORE_SIGNATURE ((UINT32)0x53535624u) /* the bytes "$VSS" */
#define VAR_STORE_FORMATTED ((UINT8)0x5A)
#define VAR_STORE_HEALTHY ((UINT8)0xFE)
/* Flags bit 0: the store must not be taken as the flash store. */
#define VAR_STORE_FLAG_UNUSABLE ((UINT8)0x01)
/* Erased flash reads as all ones; a store's unused bytes keep that fill. */
#define VAR_ERASED_BYTE ((UINT8)0xFF)

/* The record header. Records are packed back to back with no alignment,
   so the header is read with byte-aligned accesses. DataCrc32 is present
   only when Attributes carries VAR_ATTR_DATA_CRC: the name then begins 36
   bytes in, else 32. */
#if defined(__GNUC__) || defined(__clang__)
#define KIV_PACKED __attribute__((packed))
#else
#define KIV_PACKED
#pragma pack(push, 1)
#endif
typedef struct KIV_PACKED {
  UINT16 StartId; /* VAR_START_ID; anything else ends a walk */
  UINT8 State;    /* VAR_STATE_VALID for a live record */
  UINT8 Reserved;
  UINT32 Attributes;
  UINT32 NameSize; /* bytes of the UTF-16 name, its NUL included */
  UINT32 DataSize;
  EFI_GUID VendorGuid;
  UINT32 DataCrc32; /* CRC-32 of the data, with VAR_ATTR_DATA_CRC */
} VAR_RECORD_HEADER;
#if !(defined(__GNUC__) || defined(__clang__))
#pragma pack(pop)
#endif

#define VAR_RECORD_HEADER_SIZE ((UINT32)32)
#define VAR_RECORD_HEADER_CRC_SIZE ((UINT32)36)

KIV_STATIC_ASSERT(var_record_header_is_36_bytes,
                  sizeof(VAR_RECORD_HEADER) == VAR_RECORD_HEADER_CRC_SIZE);
KIV_STATIC_ASSERT(var_record_attributes_at_4, KIV_OFFSET_OF(VAR_RECORD_HEADER, Attributes) == 4);
KIV_STATIC_ASSERT(var_record_name_size_at_8, KIV_OFFSET_OF(VAR_RECORD_HEADER, NameSize) == 8);
KIV_STATIC_ASSERT(var_record_vendor_guid_at_16,
                  KIV_OFFSET_OF(VAR_RECORD_HEADER, VendorGuid) == 16);
KIV_STATIC_ASSERT(var_record_data_crc_at_32,
                  KIV_OFFSET_OF(VAR_RECORD_HEADER, DataCrc32) == VAR_RECORD_HEADER_SIZE);

#define VAR_START_ID ((UINT16)0x55AA)
/* Attributes bit 31: a DataCrc32 word follows the VendorGuid. */
#ifndef VAR_ATTR_DATA_CRC
#define VAR_ATTR_DATA_CRC 0x80000000u
#endif
/* The largest record a walk accepts: header, name and data together. */
#define VAR_RECORD_MAX ((UINT32)2048)

/* Record states (docs/store-format.md, "Record states"). Once a record is
   live, VAR_STATE_VALID, bits are only ever cleared from its State, never
   set again. The VAR_STATE_ bit names are the bits cleared; the
   _RECORD_STATE names are the States that result from a live record. */
#define VAR_STATE_VALID ((UINT8)0x7F)
#define VAR_STATE_SUPERSEDED ((UINT8)0x02) /* an older HOB-store copy was replaced */
#define VAR_STATE_DATA_BAD ((UINT8)0x04)   /* a HOB-store record's data failed its CRC */
#define VAR_SUPERSEDED_RECORD_STATE ((UINT8)0x7D)
#define VAR_DATA_BAD_RECORD_STATE ((UINT8)0x7B)

KIV_STATIC_ASSERT(superseded_is_valid_without_its_bit,
                  VAR_SUPERSEDED_RECORD_STATE == (VAR_STATE_VALID & ~VAR_STATE_SUPERSEDED));
KIV_STATIC_ASSERT(data_bad_is_valid_without_its_bit,
                  VAR_DATA_BAD_RECORD_STATE == (VAR_STATE_VALID & ~VAR_STATE_DATA_BAD));

/* The HOB variable store: a GUID HOB of this name whose data,
   KIV_HOB_VARIABLE_STORE_SIZE bytes, is one store whose Size fills it. It
   stays in the HOB list for the later boot phases.
   4D1EDE05-38C7-4A6A-9CC6-4BCCA8B38C14 */
#define KIV_HOB_VARIABLE_STORE_GUID \
  { 0x4D1EDE05u, 0x38C7, 0x4A6A, { 0x9C, 0xC6, 0x4B, 0xCC, 0xA8, 0xB3, 0x8C, 0x14 } }
#define KIV_HOB_VARIABLE_STORE_SIZE 1024u
#define KIV_HOB_VARIABLE_STORE_RECORD_BYTES \
  ((UINT32)(KIV_HOB_VARIABLE_STORE_SIZE - sizeof(VAR_STORE_HEADER)))

KIV_STATIC_ASSERT(hob_store_size_is_0x3f0, KIV_HOB_VARIABLE_STORE_RECORD_BYTES == 0x3F0);
/* Flags and Reserved of the HOB variable store's header as the module makes
   it; Format and State are VAR_STORE_FORMATTED and VAR_STORE_HEALTHY. */
#define KIV_HOB_VARIABLE_STORE_FLAGS ((UINT8)0xFE)
#define KIV_HOB_VARIABLE_STORE_RESERVED ((UINT8)0x02)

/* The index cache: the addresses of live flash records, in the data of a
   GUID HOB of its own, which the module creates at the first lookup that
   reaches the flash store. 8CFDB8C8-D6B2-40F3-8E97-02307CC98B7C */
#define KIV_VAR_INDEX_CACHE_GUID \
  { 0x8CFDB8C8u, 0xD6B2, 0x40F3, { 0x8E, 0x97, 0x02, 0x30, 0x7C, 0xC9, 0x8B, 0x7C } }
#define VAR_INDEX_CAPACITY 122u

typedef struct {
  UINT16 Count;    /* filled Entries */
  UINT16 Complete; /* 1 once a walk reached the flash store's end with room left */
  UINT32 EndPtr;   /* flash store base + Size; 0 while no store is known */
  UINT32 StartPtr; /* flash store base + 16; 0 while no store is known */
  UINT32 Entries[VAR_INDEX_CAPACITY];
} VAR_INDEX_CACHE;

#define VAR_INDEX_CACHE_SIZE ((UINT32)500)

KIV_STATIC_ASSERT(var_index_cache_is_500_bytes, sizeof(VAR_INDEX_CACHE) == VAR_INDEX_CACHE_SIZE);
KIV_STATIC_ASSERT(var_index_cache_entries_at_12, KIV_OFFSET_OF(VAR_INDEX_CACHE, Entries) == 12);

#ifdef __cplusplus
}
#endif

#endif /* KIV_VARIABLE_STORE_H_ */
