// The HOB list: the PHIT HOB first, then every HOB created, then the end
// HOB, in RAM between PLATFORM_HOB_MEMORY_BOTTOM and _TOP.
#pragma once

#include <KivPeiServices.h>
#include <KivPiFormats.h>

// Makes the list: the PHIT HOB, carrying the boot mode, and the end HOB.
void InitHobList(EFI_BOOT_MODE BootMode);

// Appends a HOB of Length bytes, rounded up to a multiple of 8; the HOB's
// header carries the rounded length, the rest is left as it was.
//   EFI_INVALID_PARAMETER  Hob null, or Length below a HOB header's 8 bytes
//                          or too big to round within 16 bits
//   EFI_OUT_OF_RESOURCES   no room left in the HOB memory
EFI_STATUS CreateHob(UINT16 Type, UINT16 Length, VOID **Hob);

// The first GUID HOB named Name, or null.
const EFI_HOB_GUID_TYPE *FindGuidHob(const EFI_GUID *Name);
