// The PEIM dispatcher. It walks the boot volume in file order and runs each
// PEIM whose dependency expression holds; after each PEIM it walks again
// from the start, since the PPIs it installed may let earlier files run;
// it stops when a walk runs nothing.
//
// PEIMs run in place: a PEIM's TE image must have been linked for the
// address where it lies, and one that was not is refused.
#pragma once

#include "FirmwareVolume.h"

inline constexpr UINTN DISPATCH_FILES_MAX = 64;

// Answers whether every PEIM of the volume ran and returned EFI_SUCCESS.
bool DispatchPeims(const FIRMWARE_VOLUME *Volume);
