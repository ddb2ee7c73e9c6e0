// The map of the ROM's volumes, found where they lie: no base is fixed at
// build time but the platform's own volume's, the top one, which ends at
// 4 GiB and holds the reset vector.
//
// Below it, the flash is searched from FLASH_SEARCH_BOTTOM up, in steps of
// 8 bytes (a volume header's alignment), for volume headers. Every header
// found there must be sound, and no volume may begin inside another or run
// into the platform's own: a volume's range is searched too, so that one
// laid over the tail of another is caught. The volumes that hold firmware
// files (FFS2) are dispatched; the one NV-data volume, when there is one,
// holds the flash variable store.
#pragma once

#include "FirmwareVolume.h"

// 16 MiB below 4 GiB: the most flash this platform maps.
inline constexpr UINT32 FLASH_SEARCH_BOTTOM = 0xFF000000u;
inline constexpr UINTN FLASH_VOLUMES_MAX = 16;

typedef struct {
  UINT32 Count;
  // In address order; the platform's own volume is the last.
  FIRMWARE_VOLUME Volumes[FLASH_VOLUMES_MAX];
  BOOLEAN HoldsFiles[FLASH_VOLUMES_MAX];
  // The NV-data volume, or null when the ROM has none.
  const FIRMWARE_VOLUME *NvData;
} FLASH_MAP;

// Finds and checks every volume, with the files of each FFS2 volume, and
// prints the map. On a fault, says what is wrong in one line and answers
// false: a damaged volume header or file, volumes that overlap, a file
// system neither FFS2 nor NV data, a second NV-data volume, or no volume
// besides the platform's own.
bool FindVolumes(UINT32 PlatformVolumeBase, FLASH_MAP *Map);
