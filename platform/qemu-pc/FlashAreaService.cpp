#define KIV_FLASH_AREA_PPI_DEFINE_GUIDS
#include "FlashAreaService.h"

#include "PeiServices.h"
#include "Platform.h"

namespace {

//   EFI_SUCCESS            one entry, the variable store's area, for its
//                          type; no entries for any other type, and for
//                          every type when there is no store
//   EFI_DEVICE_ERROR       the query fails, by the run-time choice (0 entries)
//   EFI_INVALID_PARAMETER  NumEntries or Entries null
EFI_STATUS EFIAPI QueryArea(const EFI_PEI_SERVICES **, const FLASH_AREA_PPI *, UINT32 AreaType,
                            VOID *, UINT32 *NumEntries, const FLASH_AREA_ENTRY **Entries) {
  if (NumEntries == nullptr || Entries == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *NumEntries = 0;
  *Entries = nullptr;
  const PLATFORM_STATE *State = Platform();
  if (State->FlashQueryFails) {
    return EFI_DEVICE_ERROR;
  }
  // A type without an area is no error: the module would report one.
  if (AreaType != FLASH_AREA_TYPE_PRIMARY || State->VariableArea.Length == 0) {
    return EFI_SUCCESS;
  }
  *NumEntries = 1;
  *Entries = &State->VariableArea;
  return EFI_SUCCESS;
}

constexpr FLASH_AREA_PPI FLASH_AREA_SERVICE = {QueryArea};

constexpr EFI_PEI_PPI_DESCRIPTOR FLASH_AREA_DESCRIPTOR = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gFlashAreaPpiGuid,
    &FLASH_AREA_SERVICE};

}  // namespace

EFI_STATUS InstallFlashAreaService(const FIRMWARE_VOLUME *NvData) {
  // The variable store area is the volume's body, the store at its start;
  // without a volume the entry stays cleared, of no length.
  if (NvData != nullptr) {
    FLASH_AREA_ENTRY *Area = &Platform()->VariableArea;
    Area->Attributes = 0;
    Area->Reserved = 0;
    Area->Base = NvData->Base + NvData->FilesOffset;
    Area->Length = NvData->Length - NvData->FilesOffset;
    Area->FileSystem = NvData->FileSystem;
  }
  return InstallPpiList(&FLASH_AREA_DESCRIPTOR);
}
