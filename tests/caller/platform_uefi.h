/*
 * Stands in for a platform's own UEFI headers, to show that the module's
 * public header KivVariablePpi.h builds next to them: the base types,
 * EFIAPI, status codes, the boot mode, the PEI services table and the
 * read-only variable PPI all defined here first, in the style such headers
 * use (struct tags, VOID as a macro, statuses built from a helper). It
 * restates them on purpose: they are the platform's definitions, not the
 * project's, and the sample caller's build with CALLER_WITH_PLATFORM_HEADERS
 * takes them in place of KivPeiTypes.h's and KivPeiServices.h's.
 */
#ifndef CALLER_PLATFORM_UEFI_H_
#define CALLER_PLATFORM_UEFI_H_

#define EFIAPI __cdecl
#define VOID void
#define CONST const

typedef unsigned char UINT8;
typedef unsigned short UINT16;
typedef unsigned int UINT32;
typedef unsigned long long UINT64;
typedef unsigned int UINTN;
typedef unsigned short CHAR16;
typedef UINTN EFI_STATUS;

typedef struct _EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;

#define ENCODE_ERROR(Code) ((EFI_STATUS)(0x80000000u | (Code)))
#define EFI_SUCCESS ((EFI_STATUS)0)
#define EFI_INVALID_PARAMETER ENCODE_ERROR(2)
#define EFI_BUFFER_TOO_SMALL ENCODE_ERROR(5)
#define EFI_NOT_FOUND ENCODE_ERROR(14)

typedef UINT32 EFI_BOOT_MODE;
#define BOOT_WITH_DEFAULT_SETTINGS 0x04

typedef VOID *EFI_PEI_FILE_HANDLE;
typedef struct _EFI_PEI_SERVICES EFI_PEI_SERVICES;

typedef EFI_STATUS(EFIAPI *EFI_PEI_LOCATE_PPI)(CONST EFI_PEI_SERVICES **PeiServices,
                                               CONST EFI_GUID *Guid, UINTN Instance,
                                               VOID **PpiDescriptor, VOID **Ppi);
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_BOOT_MODE)(CONST EFI_PEI_SERVICES **PeiServices,
                                                  EFI_BOOT_MODE *BootMode);

/* The table up to the last slot the sample caller uses. */
struct _EFI_PEI_SERVICES {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 Crc32;
  UINT32 Reserved;
  VOID *InstallPpi;
  VOID *ReInstallPpi;
  EFI_PEI_LOCATE_PPI LocatePpi;
  VOID *NotifyPpi;
  EFI_PEI_GET_BOOT_MODE GetBootMode;
};

/* This platform's own declaration of the read-only variable PPI: the same
   table, with its own member types. */
#define EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID \
  { 0x3CDC90C6, 0x13FB, 0x4A75, { 0x9E, 0x79, 0x59, 0xE9, 0xDD, 0x78, 0xB9, 0xFA } }

typedef EFI_STATUS(EFIAPI *PEI_GET_VARIABLE)(EFI_PEI_SERVICES **PeiServices, CHAR16 *VariableName,
                                             EFI_GUID *VendorGuid, UINT32 *Attributes,
                                             UINTN *DataSize, VOID *Data);
typedef EFI_STATUS(EFIAPI *PEI_GET_NEXT_VARIABLE_NAME)(EFI_PEI_SERVICES **PeiServices,
                                                       UINTN *VariableNameSize,
                                                       CHAR16 *VariableName,
                                                       EFI_GUID *VendorGuid);
typedef struct _EFI_PEI_READ_ONLY_VARIABLE_PPI {
  PEI_GET_VARIABLE GetVariable;
  PEI_GET_NEXT_VARIABLE_NAME GetNextVariableName;
} EFI_PEI_READ_ONLY_VARIABLE_PPI;

#endif /* CALLER_PLATFORM_UEFI_H_ */
