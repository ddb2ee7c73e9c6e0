// EFI_STATUS values as the module and its platform pass them (32 bits on
// IA-32, an error when the top bit is set), and their names as every tool
// prints them. The numbers and the names are include/KivPeiTypes.h's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "KivPeiTypes.h"
#include "result.h"

namespace kiv::efi {

// The statuses host code names, under the header's numbers.
inline constexpr uint32_t kSuccess = EFI_SUCCESS;
inline constexpr uint32_t kInvalidParameter = EFI_INVALID_PARAMETER;
inline constexpr uint32_t kUnsupported = EFI_UNSUPPORTED;
inline constexpr uint32_t kBufferTooSmall = EFI_BUFFER_TOO_SMALL;
inline constexpr uint32_t kDeviceError = EFI_DEVICE_ERROR;
inline constexpr uint32_t kOutOfResources = EFI_OUT_OF_RESOURCES;
inline constexpr uint32_t kNotFound = EFI_NOT_FOUND;
inline constexpr uint32_t kAccessDenied = EFI_ACCESS_DENIED;

inline constexpr bool IsError(uint32_t status) { return EFI_ERROR(status); }

// "EFI_SUCCESS", "EFI_NOT_FOUND", ...: every status of the header's list;
// "0x80000042" for a value without a name.
std::string StatusName(uint32_t status);

// A status as the user types it: a name that StatusName gives, or a number
// (decimal or 0x hex) up to 0xFFFFFFFF.
Result<uint32_t> ParseStatus(std::string_view text);

}  // namespace kiv::efi
