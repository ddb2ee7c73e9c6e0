// The PEIM dispatcher. It walks the volumes that hold firmware files, in
// address order, and each in file order, and runs each PEIM whose
// dependency expression holds; after each PEIM it walks again from the
// start, since the PPIs it installed may let earlier files run; it stops
// when a walk runs nothing.
//
// PEIMs run in place: a PEIM's TE image must have been linked for the
// address where it lies, and one that was not is refused.
#pragma once

#include "FlashMap.h"

inline constexpr UINTN DISPATCH_FILES_MAX = 64;

// Answers whether every PEIM of the map's volumes ran and returned
// EFI_SUCCESS.
bool DispatchPeims(const FLASH_MAP *Map);
