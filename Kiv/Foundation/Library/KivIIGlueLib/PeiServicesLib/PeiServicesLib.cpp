// The services-pointer holder and the PEI service wrappers.
#include <KivIIGlueLib.h>

extern "C" {

VOID EFIAPI SetServicesPointer(const EFI_PEI_SERVICES **PeiServices) {
  // movd zero-extends the 32-bit pointer into the 64-bit register.
  UINT32 Value = reinterpret_cast<UINT32>(PeiServices);
  __asm__ volatile("movd %0, %%mm7" : : "r"(Value));
}

const EFI_PEI_SERVICES **EFIAPI GetServicesPointer() {
  UINT32 Value;
  __asm__ volatile("movd %%mm7, %0" : "=r"(Value));
  return reinterpret_cast<const EFI_PEI_SERVICES **>(Value);
}

EFI_STATUS EFIAPI InitServicesHolder(EFI_PEI_FILE_HANDLE FileHandle,
                                     const EFI_PEI_SERVICES **PeiServices) {
  (VOID) FileHandle;
  SetServicesPointer(PeiServices);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SvcInstallPpi(const EFI_PEI_PPI_DESCRIPTOR *PpiList) {
  const EFI_PEI_SERVICES **PeiServices = GetServicesPointer();
  return (*PeiServices)->InstallPpi(PeiServices, PpiList);
}

EFI_STATUS EFIAPI SvcLocatePpi(const EFI_GUID *Guid, UINTN Instance,
                               EFI_PEI_PPI_DESCRIPTOR **Descriptor, VOID **Ppi) {
  const EFI_PEI_SERVICES **PeiServices = GetServicesPointer();
  return (*PeiServices)->LocatePpi(PeiServices, Guid, Instance, Descriptor, Ppi);
}

EFI_STATUS EFIAPI SvcGetBootMode(EFI_BOOT_MODE *BootMode) {
  const EFI_PEI_SERVICES **PeiServices = GetServicesPointer();
  return (*PeiServices)->GetBootMode(PeiServices, BootMode);
}

EFI_STATUS EFIAPI SvcGetHobList(VOID **HobList) {
  const EFI_PEI_SERVICES **PeiServices = GetServicesPointer();
  return (*PeiServices)->GetHobList(PeiServices, HobList);
}

EFI_STATUS EFIAPI SvcCreateHob(UINT16 Type, UINT16 Length, VOID **Hob) {
  const EFI_PEI_SERVICES **PeiServices = GetServicesPointer();
  return (*PeiServices)->CreateHob(PeiServices, Type, Length, Hob);
}

UINT32 EFIAPI QueryBootMode() {
  // A failing service leaves the initial value, which is no boot mode that
  // hides variables.
  EFI_BOOT_MODE BootMode = 0;
  SvcGetBootMode(&BootMode);
  return BootMode;
}

}  // extern "C"
