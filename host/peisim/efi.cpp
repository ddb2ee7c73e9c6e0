/*
 * Maps a byte offset in the PEI services table to the name of the service whose pointer sits
 * there, or to an empty string when no slot starts at that offset.
 */
#include "efi.h"

namespace peisim::efi {

const char* ServiceSlotName(uint32_t offset) {
  // The slots of a PEI services table after its header, in table order.
  static constexpr const char* kNames[] = {
      "InstallPpi",
      "ReInstallPpi",
      "LocatePpi",
      "NotifyPpi",
      "GetBootMode",
      "SetBootMode",
      "GetHobList",
      "CreateHob",
      "FfsFindNextVolume",
      "FfsFindNextFile",
      "FfsFindSectionData",
      "InstallPeiMemory",
      "AllocatePages",
      "AllocatePool",
      "CopyMem",
      "SetMem",
      "ReportStatusCode",
      "ResetSystem",
      "CpuIo",
      "PciCfg",
      "FfsFindFileByName",
      "FfsGetFileInfo",
      "FfsGetVolumeInfo",
      "RegisterForShadow",
      "FindSectionData3",
      "FfsGetFileInfo2",
      "ResetSystem2",
  };
  // Ties the list to the layout: (0x80 - 24) / 4 + 1 = 27 names. A missing or extra name stops the
  // build.
  static_assert(sizeof kNames / sizeof *kNames ==
                (services_table::kLastSlot - services_table::kHeaderBytes) / 4 + 1);
  if (offset < services_table::kHeaderBytes || offset > services_table::kLastSlot ||
      offset % 4 != 0)
    return "";
  // Offset 0x20 gives (32 - 24) / 4 = 2, "LocatePpi".
  return kNames[(offset - services_table::kHeaderBytes) / 4];
}

}  // namespace peisim::efi
