// The guest's address space as every host tool sees it: 32-bit addresses,
// so it ends at 4 GiB, where the flash the module runs from ends too.
#pragma once

#include <cstdint>

namespace kiv {

inline constexpr uint64_t kAddressSpaceEnd = uint64_t(1) << 32;

// All the flash this platform maps, just below 4 GiB: no flash image, volume
// or store image a tool reads or makes is larger.
inline constexpr uint64_t kMaxFlashBytes = uint64_t(16) << 20;
inline constexpr const char* kMaxFlashReason = "all the flash this platform maps";

}  // namespace kiv
