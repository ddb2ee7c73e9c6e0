// The services-pointer holder and the PEI service wrappers. They are inline:
// each is a register move or one call through the services table, and a
// wrapper frame between the module and the Foundation would only cost stack
// at the deepest point of every lookup.
#pragma once

#include <KivTypes.h>
#include <PeiFoundation.h>

// Services-pointer holder: MM7, zero-extended. The platform leaves MM7 alone
// for the whole PEI phase, so the module keeps no copy in memory.
__attribute__((always_inline)) inline VOID SetServicesPointer(const EFI_PEI_SERVICES **PeiServices) {
  // movd zero-extends the 32-bit pointer into the 64-bit register.
  UINT32 Value = reinterpret_cast<UINT32>(PeiServices);
  __asm__ volatile("movd %0, %%mm7" : : "r"(Value));
}

__attribute__((always_inline)) inline const EFI_PEI_SERVICES **GetServicesPointer() {
  UINT32 Value;
  __asm__ volatile("movd %%mm7, %0" : "=r"(Value));
  return reinterpret_cast<const EFI_PEI_SERVICES **>(Value);
}

// PEI services, called through the holder; each returns the service's status
// unchanged.
__attribute__((always_inline)) inline EFI_STATUS SvcInstallPpi(const EFI_PEI_PPI_DESCRIPTOR *PpiList) {
  const EFI_PEI_SERVICES **PeiServices = GetServicesPointer();
  return (*PeiServices)->InstallPpi(PeiServices, PpiList);
}

__attribute__((always_inline)) inline EFI_STATUS SvcLocatePpi(const EFI_GUID *Guid, UINTN Instance,
                               EFI_PEI_PPI_DESCRIPTOR **Descriptor, VOID **Ppi) {
  const EFI_PEI_SERVICES **PeiServices = GetServicesPointer();
  return (*PeiServices)->LocatePpi(PeiServices, Guid, Instance, Descriptor, Ppi);
}

__attribute__((always_inline)) inline EFI_STATUS SvcGetBootMode(EFI_BOOT_MODE *BootMode) {
  const EFI_PEI_SERVICES **PeiServices = GetServicesPointer();
  return (*PeiServices)->GetBootMode(PeiServices, BootMode);
}

__attribute__((always_inline)) inline EFI_STATUS SvcGetHobList(VOID **HobList) {
  const EFI_PEI_SERVICES **PeiServices = GetServicesPointer();
  return (*PeiServices)->GetHobList(PeiServices, HobList);
}

__attribute__((always_inline)) inline EFI_STATUS SvcCreateHob(UINT16 Type, UINT16 Length, VOID **Hob) {
  const EFI_PEI_SERVICES **PeiServices = GetServicesPointer();
  return (*PeiServices)->CreateHob(PeiServices, Type, Length, Hob);
}
