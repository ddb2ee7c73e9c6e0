/*
 * KivFlashAreaPpi.h: what a platform gives the variable module, for the
 * platform's own PEIMs: the flash-area PPI the module finds its flash
 * variable store through, as a platform implements it, and the rest of the
 * platform contract. Plain C99 and C++; the base types come from
 * KivPeiTypes.h. A provider needs nothing from KivVariablePpi.h.
 *
 * The platform contract
 * ---------------------
 * - The processor. The module is IA-32 code built for i686: it needs a
 *   P6-class processor with CMOV and MMX (CPUID leaf 1, EDX bits 15 and
 *   23), a Pentium II or later. A Pentium or a 486 faults at the first
 *   CMOV. Check with CPUID (itself present when the EFLAGS ID bit can be
 *   changed) before the first PEIM runs: an emulator may execute MMX
 *   instructions on a model whose MMX bit is clear. CR0.EM and CR0.TS must
 *   be clear for the whole phase (EM set makes every MMX instruction raise
 *   #UD, TS set the first one raise #NM); set CR0.MP and run FNINIT before
 *   the first PEIM, so that the x87 and MMX state starts empty.
 * - MM7. The module keeps the PEI services pointer in the MMX register MM7,
 *   zero-extended to 64 bits, from its dispatch to the end of PEI, and
 *   reads its low 32 bits on every call. In that time no other PEIM, and
 *   nothing of the platform, may use the x87 or MMX state:
 *     - these overwrite MM7: any MMX instruction that writes MM7; any x87
 *       instruction that loads a value (FLD, FILD, FLDZ, FLD1, ... push one
 *       onto the x87 stack, and after FNINIT, or EMMS after MMX code, the
 *       first push lands in physical register 7, which is MM7); FRSTOR,
 *       FXRSTOR, XRSTOR;
 *     - these leave its bits as they are: EMMS and FNINIT (or FINIT) mark
 *       every register empty (tag word 0xFFFF) without changing its bits,
 *       FNSAVE stores the state and then does what FNINIT does, and FNSTENV,
 *       FSTSW, FXSAVE only read. They are still not for use during PEI: the
 *       empty tags invite the x87 load that overwrites MM7.
 *   A PEI Foundation that moves its services table (into permanent memory
 *   once it is installed, say) must write the new pointer into MM7,
 *   zero-extended (MOVD from a 32-bit register does it), before any PEIM
 *   calls the module again: the module knows only what MM7 holds.
 * - The end of PEI. The module never executes EMMS: MM7 must hold the
 *   pointer to the end of the phase. So when PEI ends every x87 register is
 *   still tagged in use, and the platform must execute EMMS (or FNINIT)
 *   before any x87 or MMX code of a later phase runs; x87 code without it
 *   meets a full register stack. After that, the module's services are no
 *   longer to be called.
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
 *   KivVariableReports.h lists every report the module makes, with its
 *   file, line and expression, when it comes and what it asks of the
 *   platform.
 * - The IDT gates. Every board that runs the DEBUG image must have, in its
 *   IDT, gates for vector 0x21 and vector 3 whose handlers return (IRET).
 *   Without a gate for 0x21 the int 0x21 itself faults (#GP for a vector
 *   past the IDT's limit, #NP for a gate not present), before the
 *   breakpoint is reached; without one for 3, the int3 after a report that
 *   an agent answered with EFI_SUCCESS faults. A production board installs
 *   at 0x21 a handler that sets EAX to an error status (EFI_UNSUPPORTED,
 *   say) and returns, so that a report costs a trap and nothing stops, and
 *   at 3 one that just returns; a board with a debugger installs the
 *   debugger's agent there. The RELEASE image, which makes no report,
 *   raises neither.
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
