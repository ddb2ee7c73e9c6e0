// The PEI services table and the PPI database behind it.
#pragma once

#include <KivPeiServices.h>

inline constexpr UINTN PPI_DATABASE_CAPACITY = 32;

// Installed descriptors, in installation order. They stay where their
// installers keep them (in their images, for PEIMs running from flash).
typedef struct {
  UINT32 Count;
  const EFI_PEI_PPI_DESCRIPTOR *Entries[PPI_DATABASE_CAPACITY];
} PPI_DATABASE;

// The table every PEIM is given (through PLATFORM_STATE::PeiServices).
extern const EFI_PEI_SERVICES gPeiServices;

// Installs a descriptor list, ended by the one with TERMINATE_LIST: all of
// it, or, on an error, none of it.
//   EFI_INVALID_PARAMETER  PpiList null, or a descriptor without the PPI flag
//   EFI_OUT_OF_RESOURCES   the database has no room for the whole list
EFI_STATUS InstallPpiList(const EFI_PEI_PPI_DESCRIPTOR *PpiList);

// Whether a PPI with this GUID is installed.
bool PpiInstalled(const EFI_GUID *Guid);
