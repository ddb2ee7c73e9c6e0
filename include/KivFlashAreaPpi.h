/*
 * KivFlashAreaPpi.h: what a platform gives the variable module, for the
 * platform's own PEIMs: the flash-area PPI the module finds its flash
 * variable store through, as a platform implements it, and the rest of the
 * platform contract. Plain C99 and C++; the base types come from
 * KivPeiTypes.h. A provider needs nothing from KivVariablePpi.h.
 *
 * The platform contract
 * ---------------------
 * - MM7. The module keeps the PEI services pointer in the MMX register MM7
 *   from its dispatch to the end of PEI and reads it there on every call. No
 *   other PEIM, and nothing of the platform, may use MMX or x87 state in that
 *   time (MMX instructions, x87 floating point, EMMS, FSAVE, FINIT all change
 *   MM7).
 * - The debug agent. Conditions that should never occur (a QueryArea that
 *   answers an error status, a flash-area PPI that cannot be located, a HOB
 *   variable store without room) are reported through software interrupt
 *   0x21, service 1, the assertion report: the six 32-bit arguments lie on
 *   the stack as for a cdecl call, the service number (1) lowest, then the
 *   file name (ASCII, NUL-terminated), the line number, the asserted
 *   expression (ASCII) and two zeros; EAX is 0 at the interrupt, and the
 *   agent's answer is what it leaves in EAX. An error status (top bit set)
 *   means "no debugger attached": the module goes on. Any other answer, 0
 *   included, is followed by a breakpoint (int3), then the module goes on.
 *   So without an agent at int 0x21, or with one that leaves EAX alone, the
 *   breakpoint after an assertion report stops the machine. Every report
 *   the module makes, with its file, line and expression, is listed in
 *   KivVariableReports.h.
 * - HOB space. At dispatch the module creates a GUID HOB of 1,048 bytes (24
 *   of GUID HOB header, 1,024 of data) for the HOB variable store; without
 *   it, reads still work and writes answer EFI_OUT_OF_RESOURCES. At the
 *   first lookup that reaches the flash store it creates a GUID HOB of 524
 *   bytes (528 once rounded to 8) for its index cache of flash records. Both
 *   stay for the rest of PEI; nothing else is taken from the platform. The
 *   HOB variable store is handed on to the later phases (see
 *   KIV_HOB_VARIABLE_STORE_GUID in KivVariableStore.h).
 * - The boot mode. In a boot with BOOT_WITH_DEFAULT_SETTINGS (4) the
 *   module's GetVariable answers EFI_NOT_FOUND for every variable.
 * - The flash store, found through the PPI below, is only read, never
 *   written. It must stay where it is, unchanged, for the whole PEI phase:
 *   the index cache keeps the addresses of its records.
 *
 * The flash-area PPI
 * ------------------
 * Install it under gFlashAreaPpiGuid before the module's first service call
 * (a PEIM that reads variables at its own dispatch is such a call). Its one
 * member, QueryArea, answers the flash areas of a type. The module asks for
 * FLASH_AREA_TYPE_PRIMARY (11) first and, only when that gives no usable
 * store, for FLASH_AREA_TYPE_FALLBACK (14). It asks again on later lookups
 * for as long as no store has been found, and never once one has.
 *
 * KIV_FLASH_AREA_PPI_GUID is the GUID as an initialiser; gFlashAreaPpiGuid is
 * declared here and defined in the one source file that defines
 * KIV_FLASH_AREA_PPI_DEFINE_GUIDS before including this header.
 */
#ifndef KIV_FLASH_AREA_PPI_H_
#define KIV_FLASH_AREA_PPI_H_

#include "KivPeiTypes.h"
#include "KivVariableReports.h"

#ifdef __cplusplus
extern "C" {
#endif

/* CD2B2E8D-FB03-43A9-9C69-6E56B6EA939D */
#define KIV_FLASH_AREA_PPI_GUID \
  { 0xCD2B2E8Du, 0xFB03, 0x43A9, { 0x9C, 0x69, 0x6E, 0x56, 0xB6, 0xEA, 0x93, 0x9D } }

/* The area types the module asks for, in this order. */
#define FLASH_AREA_TYPE_PRIMARY 11u
#define FLASH_AREA_TYPE_FALLBACK 14u

/* One flash area, 40 bytes. The module reads Base and Length only. */
typedef struct {
  UINT32 Attributes;
  UINT32 Reserved;
  UINT64 Base;    /* physical address of the area; the module uses the low 32 bits */
  UINT64 Length;  /* bytes of the area from Base */
  EFI_GUID FileSystem;
} FLASH_AREA_ENTRY;

KIV_STATIC_ASSERT(flash_area_entry_is_40_bytes, sizeof(FLASH_AREA_ENTRY) == 40);
KIV_STATIC_ASSERT(flash_area_entry_attributes_at_0,
                  KIV_OFFSET_OF(FLASH_AREA_ENTRY, Attributes) == 0);
KIV_STATIC_ASSERT(flash_area_entry_reserved_at_4, KIV_OFFSET_OF(FLASH_AREA_ENTRY, Reserved) == 4);
KIV_STATIC_ASSERT(flash_area_entry_base_at_8, KIV_OFFSET_OF(FLASH_AREA_ENTRY, Base) == 8);
KIV_STATIC_ASSERT(flash_area_entry_length_at_16, KIV_OFFSET_OF(FLASH_AREA_ENTRY, Length) == 16);
KIV_STATIC_ASSERT(flash_area_entry_file_system_at_24,
                  KIV_OFFSET_OF(FLASH_AREA_ENTRY, FileSystem) == 24);

typedef struct FLASH_AREA_PPI FLASH_AREA_PPI;

/* QueryArea: the areas of AreaType, as *NumEntries entries at *Entries.
     PeiServices  the pointer the module's own caller passed it
     This         the PPI the module located
     AreaType     FLASH_AREA_TYPE_PRIMARY, then FLASH_AREA_TYPE_FALLBACK: an
                  8-bit type passed widened to 32 bits
     Reserved     always NULL
     NumEntries   out: the number of entries
     Entries      out: the address of the first; the array must stay readable
                  while the call's answer is used, so keep it in the PPI's
                  read-only data (a PEIM that runs from flash has no other)
   The module takes an answer only when
     - the status is EFI_SUCCESS and *NumEntries is exactly 1: no entry, or
       two and more (which leave no way to tell which store is current), is
       no store;
     - Base is not 0, the area lies below 4 GiB (it may end exactly there,
       though the store's header may not), and Base and Length bound the
       whole store: its 16-byte header and the Size bytes the header counts
       after it lie within the area. Nothing past Base + Length is read;
     - the store header there is sound: signature, format, State 0xFE, the
       "unusable" flag clear, and a CRC-32 that matches or is 0 (unchecked).
   docs/store-format.md gives these tests in full.
   For a type the platform has no area of, answer EFI_SUCCESS with
   *NumEntries = 0: an error status makes the module report an assertion
   (see "The debug agent" above) before it asks for the next type. */
typedef EFI_STATUS(EFIAPI *FLASH_AREA_QUERY_AREA)(const EFI_PEI_SERVICES **PeiServices,
                                                  const FLASH_AREA_PPI *This, UINT32 AreaType,
                                                  VOID *Reserved, UINT32 *NumEntries,
                                                  const FLASH_AREA_ENTRY **Entries);

/* The PPI installed under gFlashAreaPpiGuid: a table of 32-bit function
   pointers, QueryArea first. */
struct FLASH_AREA_PPI {
  FLASH_AREA_QUERY_AREA QueryArea;
};

#if KIV_IA32
KIV_STATIC_ASSERT(flash_area_ppi_is_one_pointer, sizeof(FLASH_AREA_PPI) == 4);
#endif

extern const EFI_GUID gFlashAreaPpiGuid;
#ifdef KIV_FLASH_AREA_PPI_DEFINE_GUIDS
const EFI_GUID gFlashAreaPpiGuid = KIV_FLASH_AREA_PPI_GUID;
#endif

#ifdef __cplusplus
}
#endif

#endif /* KIV_FLASH_AREA_PPI_H_ */
