// The library constructor and the boot-mode query.
#include <KivIIGlueLib.h>

extern "C" {

EFI_STATUS EFIAPI InitServicesHolder(EFI_PEI_FILE_HANDLE FileHandle,
                                     const EFI_PEI_SERVICES **PeiServices) {
  (VOID) FileHandle;
  SetServicesPointer(PeiServices);
  return EFI_SUCCESS;
}

UINT32 EFIAPI QueryBootMode() {
  // A failing service leaves the initial value, which is no boot mode that
  // hides variables.
  EFI_BOOT_MODE BootMode = 0;
  SvcGetBootMode(&BootMode);
  return BootMode;
}

}  // extern "C"
