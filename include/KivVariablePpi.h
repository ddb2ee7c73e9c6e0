/*
 * KivVariablePpi.h: what another PEIM needs to call the variable module.
 *
 * The module installs two PPIs when it is dispatched:
 *
 *   VAR_SERVICE_PPI                  KIV_VAR_SERVICE_PPI_GUID
 *     SetVariable, GetVariable, GetNextVariableName
 *   EFI_PEI_READ_ONLY_VARIABLE_PPI   KIV_READ_ONLY_VARIABLE_PPI_GUID
 *     GetVariable, GetNextVariableName (the same functions)
 *
 * A caller finds one with the PEI services' LocatePpi and calls its members
 * with the PEI services pointer it was given as first argument. Every member
 * is cdecl (EFIAPI) and returns an EFI_STATUS. The header is plain C99 and
 * C++; its base types come from KivPeiTypes.h, which says how to use them
 * next to your own UEFI headers (define KIV_PLATFORM_TYPES).
 *
 * Besides the types of KivPeiTypes.h and the store layouts of
 * KivVariableStore.h (the HOB variable store's among them):
 *   - VAR_ATTR_DATA_CRC and the EFI_VARIABLE_ attribute bits are macros
 *     defined only when not defined yet;
 *   - EFI_PEI_READ_ONLY_VARIABLE_PPI and EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID
 *     are defined only when EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID is not: a
 *     platform header that already has this PPI keeps its own definition
 *     (same GUID, same two members in the same order). KIV_READ_ONLY_VARIABLE_PPI
 *     is this header's own name for the same table, always available;
 *   - every other name starts with KIV_, gKiv or VAR_.
 *
 * GUID constants
 * --------------
 * KIV_VAR_SERVICE_PPI_GUID, KIV_READ_ONLY_VARIABLE_PPI_GUID,
 * KIV_HOB_VARIABLE_STORE_GUID and KIV_RESET_REQUEST_VARIABLE_GUID are
 * initialisers, for a caller that defines its own constants:
 *
 *   static const EFI_GUID VarServiceGuid = KIV_VAR_SERVICE_PPI_GUID;
 *
 * gKivVarServicePpiGuid and gKivReadOnlyVariablePpiGuid are declared here;
 * define KIV_VARIABLE_PPI_DEFINE_GUIDS before including the header in exactly
 * one source file of your PEIM to define them there. Both are const, so they
 * live in read-only data, as a PEIM running from flash needs.
 *
 * What the module's presence asks of every other PEIM
 * ---------------------------------------------------
 * The module keeps the PEI services pointer in the MMX register MM7 for the
 * whole PEI phase, and reads it there on every call. So no other PEIM may use
 * the x87 or MMX state, before or after calling the module: any MMX
 * instruction that writes MM7, and any x87 load (FLD and the like, whose
 * first push after FNINIT or EMMS lands in MM7), overwrites the pointer;
 * EMMS and FNINIT leave its bits but mark it empty, which invites that load.
 * Build with -mno-mmx and use no floating point. A P6-class processor (a
 * Pentium II or later) runs all of this. KivFlashAreaPpi.h lists the rest of
 * what the platform gives the module.
 *
 * The HOB variable store, where SetVariable writes, is 1,024 bytes, of
 * which 1,008 hold records: each takes a 32-byte header (36 with a data
 * CRC, which SetVariable keeps unless told not to), the name with its NUL
 * and the data, all of it for the rest of PEI, superseded copies included.
 * A write that no longer fits answers EFI_OUT_OF_RESOURCES and writes
 * nothing, and the DEBUG image also reports it to the platform's debug
 * agent: the report NoRoom of KivVariableReports.h, which the agent
 * receives as line 706 (KIV_REPORT_LINE_NO_ROOM) of the module's Variable
 * source, and after which a board with a debugger stops at a breakpoint.
 * So a PEIM checks the status of every write, and writes little.
 *
 * Attributes and VAR_ATTR_DATA_CRC
 * --------------------------------
 * Bit 31 of Attributes (VAR_ATTR_DATA_CRC) controls the data CRC the module
 * keeps with each record it writes, and works inverted on the two sides:
 *   - SetVariable: leave it clear to have the data checked by a CRC-32 on
 *     every read (the usual case); set it to store the data unchecked.
 *   - GetVariable: it is set when the record carries a data CRC.
 * So a variable written with Attributes A and some data reads back with
 * A ^ VAR_ATTR_DATA_CRC; one written with no data reads back with the bit
 * clear. Every other bit is stored and returned as given.
 *
 * The reset request
 * -----------------
 * A variable named ResetNVRam with vendor GUID KIV_RESET_REQUEST_VARIABLE_GUID
 * (7C436110-AB2A-4BBB-A880-FE41995C9F82), in either store and with any data
 * or none, requests a reset of the variables: from then on every read and
 * enumeration answers EFI_NOT_FOUND and every write EFI_ACCESS_DENIED. A
 * caller requests one with SetVariable of that name and GUID.
 */
#ifndef KIV_VARIABLE_PPI_H_
#define KIV_VARIABLE_PPI_H_

#include "KivPeiTypes.h"
#include "KivVariableStore.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The usual attribute bits of a variable, stored and returned as given;
   defined only when not defined yet. */
#ifndef EFI_VARIABLE_NON_VOLATILE
#define EFI_VARIABLE_NON_VOLATILE 0x00000001u
#endif
#ifndef EFI_VARIABLE_BOOTSERVICE_ACCESS
#define EFI_VARIABLE_BOOTSERVICE_ACCESS 0x00000002u
#endif
#ifndef EFI_VARIABLE_RUNTIME_ACCESS
#define EFI_VARIABLE_RUNTIME_ACCESS 0x00000004u
#endif

/* CCEE425A-63DE-45AB-BA0F-E9D7AFC5DAC8 */
#define KIV_VAR_SERVICE_PPI_GUID \
  { 0xCCEE425Au, 0x63DE, 0x45AB, { 0xBA, 0x0F, 0xE9, 0xD7, 0xAF, 0xC5, 0xDA, 0xC8 } }
/* 3CDC90C6-13FB-4A75-9E79-59E9DD78B9FA */
#define KIV_READ_ONLY_VARIABLE_PPI_GUID \
  { 0x3CDC90C6u, 0x13FB, 0x4A75, { 0x9E, 0x79, 0x59, 0xE9, 0xDD, 0x78, 0xB9, 0xFA } }

/* The HOB variable store, where SetVariable writes, stays in the HOB list
   for the later boot phases, which read the variables written during PEI
   from it: KIV_HOB_VARIABLE_STORE_GUID and its layout are in
   KivVariableStore.h, and docs/store-format.md describes it. */

/* The ResetNVRam variable's name, an initialiser of a CHAR16 array:
     static const CHAR16 ResetName[] = KIV_RESET_REQUEST_VARIABLE_NAME; */
#define KIV_RESET_REQUEST_VARIABLE_NAME \
  { 'R', 'e', 's', 'e', 't', 'N', 'V', 'R', 'a', 'm', 0 }

/* Vendor GUID of the ResetNVRam variable: see "The reset request" above.
   7C436110-AB2A-4BBB-A880-FE41995C9F82 */
#define KIV_RESET_REQUEST_VARIABLE_GUID \
  { 0x7C436110u, 0xAB2A, 0x4BBB, { 0xA8, 0x80, 0xFE, 0x41, 0x99, 0x5C, 0x9F, 0x82 } }

/* SetVariable: writes the variable into the HOB variable store, where it
   shadows any earlier copy, in that store or in flash, for the rest of PEI.
   The module never writes flash.
     EFI_SUCCESS            written
     EFI_INVALID_PARAMETER  VariableName or VendorGuid NULL, VariableName
                            empty, or Data NULL with DataSize not 0
     EFI_OUT_OF_RESOURCES   no HOB variable store (the platform had no HOB
                            space for it), or no room left in it (reported
                            too: see "The HOB variable store" above)
     EFI_UNSUPPORTED        the HOB variable store's header is damaged
     EFI_ACCESS_DENIED      a reset of the variables has been requested */
typedef EFI_STATUS(EFIAPI *VAR_SET_VARIABLE)(const EFI_PEI_SERVICES **PeiServices,
                                             const CHAR16 *VariableName,
                                             const EFI_GUID *VendorGuid, UINT32 Attributes,
                                             UINTN DataSize, const VOID *Data);

/* GetVariable: the variable's data, from the HOB variable store when it holds
   a copy, else from the flash store. Attributes may be NULL. *DataSize: the
   buffer's bytes in, the data's out.
     EFI_SUCCESS            Data holds *DataSize bytes; *Attributes set if
                            Attributes is not NULL
     EFI_BUFFER_TOO_SMALL   *DataSize is too small; it now holds the size
     EFI_NOT_FOUND          no such variable, or its data failed its CRC;
                            also for every variable when the boot mode is
                            BOOT_WITH_DEFAULT_SETTINGS (4), and when a reset
                            of the variables has been requested
     EFI_INVALID_PARAMETER  VariableName, VendorGuid or DataSize NULL, or Data
                            NULL for a variable with data */
typedef EFI_STATUS(EFIAPI *VAR_GET_VARIABLE)(const EFI_PEI_SERVICES **PeiServices,
                                             const CHAR16 *VariableName,
                                             const EFI_GUID *VendorGuid, UINT32 *Attributes,
                                             UINTN *DataSize, VOID *Data);

/* GetNextVariableName: start with an empty name, then pass back what it
   gave. *VariableNameSize: the name buffer's bytes in, the name's bytes (its
   NUL included) out. VariableName and VendorGuid are both in and out.
   Each readable variable of a store comes up once; variables without data
   do not come up. An enumeration stays in the store where it started, and
   from an empty name that is the HOB variable store as soon as it holds a
   live record (so once anything has been written during PEI, the flash
   variables no longer come up), else the flash store. docs/store-format.md
   ("Names") says which records an enumeration answers. The boot mode does
   not hide variables from enumeration; a reset request does.
     EFI_SUCCESS            VariableName and VendorGuid hold the next variable
     EFI_BUFFER_TOO_SMALL   *VariableNameSize (bytes) is too small; it now
                            holds the size needed
     EFI_NOT_FOUND          no variable after the one given in its store, the
                            one given does not exist, or a reset of the
                            variables has been requested
     EFI_INVALID_PARAMETER  VariableNameSize, VariableName or VendorGuid NULL */
typedef EFI_STATUS(EFIAPI *VAR_GET_NEXT_VARIABLE_NAME)(const EFI_PEI_SERVICES **PeiServices,
                                                       UINTN *VariableNameSize,
                                                       CHAR16 *VariableName,
                                                       EFI_GUID *VendorGuid);

/* The read/write PPI, in this member order. */
typedef struct {
  VAR_SET_VARIABLE SetVariable;
  VAR_GET_VARIABLE GetVariable;
  VAR_GET_NEXT_VARIABLE_NAME GetNextVariableName;
} VAR_SERVICE_PPI;

/* The read-only PPI, in this member order: the same two functions. */
typedef struct {
  VAR_GET_VARIABLE GetVariable;
  VAR_GET_NEXT_VARIABLE_NAME GetNextVariableName;
} KIV_READ_ONLY_VARIABLE_PPI;

#ifndef EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID
#define EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID KIV_READ_ONLY_VARIABLE_PPI_GUID
typedef KIV_READ_ONLY_VARIABLE_PPI EFI_PEI_READ_ONLY_VARIABLE_PPI;
#endif

/* Each member's place in its table of 32-bit function pointers, for code
   that reads a table as words (a simulator, a debugger). */
enum {
  KIV_VAR_SERVICE_SET_VARIABLE,
  KIV_VAR_SERVICE_GET_VARIABLE,
  KIV_VAR_SERVICE_GET_NEXT_VARIABLE_NAME,
  KIV_VAR_SERVICE_MEMBERS
};
enum {
  KIV_READ_ONLY_VARIABLE_GET_VARIABLE,
  KIV_READ_ONLY_VARIABLE_GET_NEXT_VARIABLE_NAME,
  KIV_READ_ONLY_VARIABLE_MEMBERS
};

#if KIV_IA32
KIV_STATIC_ASSERT(var_service_ppi_size, sizeof(VAR_SERVICE_PPI) == 4 * KIV_VAR_SERVICE_MEMBERS);
KIV_STATIC_ASSERT(var_service_ppi_set_variable_place,
                  KIV_OFFSET_OF(VAR_SERVICE_PPI, SetVariable) == 4 * KIV_VAR_SERVICE_SET_VARIABLE);
KIV_STATIC_ASSERT(var_service_ppi_get_variable_place,
                  KIV_OFFSET_OF(VAR_SERVICE_PPI, GetVariable) == 4 * KIV_VAR_SERVICE_GET_VARIABLE);
KIV_STATIC_ASSERT(var_service_ppi_get_next_place,
                  KIV_OFFSET_OF(VAR_SERVICE_PPI, GetNextVariableName) ==
                      4 * KIV_VAR_SERVICE_GET_NEXT_VARIABLE_NAME);
KIV_STATIC_ASSERT(read_only_variable_ppi_size,
                  sizeof(KIV_READ_ONLY_VARIABLE_PPI) == 4 * KIV_READ_ONLY_VARIABLE_MEMBERS);
KIV_STATIC_ASSERT(read_only_variable_ppi_get_variable_place,
                  KIV_OFFSET_OF(KIV_READ_ONLY_VARIABLE_PPI, GetVariable) ==
                      4 * KIV_READ_ONLY_VARIABLE_GET_VARIABLE);
KIV_STATIC_ASSERT(read_only_variable_ppi_get_next_place,
                  KIV_OFFSET_OF(KIV_READ_ONLY_VARIABLE_PPI, GetNextVariableName) ==
                      4 * KIV_READ_ONLY_VARIABLE_GET_NEXT_VARIABLE_NAME);
#endif

extern const EFI_GUID gKivVarServicePpiGuid;
extern const EFI_GUID gKivReadOnlyVariablePpiGuid;
#ifdef KIV_VARIABLE_PPI_DEFINE_GUIDS
const EFI_GUID gKivVarServicePpiGuid = KIV_VAR_SERVICE_PPI_GUID;
const EFI_GUID gKivReadOnlyVariablePpiGuid = KIV_READ_ONLY_VARIABLE_PPI_GUID;
#endif

#ifdef __cplusplus
}
#endif

#endif /* KIV_VARIABLE_PPI_H_ */
