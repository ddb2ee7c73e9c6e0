/*
 * A platform's flash-area provider, built from KivFlashAreaPpi.h alone. At
 * its dispatch it installs the flash-area PPI; QueryArea answers one area,
 * the flash store at PROVIDER_STORE_BASE, for the area type
 * PROVIDER_AREA_TYPE (a build setting: FLASH_AREA_TYPE_PRIMARY or
 * FLASH_AREA_TYPE_FALLBACK), and no area, with EFI_SUCCESS, for any other.
 *
 * For its test, each query also leaves a GUID HOB holding the area type
 * asked (provider_layout.h): the PEIM runs from flash, so the HOB list is
 * the only memory it can tell anything through.
 */
#define KIV_FLASH_AREA_PPI_DEFINE_GUIDS
#include <KivFlashAreaPpi.h>

#include "provider_layout.h"

#ifndef PROVIDER_AREA_TYPE
#error "PROVIDER_AREA_TYPE: the area type the store is answered for"
#endif

/* The PEI services this PEIM calls, at their places in the services table:
   InstallPpi at offset 0x18, CreateHob at 0x34. */
typedef struct {
  UINTN Flags;
  const EFI_GUID *Guid;
  const VOID *Ppi;
} PROVIDER_PPI_DESCRIPTOR;
#define PROVIDER_PPI_FLAGS 0x80000010u /* a PPI, and the list's last entry */

typedef EFI_STATUS(EFIAPI *PROVIDER_INSTALL_PPI)(const EFI_PEI_SERVICES **PeiServices,
                                                 const PROVIDER_PPI_DESCRIPTOR *PpiList);
typedef EFI_STATUS(EFIAPI *PROVIDER_CREATE_HOB)(const EFI_PEI_SERVICES **PeiServices,
                                                UINT16 Type, UINT16 Length, VOID **Hob);
typedef struct {
  UINT8 Header[24];
  PROVIDER_INSTALL_PPI InstallPpi;
  VOID *Unused[6];
  PROVIDER_CREATE_HOB CreateHob;
} PROVIDER_PEI_SERVICES;
KIV_STATIC_ASSERT(install_ppi_at_0x18, KIV_OFFSET_OF(PROVIDER_PEI_SERVICES, InstallPpi) == 0x18);
KIV_STATIC_ASSERT(create_hob_at_0x34, KIV_OFFSET_OF(PROVIDER_PEI_SERVICES, CreateHob) == 0x34);

/* The GUID HOB a query leaves: the generic header, the name, the type. */
#define PROVIDER_HOB_TYPE_GUID_EXTENSION 0x0004u
typedef struct {
  UINT16 HobType;
  UINT16 HobLength;
  UINT32 Reserved;
  EFI_GUID Name;
  UINT32 AreaType;
} PROVIDER_QUERY_HOB;
KIV_STATIC_ASSERT(query_hob_is_28_bytes, sizeof(PROVIDER_QUERY_HOB) == 28);

static const EFI_GUID QueryHobName = PROVIDER_QUERY_HOB_GUID;

static const FLASH_AREA_ENTRY StoreArea = {
    0, 0, PROVIDER_STORE_BASE, PROVIDER_STORE_LENGTH, {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}}};

static VOID LogQuery(const EFI_PEI_SERVICES **PeiServices, UINT32 AreaType) {
  const PROVIDER_PEI_SERVICES *Services = (const PROVIDER_PEI_SERVICES *)*PeiServices;
  VOID *Hob = 0;
  if (Services->CreateHob(PeiServices, PROVIDER_HOB_TYPE_GUID_EXTENSION,
                          (UINT16)sizeof(PROVIDER_QUERY_HOB), &Hob) == EFI_SUCCESS &&
      Hob != 0) {
    PROVIDER_QUERY_HOB *Query = (PROVIDER_QUERY_HOB *)Hob;
    Query->Name = QueryHobName;
    Query->AreaType = AreaType;
  }
}

static EFI_STATUS EFIAPI QueryArea(const EFI_PEI_SERVICES **PeiServices,
                                   const FLASH_AREA_PPI *This, UINT32 AreaType, VOID *Reserved,
                                   UINT32 *NumEntries, const FLASH_AREA_ENTRY **Entries) {
  (VOID) This;
  (VOID) Reserved;
  LogQuery(PeiServices, AreaType);
  if (AreaType != PROVIDER_AREA_TYPE) {
    /* No area of this type: no entry, and no error, which the module would
       report as an assertion. */
    *NumEntries = 0;
    return EFI_SUCCESS;
  }
  *NumEntries = 1;
  *Entries = &StoreArea;
  return EFI_SUCCESS;
}

static const FLASH_AREA_PPI FlashAreaPpi = {QueryArea};
static const PROVIDER_PPI_DESCRIPTOR PpiList = {PROVIDER_PPI_FLAGS, &gFlashAreaPpiGuid,
                                                &FlashAreaPpi};

EFI_STATUS EFIAPI ProviderEntryPoint(const VOID *FileHandle, const EFI_PEI_SERVICES **PeiServices) {
  const PROVIDER_PEI_SERVICES *Services = (const PROVIDER_PEI_SERVICES *)*PeiServices;
  (VOID) FileHandle;
  return Services->InstallPpi(PeiServices, &PpiList);
}
