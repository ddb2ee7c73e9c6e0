// The run-time choices of a boot, read from fw_cfg files that QEMU is given
// with -fw_cfg name=opt/kiv/NAME,string=VALUE (a trailing newline, as a
// file=PATH may carry, is ignored):
//
//   opt/kiv/boot-mode    the boot mode the PHIT HOB carries: decimal or 0x hex (default 0)
//   opt/kiv/flash-query  "ok" (default) or "fail": every flash-area query fails
//
// So that a mistyped choice cannot pass unnoticed, any other opt/kiv/ name
// is refused, as is a value outside these forms.
#pragma once

#include <KivPeiServices.h>

typedef struct {
  EFI_BOOT_MODE BootMode;
  BOOLEAN FlashQueryFails;
} BOOT_CHOICES;

// Fills Choices; on a refused choice says why on the console and answers false.
bool ReadBootChoices(BOOT_CHOICES *Choices);
