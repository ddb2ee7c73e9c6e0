#include "efi.h"

#include <cstdio>

namespace peisim::efi {

std::string StatusName(uint32_t status) {
  switch (status) {
    case kSuccess:
      return "EFI_SUCCESS";
    case kLoadError:
      return "EFI_LOAD_ERROR";
    case kInvalidParameter:
      return "EFI_INVALID_PARAMETER";
    case kUnsupported:
      return "EFI_UNSUPPORTED";
    case kBadBufferSize:
      return "EFI_BAD_BUFFER_SIZE";
    case kBufferTooSmall:
      return "EFI_BUFFER_TOO_SMALL";
    case kNotReady:
      return "EFI_NOT_READY";
    case kDeviceError:
      return "EFI_DEVICE_ERROR";
    case kWriteProtected:
      return "EFI_WRITE_PROTECTED";
    case kOutOfResources:
      return "EFI_OUT_OF_RESOURCES";
    case kVolumeCorrupted:
      return "EFI_VOLUME_CORRUPTED";
    case kVolumeFull:
      return "EFI_VOLUME_FULL";
    case kNotFound:
      return "EFI_NOT_FOUND";
    case kAccessDenied:
      return "EFI_ACCESS_DENIED";
    case kSecurityViolation:
      return "EFI_SECURITY_VIOLATION";
    case kCrcError:
      return "EFI_CRC_ERROR";
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", status);
  return buf;
}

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
  static_assert(sizeof kNames / sizeof *kNames ==
                (services_table::kLastSlot - services_table::kHeaderBytes) / 4 + 1);
  if (offset < services_table::kHeaderBytes || offset > services_table::kLastSlot ||
      offset % 4 != 0)
    return "";
  return kNames[(offset - services_table::kHeaderBytes) / 4];
}

}  // namespace peisim::efi
