// The debug console: QEMU's debug console device at port 0x402, one byte
// per write. Everything the platform says goes through ConsolePrint.
#pragma once

#include <KivPeiTypes.h>

inline constexpr UINT16 DEBUG_CONSOLE_PORT = 0x402;

// Prints Format with these directives:
//   %s  a NUL-terminated ASCII string      %c  a character
//   %u  a decimal UINT32                   %x  %X  a UINT32 in hex (lower, upper case)
//   %g  an EFI_GUID *, as XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX
//   %r  an EFI_STATUS by name              %w  a CHAR16 string (ASCII characters only)
// A width with a leading 0 pads numbers: %08x.
void ConsolePrint(const char *Format, ...);

// The name of a status ("EFI_NOT_FOUND"), or null for one without a name.
const char *StatusName(EFI_STATUS Status);
