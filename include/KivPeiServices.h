/*
 * KivPeiServices.h: the PEI Foundation as a PEIM sees it on IA-32: the PEI
 * services table, PPI descriptors, the boot mode and the PEIM entry point.
 * The variable module, the reference platform's Foundation and the caller
 * and provider PEIMs are all built on it, and the simulator takes the
 * table's slot offsets from the same lists. Plain C99 and C++; the base
 * types come from KivPeiTypes.h. The HOB layouts are in KivPiFormats.h.
 *
 * The table's services are typed where this project calls or serves them
 * (InstallPpi, LocatePpi, GetBootMode, GetHobList, CreateHob); every other
 * slot keeps its place, typed KIV_PEI_UNTYPED_SERVICE.
 *
 * A platform with its own PI headers does not need this header: the
 * variable module's public headers pass the services pointer along without
 * reading the table (see KIV_PLATFORM_TYPES in KivPeiTypes.h).
 */
#ifndef KIV_PEI_SERVICES_H_
#define KIV_PEI_SERVICES_H_

#include "KivPeiTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The header of the services table. */
typedef struct {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
} EFI_TABLE_HEADER;

KIV_STATIC_ASSERT(efi_table_header_is_24_bytes, sizeof(EFI_TABLE_HEADER) == 24);

#define PEI_SERVICES_SIGNATURE 0x5652455320494550ull /* "PEI SERV" */
#define PEI_SERVICES_REVISION 0x00010046u            /* PI 1.70 */

/* The boot mode, as GetBootMode answers it. */
typedef UINT32 EFI_BOOT_MODE;
#define BOOT_WITH_FULL_CONFIGURATION ((EFI_BOOT_MODE)0x00)
#define BOOT_WITH_DEFAULT_SETTINGS ((EFI_BOOT_MODE)0x04)

typedef VOID *EFI_PEI_FILE_HANDLE;

/* A PPI descriptor: three 32-bit words on IA-32. A list of them ends at
   the first with EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST in its Flags. The
   GUID and the PPI are const: a PEIM that runs from flash keeps both in
   its read-only data. FIELD(type, name) each, in order. */
#define KIV_PEI_PPI_DESCRIPTOR_FIELDS(FIELD) \
  FIELD(UINTN, Flags)                        \
  FIELD(const EFI_GUID *, Guid)              \
  FIELD(const VOID *, Ppi)

#define EFI_PEI_PPI_DESCRIPTOR_PPI 0x00000010u
#define EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST 0x80000000u

#define KIV_PEI_DECLARE_FIELD(Type, Name) Type Name;
#define KIV_PEI_FIELD_INDEX(Type, Name) KIV_PEI_WORD_##Name,

typedef struct {
  KIV_PEI_PPI_DESCRIPTOR_FIELDS(KIV_PEI_DECLARE_FIELD)
} EFI_PEI_PPI_DESCRIPTOR;

/* Each field's index among the descriptor's words. */
enum { KIV_PEI_PPI_DESCRIPTOR_FIELDS(KIV_PEI_FIELD_INDEX) KIV_PEI_PPI_DESCRIPTOR_WORDS };

/* The byte offset of a descriptor field on IA-32. */
#define KIV_PEI_PPI_DESCRIPTOR_OFFSET(Name) (4u * (UINT32)KIV_PEI_WORD_##Name)

/* The services this project types. Type and Length of CreateHob are 16-bit
   values, each passed in a 32-bit stack slot. */
typedef EFI_STATUS(EFIAPI *EFI_PEI_INSTALL_PPI)(const EFI_PEI_SERVICES **PeiServices,
                                                const EFI_PEI_PPI_DESCRIPTOR *PpiList);
typedef EFI_STATUS(EFIAPI *EFI_PEI_LOCATE_PPI)(const EFI_PEI_SERVICES **PeiServices,
                                               const EFI_GUID *Guid, UINTN Instance,
                                               EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor,
                                               VOID **Ppi);
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_BOOT_MODE)(const EFI_PEI_SERVICES **PeiServices,
                                                  EFI_BOOT_MODE *BootMode);
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_HOB_LIST)(const EFI_PEI_SERVICES **PeiServices,
                                                 VOID **HobList);
typedef EFI_STATUS(EFIAPI *EFI_PEI_CREATE_HOB)(const EFI_PEI_SERVICES **PeiServices,
                                               UINT16 Type, UINT16 Length, VOID **Hob);
/* A slot whose service this project neither calls nor serves. */
typedef EFI_STATUS(EFIAPI *KIV_PEI_UNTYPED_SERVICE)(const EFI_PEI_SERVICES **PeiServices);

/* The services table after its header: one 32-bit word a slot, in table
   order. SLOT(type, name) each. CpuIo and PciCfg point to PPIs; every other
   slot is a service. */
#define KIV_PEI_SERVICE_SLOTS(SLOT)               \
  SLOT(EFI_PEI_INSTALL_PPI, InstallPpi)           \
  SLOT(KIV_PEI_UNTYPED_SERVICE, ReInstallPpi)     \
  SLOT(EFI_PEI_LOCATE_PPI, LocatePpi)             \
  SLOT(KIV_PEI_UNTYPED_SERVICE, NotifyPpi)        \
  SLOT(EFI_PEI_GET_BOOT_MODE, GetBootMode)        \
  SLOT(KIV_PEI_UNTYPED_SERVICE, SetBootMode)      \
  SLOT(EFI_PEI_GET_HOB_LIST, GetHobList)          \
  SLOT(EFI_PEI_CREATE_HOB, CreateHob)             \
  SLOT(KIV_PEI_UNTYPED_SERVICE, FfsFindNextVolume) \
  SLOT(KIV_PEI_UNTYPED_SERVICE, FfsFindNextFile)  \
  SLOT(KIV_PEI_UNTYPED_SERVICE, FfsFindSectionData) \
  SLOT(KIV_PEI_UNTYPED_SERVICE, InstallPeiMemory) \
  SLOT(KIV_PEI_UNTYPED_SERVICE, AllocatePages)    \
  SLOT(KIV_PEI_UNTYPED_SERVICE, AllocatePool)     \
  SLOT(KIV_PEI_UNTYPED_SERVICE, CopyMem)          \
  SLOT(KIV_PEI_UNTYPED_SERVICE, SetMem)           \
  SLOT(KIV_PEI_UNTYPED_SERVICE, ReportStatusCode) \
  SLOT(KIV_PEI_UNTYPED_SERVICE, ResetSystem)      \
  SLOT(const VOID *, CpuIo)                       \
  SLOT(const VOID *, PciCfg)                      \
  SLOT(KIV_PEI_UNTYPED_SERVICE, FfsFindFileByName) \
  SLOT(KIV_PEI_UNTYPED_SERVICE, FfsGetFileInfo)   \
  SLOT(KIV_PEI_UNTYPED_SERVICE, FfsGetVolumeInfo) \
  SLOT(KIV_PEI_UNTYPED_SERVICE, RegisterForShadow) \
  SLOT(KIV_PEI_UNTYPED_SERVICE, FindSectionData3) \
  SLOT(KIV_PEI_UNTYPED_SERVICE, FfsGetFileInfo2)  \
  SLOT(KIV_PEI_UNTYPED_SERVICE, ResetSystem2)     \
  SLOT(KIV_PEI_UNTYPED_SERVICE, FreePages)

struct EFI_PEI_SERVICES {
  EFI_TABLE_HEADER Hdr;
  KIV_PEI_SERVICE_SLOTS(KIV_PEI_DECLARE_FIELD)
};

/* Each slot's index after the header. */
enum { KIV_PEI_SERVICE_SLOTS(KIV_PEI_FIELD_INDEX) KIV_PEI_SERVICE_SLOT_COUNT };

/* The byte offset of a slot in the table on IA-32, by its index or its
   name, and the table's bytes. */
#define KIV_PEI_SERVICE_SLOT_OFFSET(Index) \
  ((UINT32)sizeof(EFI_TABLE_HEADER) + 4u * (UINT32)(Index))
#define KIV_PEI_SERVICE_OFFSET(Name) KIV_PEI_SERVICE_SLOT_OFFSET(KIV_PEI_WORD_##Name)
#define KIV_PEI_SERVICES_BYTES KIV_PEI_SERVICE_SLOT_OFFSET(KIV_PEI_SERVICE_SLOT_COUNT)

/* The places PI gives the slots this project uses. */
KIV_STATIC_ASSERT(install_ppi_at_0x18, KIV_PEI_SERVICE_OFFSET(InstallPpi) == 0x18);
KIV_STATIC_ASSERT(locate_ppi_at_0x20, KIV_PEI_SERVICE_OFFSET(LocatePpi) == 0x20);
KIV_STATIC_ASSERT(get_boot_mode_at_0x28, KIV_PEI_SERVICE_OFFSET(GetBootMode) == 0x28);
KIV_STATIC_ASSERT(get_hob_list_at_0x30, KIV_PEI_SERVICE_OFFSET(GetHobList) == 0x30);
KIV_STATIC_ASSERT(create_hob_at_0x34, KIV_PEI_SERVICE_OFFSET(CreateHob) == 0x34);
KIV_STATIC_ASSERT(cpu_io_at_0x60, KIV_PEI_SERVICE_OFFSET(CpuIo) == 0x60);
KIV_STATIC_ASSERT(services_table_is_0x88_bytes, KIV_PEI_SERVICES_BYTES == 0x88);
KIV_STATIC_ASSERT(ppi_descriptor_guid_second, KIV_PEI_PPI_DESCRIPTOR_OFFSET(Guid) == 4);

/* On IA-32 the structs are laid out as the offsets say: one word a field. */
#if KIV_IA32
#define KIV_PEI_CHECK_SLOT(Type, Name)                                       \
  KIV_STATIC_ASSERT(pei_service_slot_##Name,                                 \
                    KIV_OFFSET_OF(EFI_PEI_SERVICES, Name) == KIV_PEI_SERVICE_OFFSET(Name) && \
                        sizeof(Type) == 4);
#define KIV_PEI_CHECK_DESCRIPTOR_FIELD(Type, Name)                           \
  KIV_STATIC_ASSERT(pei_ppi_descriptor_##Name,                               \
                    KIV_OFFSET_OF(EFI_PEI_PPI_DESCRIPTOR, Name) ==           \
                            KIV_PEI_PPI_DESCRIPTOR_OFFSET(Name) &&           \
                        sizeof(Type) == 4);
KIV_PEI_SERVICE_SLOTS(KIV_PEI_CHECK_SLOT)
KIV_PEI_PPI_DESCRIPTOR_FIELDS(KIV_PEI_CHECK_DESCRIPTOR_FIELD)
KIV_STATIC_ASSERT(services_table_size, sizeof(EFI_PEI_SERVICES) == KIV_PEI_SERVICES_BYTES);
KIV_STATIC_ASSERT(ppi_descriptor_size,
                  sizeof(EFI_PEI_PPI_DESCRIPTOR) == 4u * KIV_PEI_PPI_DESCRIPTOR_WORDS);
#endif

/* A PEIM's entry point, called once by the Foundation at dispatch. */
typedef EFI_STATUS(EFIAPI *EFI_PEIM_ENTRY_POINT)(EFI_PEI_FILE_HANDLE FileHandle,
                                                 const EFI_PEI_SERVICES **PeiServices);

#ifdef __cplusplus
}
#endif

#endif /* KIV_PEI_SERVICES_H_ */
