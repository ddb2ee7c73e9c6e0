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
 * is cdecl (EFIAPI) and returns an EFI_STATUS. The module is IA-32: UINTN,
 * EFI_STATUS and pointers are 32 bits. The header is plain C99 and C++.
 *
 * Using it next to your own UEFI headers
 * --------------------------------------
 * Standalone (the default), the header defines the base types it uses:
 * UINT8, UINT16, UINT32, UINTN, CHAR16, EFI_STATUS, EFI_GUID, and names
 * EFI_PEI_SERVICES as an incomplete struct (the services table is the
 * platform's; this header only passes a pointer to it along).
 *
 * If your build has its own UEFI headers, include them first and define
 * KIV_VARIABLE_PPI_PLATFORM_TYPES before this header: it then defines none of
 * those types and uses yours, so nothing is defined twice. Your types must
 * have the IA-32 widths; the header checks that at compile time.
 *
 * Either way:
 *   - EFIAPI, VOID, VAR_ATTR_DATA_CRC and the EFI_STATUS codes are macros
 *     defined only when not defined yet, so yours win and none clash;
 *   - EFI_PEI_READ_ONLY_VARIABLE_PPI and EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID
 *     are defined only when EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID is not: a
 *     platform header that already has this PPI keeps its own definition
 *     (same GUID, same two members in the same order). KIV_READ_ONLY_VARIABLE_PPI
 *     is this header's own name for the same table, always available;
 *   - every other name starts with KIV_, gKiv or VAR_.
 *
 * CHAR16 is char16_t in C++ (names as u"Name") and unsigned short in C
 * (names as L"Name" on targets with a 16-bit wchar_t, or as arrays).
 *
 * GUID constants
 * --------------
 * KIV_VAR_SERVICE_PPI_GUID and KIV_READ_ONLY_VARIABLE_PPI_GUID are
 * initialisers, for a caller that defines its own constants:
 *
 *   static const EFI_GUID VarServiceGuid = KIV_VAR_SERVICE_PPI_GUID;
 *
 * gKivVarServicePpiGuid and gKivReadOnlyVariablePpiGuid are declared here;
 * define KIV_VARIABLE_PPI_DEFINE_GUIDS before including the header in exactly
 * one source file of your PEIM to define them there. Both are const, so they
 * live in read-only data, as a PEIM running from flash needs.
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
 * Statuses
 * --------
 * "A reset of the variables has been requested" below means a variable named
 * ResetNVRam with vendor GUID 7C436110-AB2A-4BBB-A880-FE41995C9F82 exists.
 *
 * SetVariable
 *   EFI_SUCCESS            the variable is written into the HOB variable
 *                          store, where it shadows any earlier copy
 *   EFI_INVALID_PARAMETER  VariableName or VendorGuid NULL, VariableName
 *                          empty, or Data NULL with DataSize not 0
 *   EFI_OUT_OF_RESOURCES   no variable store in the HOB list, or no room left
 *   EFI_UNSUPPORTED        the HOB variable store's header is damaged
 *   EFI_ACCESS_DENIED      a reset of the variables has been requested
 * GetVariable
 *   EFI_SUCCESS            Data holds *DataSize bytes; *Attributes set if
 *                          Attributes is not NULL
 *   EFI_BUFFER_TOO_SMALL   *DataSize is too small; it now holds the size
 *   EFI_NOT_FOUND          no such variable, its data failed its CRC, the
 *                          boot mode asks for default settings, or a reset of
 *                          the variables has been requested
 *   EFI_INVALID_PARAMETER  VariableName, VendorGuid or DataSize NULL, or Data
 *                          NULL for a variable with data
 * GetNextVariableName (start with an empty name; pass back what it gave)
 *   EFI_SUCCESS            VariableName and VendorGuid hold the next variable
 *   EFI_BUFFER_TOO_SMALL   *VariableNameSize (bytes) is too small; it now
 *                          holds the size needed
 *   EFI_NOT_FOUND          no variable after the one given
 *   EFI_INVALID_PARAMETER  VariableNameSize or VariableName NULL, or
 *                          VendorGuid NULL with a name
 */
#ifndef KIV_VARIABLE_PPI_H_
#define KIV_VARIABLE_PPI_H_

#ifdef __cplusplus
extern "C" {
#endif

#ifndef EFIAPI
#if defined(_MSC_VER)
#define EFIAPI __cdecl
#else
#define EFIAPI __attribute__((cdecl))
#endif
#endif

#ifndef VOID
#define VOID void
#endif

#ifndef KIV_VARIABLE_PPI_PLATFORM_TYPES
typedef unsigned char UINT8;
typedef unsigned short UINT16;
typedef unsigned int UINT32;
typedef unsigned int UINTN;
#if defined(__cplusplus) && __cplusplus >= 201103L
typedef char16_t CHAR16;
#else
typedef unsigned short CHAR16;
#endif
typedef UINTN EFI_STATUS;
typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;
typedef struct EFI_PEI_SERVICES EFI_PEI_SERVICES;
#endif

/* Compile-time checks that the types have the widths the module uses. */
#define KIV_VARIABLE_PPI_CHECK(name, condition) \
  typedef char KIV_VARIABLE_PPI_CHECK_##name[(condition) ? 1 : -1]
KIV_VARIABLE_PPI_CHECK(uint8, sizeof(UINT8) == 1);
KIV_VARIABLE_PPI_CHECK(uint16, sizeof(UINT16) == 2);
KIV_VARIABLE_PPI_CHECK(uint32, sizeof(UINT32) == 4);
KIV_VARIABLE_PPI_CHECK(uintn_ia32, sizeof(UINTN) == 4);
KIV_VARIABLE_PPI_CHECK(pointer_ia32, sizeof(VOID *) == 4);
KIV_VARIABLE_PPI_CHECK(char16, sizeof(CHAR16) == 2);
KIV_VARIABLE_PPI_CHECK(efi_status, sizeof(EFI_STATUS) == 4);
KIV_VARIABLE_PPI_CHECK(efi_guid, sizeof(EFI_GUID) == 16);

#ifndef EFI_SUCCESS
#define EFI_SUCCESS ((EFI_STATUS)0)
#endif
#ifndef EFI_INVALID_PARAMETER
#define EFI_INVALID_PARAMETER ((EFI_STATUS)0x80000002u)
#endif
#ifndef EFI_UNSUPPORTED
#define EFI_UNSUPPORTED ((EFI_STATUS)0x80000003u)
#endif
#ifndef EFI_BUFFER_TOO_SMALL
#define EFI_BUFFER_TOO_SMALL ((EFI_STATUS)0x80000005u)
#endif
#ifndef EFI_OUT_OF_RESOURCES
#define EFI_OUT_OF_RESOURCES ((EFI_STATUS)0x80000009u)
#endif
#ifndef EFI_NOT_FOUND
#define EFI_NOT_FOUND ((EFI_STATUS)0x8000000Eu)
#endif
#ifndef EFI_ACCESS_DENIED
#define EFI_ACCESS_DENIED ((EFI_STATUS)0x8000000Fu)
#endif

/* Bit 31 of Attributes: see "Attributes and VAR_ATTR_DATA_CRC" above. */
#ifndef VAR_ATTR_DATA_CRC
#define VAR_ATTR_DATA_CRC 0x80000000u
#endif

/* CCEE425A-63DE-45AB-BA0F-E9D7AFC5DAC8 */
#define KIV_VAR_SERVICE_PPI_GUID \
  { 0xCCEE425Au, 0x63DE, 0x45AB, { 0xBA, 0x0F, 0xE9, 0xD7, 0xAF, 0xC5, 0xDA, 0xC8 } }
/* 3CDC90C6-13FB-4A75-9E79-59E9DD78B9FA */
#define KIV_READ_ONLY_VARIABLE_PPI_GUID \
  { 0x3CDC90C6u, 0x13FB, 0x4A75, { 0x9E, 0x79, 0x59, 0xE9, 0xDD, 0x78, 0xB9, 0xFA } }

typedef EFI_STATUS(EFIAPI *VAR_SET_VARIABLE)(const EFI_PEI_SERVICES **PeiServices,
                                             const CHAR16 *VariableName,
                                             const EFI_GUID *VendorGuid, UINT32 Attributes,
                                             UINTN DataSize, const VOID *Data);

/* Attributes may be NULL. *DataSize: the buffer's bytes in, the data's out. */
typedef EFI_STATUS(EFIAPI *VAR_GET_VARIABLE)(const EFI_PEI_SERVICES **PeiServices,
                                             const CHAR16 *VariableName,
                                             const EFI_GUID *VendorGuid, UINT32 *Attributes,
                                             UINTN *DataSize, VOID *Data);

/* *VariableNameSize: the name buffer's bytes in, the name's bytes (its NUL
   included) out. VariableName and VendorGuid are both in and out. */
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

/* The read-only PPI, in this member order. */
typedef struct {
  VAR_GET_VARIABLE GetVariable;
  VAR_GET_NEXT_VARIABLE_NAME GetNextVariableName;
} KIV_READ_ONLY_VARIABLE_PPI;

#ifndef EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID
#define EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID KIV_READ_ONLY_VARIABLE_PPI_GUID
typedef KIV_READ_ONLY_VARIABLE_PPI EFI_PEI_READ_ONLY_VARIABLE_PPI;
#endif

KIV_VARIABLE_PPI_CHECK(var_service_ppi, sizeof(VAR_SERVICE_PPI) == 12);
KIV_VARIABLE_PPI_CHECK(read_only_variable_ppi, sizeof(KIV_READ_ONLY_VARIABLE_PPI) == 8);
#undef KIV_VARIABLE_PPI_CHECK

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
