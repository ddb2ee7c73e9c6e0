// The flash-area service: a PPI whose first member answers where the flash
// areas of a given type lie.
#pragma once

#include "PeiStructures.h"

// CD2B2E8D-FB03-43A9-9C69-6E56B6EA939D
inline constexpr EFI_GUID FLASH_AREA_PPI_GUID = {
    0xCD2B2E8D, 0xFB03, 0x43A9, {0x9C, 0x69, 0x6E, 0x56, 0xB6, 0xEA, 0x93, 0x9D}};

// Area types: where the variable store lies, and its fallback.
inline constexpr UINT32 FLASH_AREA_TYPE_VARIABLE_STORE = 11;
inline constexpr UINT32 FLASH_AREA_TYPE_VARIABLE_FALLBACK = 14;

typedef struct {
  UINT32 Attributes;
  UINT32 Reserved;
  UINT64 Base;
  UINT64 Length;
  EFI_GUID FileSystem;
} FLASH_AREA_ENTRY;

static_assert(sizeof(FLASH_AREA_ENTRY) == 40, "FLASH_AREA_ENTRY is 40 bytes");
static_assert(__builtin_offsetof(FLASH_AREA_ENTRY, Base) == 8, "Base");
static_assert(__builtin_offsetof(FLASH_AREA_ENTRY, Length) == 16, "Length");
static_assert(__builtin_offsetof(FLASH_AREA_ENTRY, FileSystem) == 24, "FileSystem");

struct FLASH_AREA_PPI;

typedef EFI_STATUS(EFIAPI *FLASH_AREA_QUERY_AREA)(const EFI_PEI_SERVICES **PeiServices,
                                                  const FLASH_AREA_PPI *This, UINT32 AreaType,
                                                  VOID *Reserved, UINT32 *NumEntries,
                                                  const FLASH_AREA_ENTRY **Entries);

struct FLASH_AREA_PPI {
  FLASH_AREA_QUERY_AREA QueryArea;
};

static_assert(sizeof(FLASH_AREA_PPI) == 4, "a table of one 32-bit function pointer");
