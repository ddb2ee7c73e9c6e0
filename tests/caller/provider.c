/*
 * A platform's flash-area provider, built from KivFlashAreaPpi.h and the
 * PEI headers (KivPeiServices.h, KivPiFormats.h) alone. At its dispatch it
 * installs the flash-area PPI; QueryArea answers one area, the flash store
 * at PROVIDER_STORE_BASE, for the area type
 * PROVIDER_AREA_TYPE (a build setting: FLASH_AREA_TYPE_PRIMARY or
 * FLASH_AREA_TYPE_FALLBACK), and no area, with EFI_SUCCESS, for any other.
 *
 * For its test, each query also leaves a GUID HOB holding the area type
 * asked (provider_layout.h): the PEIM runs from flash, so the HOB list is
 * the only memory it can tell anything through. It calls nothing of the
 * variable module: the module calls it.
 */
#define KIV_FLASH_AREA_PPI_DEFINE_GUIDS
#include <KivFlashAreaPpi.h>
#include <KivPeiServices.h>

#include "provider_layout.h"

#ifndef PROVIDER_AREA_TYPE
#error "PROVIDER_AREA_TYPE: the area type the store is answered for"
#endif

static const EFI_GUID QueryHobName = PROVIDER_QUERY_HOB_GUID;

static const FLASH_AREA_ENTRY StoreArea = {
    0, 0, PROVIDER_STORE_BASE, PROVIDER_STORE_LENGTH, {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}}};

static VOID LogQuery(const EFI_PEI_SERVICES **PeiServices, UINT32 AreaType) {
  VOID *Hob = NULL;
  if ((*PeiServices)->CreateHob(PeiServices, EFI_HOB_TYPE_GUID_EXTENSION,
                                (UINT16)sizeof(PROVIDER_QUERY_HOB), &Hob) == EFI_SUCCESS &&
      Hob != NULL) {
    PROVIDER_QUERY_HOB *Query = (PROVIDER_QUERY_HOB *)Hob;
    Query->Header.Name = QueryHobName;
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
static const EFI_PEI_PPI_DESCRIPTOR PpiList = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gFlashAreaPpiGuid,
    &FlashAreaPpi};

EFI_STATUS EFIAPI ProviderEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                     const EFI_PEI_SERVICES **PeiServices) {
  (VOID) FileHandle;
  return (*PeiServices)->InstallPpi(PeiServices, &PpiList);
}
