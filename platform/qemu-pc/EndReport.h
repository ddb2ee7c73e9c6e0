// The end of a boot: the report of what the PEIMs left, and the exit
// through QEMU's isa-debug-exit device (port 0xF4), which ends QEMU with
// exit code (value << 1) | 1.
#pragma once

#include <KivPeiTypes.h>

inline constexpr UINT16 DEBUG_EXIT_PORT = 0xF4;
inline constexpr UINT8 DEBUG_EXIT_SUCCESS = 0x10;  // QEMU exits with 33
inline constexpr UINT8 DEBUG_EXIT_FAILURE = 0x11;  // QEMU exits with 35

// Prints the HOB variable store's bytes and the assertion reports seen.
void PrintEndReport();

// Ends the boot with a verdict; without the exit device, halts for good.
[[noreturn]] void EndBoot(bool Success);

// Ends the boot at once with failure, after naming what ended it.
[[noreturn]] void AbortBoot(const char *Reason);
