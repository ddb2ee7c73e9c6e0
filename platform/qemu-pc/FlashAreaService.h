// The flash-area service (KivFlashAreaPpi.h): answers the variable store's
// area, inside the NV-data volume, for FLASH_AREA_TYPE_PRIMARY, and no area
// for any other type. With the run-time choice of a failing query, every
// query fails.
#pragma once

#include <KivFlashAreaPpi.h>

// Records the area (Base, Length) and installs the service's PPI.
EFI_STATUS InstallFlashAreaService(UINT32 Base, UINT32 Length, const EFI_GUID *FileSystem);
