// The flash-area service (KivFlashAreaPpi.h): answers the variable store's
// area, the NV-data volume's body, for FLASH_AREA_TYPE_PRIMARY, and no area
// (EFI_SUCCESS, no entries) for any other type, or for every type when the
// ROM has no NV-data volume. With the run-time choice of a failing query,
// every query fails.
#pragma once

#include <KivFlashAreaPpi.h>

#include "FirmwareVolume.h"

// Records the area of NvData (null: none) and installs the service's PPI.
EFI_STATUS InstallFlashAreaService(const FIRMWARE_VOLUME *NvData);
