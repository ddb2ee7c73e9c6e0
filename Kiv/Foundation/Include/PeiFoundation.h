// What the module sees of the PEI Foundation: the services table, PPI
// descriptors, the HOB list and the boot mode.
#pragma once

#include <KivTypes.h>

// The services table's header; the module never reads it.
typedef struct {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
} EFI_TABLE_HEADER;

static_assert(sizeof(EFI_TABLE_HEADER) == 24, "EFI_TABLE_HEADER must not have padding");

typedef struct EFI_PEI_SERVICES EFI_PEI_SERVICES;
typedef VOID *EFI_PEI_FILE_HANDLE;

// Flags of a PPI descriptor.
inline constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_PPI = 0x00000010;
inline constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST = 0x80000000;

typedef struct {
  UINTN Flags;
  const EFI_GUID *Guid;
  const VOID *Ppi;
} EFI_PEI_PPI_DESCRIPTOR;

static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 12, "a descriptor is three 32-bit words");

typedef UINT32 EFI_BOOT_MODE;
inline constexpr EFI_BOOT_MODE BOOT_WITH_DEFAULT_SETTINGS = 4;

typedef EFI_STATUS(EFIAPI *EFI_PEI_INSTALL_PPI)(const EFI_PEI_SERVICES **PeiServices,
                                                const EFI_PEI_PPI_DESCRIPTOR *PpiList);
typedef EFI_STATUS(EFIAPI *EFI_PEI_LOCATE_PPI)(const EFI_PEI_SERVICES **PeiServices,
                                               const EFI_GUID *Guid, UINTN Instance,
                                               EFI_PEI_PPI_DESCRIPTOR **Descriptor,
                                               VOID **Ppi);
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_BOOT_MODE)(const EFI_PEI_SERVICES **PeiServices,
                                                  EFI_BOOT_MODE *BootMode);
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_HOB_LIST)(const EFI_PEI_SERVICES **PeiServices,
                                                 VOID **HobList);
// Type and Length are 16-bit values, each passed in a 32-bit stack slot.
typedef EFI_STATUS(EFIAPI *EFI_PEI_CREATE_HOB)(const EFI_PEI_SERVICES **PeiServices,
                                               UINT16 Type, UINT16 Length, VOID **Hob);
typedef EFI_STATUS(EFIAPI *EFI_PEI_UNUSED_SERVICE)();

// The services table: a header and 32-bit function pointers. Only the slots
// the module calls are typed; the others keep their places.
struct EFI_PEI_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_PEI_INSTALL_PPI InstallPpi;
  EFI_PEI_UNUSED_SERVICE ReInstallPpi;
  EFI_PEI_LOCATE_PPI LocatePpi;
  EFI_PEI_UNUSED_SERVICE NotifyPpi;
  EFI_PEI_GET_BOOT_MODE GetBootMode;
  EFI_PEI_UNUSED_SERVICE SetBootMode;
  EFI_PEI_GET_HOB_LIST GetHobList;
  EFI_PEI_CREATE_HOB CreateHob;
};

static_assert(__builtin_offsetof(EFI_PEI_SERVICES, InstallPpi) == 0x18, "InstallPpi slot");
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, LocatePpi) == 0x20, "LocatePpi slot");
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, GetBootMode) == 0x28, "GetBootMode slot");
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, GetHobList) == 0x30, "GetHobList slot");
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, CreateHob) == 0x34, "CreateHob slot");

// HOBs. The list ends at the first HOB of type END_OF_HOB_LIST.
inline constexpr UINT16 EFI_HOB_TYPE_GUID_EXTENSION = 0x0004;
inline constexpr UINT16 EFI_HOB_TYPE_END_OF_HOB_LIST = 0xFFFF;

typedef struct {
  UINT16 HobType;
  UINT16 HobLength;  // the whole HOB in bytes, this header included
  UINT32 Reserved;
} EFI_HOB_GENERIC_HEADER;

static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8, "generic HOB header is 8 bytes");

// A GUID HOB; its data follows the Name.
typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
} EFI_HOB_GUID_TYPE;

static_assert(sizeof(EFI_HOB_GUID_TYPE) == 24, "GUID HOB data begins 24 bytes in");
