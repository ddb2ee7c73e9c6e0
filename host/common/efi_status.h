// EFI_STATUS values as the module and its platform pass them (32 bits on
// IA-32, an error when the top bit is set), and their names as every tool
// prints them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "result.h"

namespace kiv::efi {

inline constexpr uint32_t kErrorBit = 0x80000000;
inline constexpr uint32_t kSuccess = 0;
inline constexpr uint32_t kLoadError = kErrorBit | 1;
inline constexpr uint32_t kInvalidParameter = kErrorBit | 2;
inline constexpr uint32_t kUnsupported = kErrorBit | 3;
inline constexpr uint32_t kBadBufferSize = kErrorBit | 4;
inline constexpr uint32_t kBufferTooSmall = kErrorBit | 5;
inline constexpr uint32_t kNotReady = kErrorBit | 6;
inline constexpr uint32_t kDeviceError = kErrorBit | 7;
inline constexpr uint32_t kWriteProtected = kErrorBit | 8;
inline constexpr uint32_t kOutOfResources = kErrorBit | 9;
inline constexpr uint32_t kVolumeCorrupted = kErrorBit | 10;
inline constexpr uint32_t kVolumeFull = kErrorBit | 11;
inline constexpr uint32_t kNotFound = kErrorBit | 14;
inline constexpr uint32_t kAccessDenied = kErrorBit | 15;
inline constexpr uint32_t kSecurityViolation = kErrorBit | 26;
inline constexpr uint32_t kCrcError = kErrorBit | 27;

inline constexpr bool IsError(uint32_t status) { return (status & kErrorBit) != 0; }

// "EFI_SUCCESS", "EFI_NOT_FOUND", ...; "0x80000042" for a value without a name.
std::string StatusName(uint32_t status);

// A status as the user types it: a name that StatusName gives, or a number
// (decimal or 0x hex) up to 0xFFFFFFFF.
Result<uint32_t> ParseStatus(std::string_view text);

}  // namespace kiv::efi
