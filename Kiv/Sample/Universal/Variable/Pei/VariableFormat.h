// The store formats as the module's code uses them.
#pragma once

#include <KivTypes.h>
#include <PeiFoundation.h>
#include <KivVariableStore.h>

// The layouts, constants and record states are the public
// KivVariableStore.h, described in docs/store-format.md. Here: what only
// the module's code needs of them.

// The HOB variable store: a GUID HOB whose data area holds one store.
inline constexpr UINT32 HOB_STORE_DATA_SIZE = KIV_HOB_VARIABLE_STORE_SIZE;
inline constexpr UINT32 HOB_STORE_SIZE = KIV_HOB_VARIABLE_STORE_RECORD_BYTES;
// Format, State, Flags and Reserved of a new HOB store, as one word.
inline constexpr UINT32 HOB_STORE_FORMAT_WORD = 0x02FEFE5A;
static_assert((HOB_STORE_FORMAT_WORD & 0xFF) == VAR_STORE_FORMATTED &&
                  ((HOB_STORE_FORMAT_WORD >> 8) & 0xFF) == VAR_STORE_HEALTHY,
              "a new HOB store is formatted and healthy");
static_assert(sizeof(VAR_STORE_HEADER) + HOB_STORE_SIZE == HOB_STORE_DATA_SIZE,
              "the HOB store's checksummed area fills its HOB");
static_assert(HOB_STORE_DATA_SIZE + sizeof(EFI_HOB_GUID_TYPE) <= 0xFFFF,
              "the HOB store's HOB length fits its 16 bits");
static_assert(VAR_INDEX_CACHE_SIZE + sizeof(EFI_HOB_GUID_TYPE) <= 0xFFFF,
              "the index cache's HOB length fits its 16 bits");
