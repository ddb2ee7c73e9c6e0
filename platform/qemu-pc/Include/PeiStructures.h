// The PEI Foundation's structures as PEIMs see them on IA-32: the services
// table, PPI descriptors and HOBs.
#pragma once

#include "UefiBase.h"

// Pointers and UINTN fields are counted as 4 bytes in the offsets checked below, so a build with
// wider pointers stops here instead of shifting every slot.
static_assert(sizeof(VOID *) == 4, "these layouts are the IA-32 ones");

typedef UINT32 EFI_BOOT_MODE;
inline constexpr EFI_BOOT_MODE BOOT_WITH_FULL_CONFIGURATION = 0x00;
// In this mode the caller PEIM expects each variable read to answer EFI_NOT_FOUND, while
// enumeration still works.
inline constexpr EFI_BOOT_MODE BOOT_WITH_DEFAULT_SETTINGS = 0x04;

typedef struct {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
} EFI_TABLE_HEADER;

static_assert(sizeof(EFI_TABLE_HEADER) == 24, "EFI_TABLE_HEADER is 24 bytes");

// Stored little-endian, so the low byte 0x50, 'P', comes first in memory and the eight bytes read
// as the text.
inline constexpr UINT64 PEI_SERVICES_SIGNATURE = 0x5652455320494550ull;  // "PEI SERV"

inline constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_PPI = 0x00000010;
// Set together with the PPI bit on the last descriptor of a list, which is itself installed: Flags
// 0x80000010 marks a final entry, not an empty one after it.
inline constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST = 0x80000000;

// Installing keeps the address of the descriptor, not a copy, so it and the GUID it points to must
// stay in place and unchanged afterwards.
typedef struct {
  UINTN Flags;
  const EFI_GUID *Guid;
  const VOID *Ppi;
} EFI_PEI_PPI_DESCRIPTOR;

static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 12, "a descriptor is three 32-bit words");

// Declared ahead because the service types take a pointer to the table whose slots they fill.
struct EFI_PEI_SERVICES;

typedef EFI_STATUS(EFIAPI *EFI_PEI_INSTALL_PPI)(const EFI_PEI_SERVICES **PeiServices,
                                                const EFI_PEI_PPI_DESCRIPTOR *PpiList);
// Instance counts matches from 0. PpiDescriptor may be null when only the interface is wanted; a
// null Guid or Ppi is refused.
typedef EFI_STATUS(EFIAPI *EFI_PEI_LOCATE_PPI)(const EFI_PEI_SERVICES **PeiServices,
                                               const EFI_GUID *Guid, UINTN Instance,
                                               const EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor,
                                               const VOID **Ppi);
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_BOOT_MODE)(const EFI_PEI_SERVICES **PeiServices,
                                                  EFI_BOOT_MODE *BootMode);
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_HOB_LIST)(const EFI_PEI_SERVICES **PeiServices,
                                                 VOID **HobList);
// Type and Length are 16-bit values, each passed in a 32-bit stack slot.
typedef EFI_STATUS(EFIAPI *EFI_PEI_CREATE_HOB)(const EFI_PEI_SERVICES **PeiServices, UINT16 Type,
                                               UINT16 Length, VOID **Hob);
// Every slot this platform does not provide has this shape: it never returns.
typedef EFI_STATUS(EFIAPI *EFI_PEI_UNPROVIDED)(const EFI_PEI_SERVICES **PeiServices);

// The services table in slot order. CpuIo and PciCfg are pointers to tables,
// the others are functions.
struct EFI_PEI_SERVICES {
  // The header takes 24 bytes and each slot 4, so slot n lies at 0x18 + 4 * n: LocatePpi, slot 2,
  // is at 0x20.
  EFI_TABLE_HEADER Hdr;
  EFI_PEI_INSTALL_PPI InstallPpi;
  EFI_PEI_UNPROVIDED ReInstallPpi;
  EFI_PEI_LOCATE_PPI LocatePpi;
  EFI_PEI_UNPROVIDED NotifyPpi;
  EFI_PEI_GET_BOOT_MODE GetBootMode;
  EFI_PEI_UNPROVIDED SetBootMode;
  EFI_PEI_GET_HOB_LIST GetHobList;
  EFI_PEI_CREATE_HOB CreateHob;
  EFI_PEI_UNPROVIDED FfsFindNextVolume;
  EFI_PEI_UNPROVIDED FfsFindNextFile;
  EFI_PEI_UNPROVIDED FfsFindSectionData;
  EFI_PEI_UNPROVIDED InstallPeiMemory;
  EFI_PEI_UNPROVIDED AllocatePages;
  EFI_PEI_UNPROVIDED AllocatePool;
  EFI_PEI_UNPROVIDED CopyMem;
  EFI_PEI_UNPROVIDED SetMem;
  EFI_PEI_UNPROVIDED ReportStatusCode;
  EFI_PEI_UNPROVIDED ResetSystem;
  // A PEIM loads this pointer and calls through a member of the table it finds there, so a
  // function address here would have its code bytes read as pointers.
  const VOID *CpuIo;
  const VOID *PciCfg;
  EFI_PEI_UNPROVIDED FfsFindFileByName;
  EFI_PEI_UNPROVIDED FfsGetFileInfo;
  EFI_PEI_UNPROVIDED FfsGetVolumeInfo;
  EFI_PEI_UNPROVIDED RegisterForShadow;
  EFI_PEI_UNPROVIDED FindSectionData3;
  EFI_PEI_UNPROVIDED FfsGetFileInfo2;
  EFI_PEI_UNPROVIDED ResetSystem2;
  EFI_PEI_UNPROVIDED FreePages;
};

// PEIMs are built apart from the platform and call by offset; the caller PEIM even declares its
// own copy of the first slots. Inserting or reordering a slot would send their calls to the wrong
// function.
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, InstallPpi) == 0x18, "InstallPpi slot");
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, LocatePpi) == 0x20, "LocatePpi slot");
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, GetBootMode) == 0x28, "GetBootMode slot");
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, GetHobList) == 0x30, "GetHobList slot");
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, CreateHob) == 0x34, "CreateHob slot");
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, CpuIo) == 0x60, "CpuIo slot");
// 24 + 28 * 4 = 136, or 0x88.
static_assert(sizeof(EFI_PEI_SERVICES) == 0x88, "28 slots after the header");

typedef EFI_STATUS(EFIAPI *EFI_PEIM_ENTRY_POINT)(const VOID *FileHandle,
                                                 const EFI_PEI_SERVICES **PeiServices);

// HOBs. Every HOB's length is a multiple of 8; the list ends at the first
// HOB of type END_OF_HOB_LIST.
inline constexpr UINT16 EFI_HOB_TYPE_HANDOFF = 0x0001;
inline constexpr UINT16 EFI_HOB_TYPE_GUID_EXTENSION = 0x0004;
inline constexpr UINT16 EFI_HOB_TYPE_END_OF_HOB_LIST = 0xFFFF;

// HobLength counts this header too, so the next HOB starts HobLength bytes after the start of this
// one.
typedef struct {
  UINT16 HobType;
  UINT16 HobLength;
  UINT32 Reserved;
} EFI_HOB_GENERIC_HEADER;

static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8, "the generic HOB header is 8 bytes");

// The first HOB: the boot mode and the memory the HOB list may grow into.
typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32 Version;
  // The only copy of the boot mode the platform keeps in its state: GetBootMode reads it from
  // here.
  EFI_BOOT_MODE BootMode;
  UINT64 EfiMemoryTop;
  UINT64 EfiMemoryBottom;
  UINT64 EfiFreeMemoryTop;
  UINT64 EfiFreeMemoryBottom;
  UINT64 EfiEndOfHobList;
} EFI_HOB_HANDOFF_INFO_TABLE;

// 8 + 4 + 4 + 5 * 8 = 56, already a multiple of 8, and the 64-bit fields begin at 16, so no
// padding arises.
static_assert(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) == 56, "the PHIT HOB is 56 bytes");
static_assert(__builtin_offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryTop) == 16, "EfiMemoryTop");

inline constexpr UINT32 EFI_HOB_HANDOFF_TABLE_VERSION = 0x0009;

// The data follows Name directly and counts towards HobLength: 10 bytes of data make 34, rounded
// up to 40.
typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
} EFI_HOB_GUID_TYPE;

static_assert(sizeof(EFI_HOB_GUID_TYPE) == 24, "a GUID HOB's data begins 24 bytes in");
