#include "BootChoices.h"

#include "Compare.h"
#include "DebugConsole.h"
#include "FwCfg.h"

namespace {

constexpr UINT32 CHOICES_MAX = 8;
constexpr UINT32 VALUE_MAX = 32;

// Decimal, or hex after 0x; at most 32 bits.
bool ParseNumber(const CHAR8 *Text, UINT32 *Value) {
  UINT32 Base = 10;
  if (Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X')) {
    Base = 16;
    Text += 2;
  }
  // Refuses an empty text and a bare 0x, which would otherwise pass as 0.
  if (*Text == '\0') {
    return false;
  }
  UINT64 Result = 0;
  for (; *Text != '\0'; Text++) {
    UINT32 Digit;
    if (*Text >= '0' && *Text <= '9') {
      Digit = static_cast<UINT32>(*Text - '0');
    } else if (Base == 16 && *Text >= 'a' && *Text <= 'f') {
      Digit = static_cast<UINT32>(*Text - 'a' + 10);
    } else if (Base == 16 && *Text >= 'A' && *Text <= 'F') {
      Digit = static_cast<UINT32>(*Text - 'A' + 10);
    } else {
      return false;
    }
    Result = Result * Base + Digit;
    // Testing after each digit keeps Result small enough that the next multiplication cannot
    // overflow 64 bits: 4294967295 passes, 4294967296 is refused.
    if (Result > 0xFFFFFFFFu) {
      return false;
    }
  }
  *Value = static_cast<UINT32>(Result);
  return true;
}

bool Apply(const CHAR8 *Name, const CHAR8 *Value, BOOT_CHOICES *Choices) {
  if (TextEqual(Name, "opt/kiv/boot-mode")) {
    if (ParseNumber(Value, &Choices->BootMode)) {
      return true;
    }
  } else if (TextEqual(Name, "opt/kiv/flash-query")) {
    if (TextEqual(Value, "ok") || TextEqual(Value, "fail")) {
      Choices->FlashQueryFails = TextEqual(Value, "fail");
      return true;
    }
  } else {
    ConsolePrint("# fw_cfg: %s is not a choice of this platform\n", Name);
    return false;
  }
  ConsolePrint("# fw_cfg: %s: the value \"%s\" is refused\n", Name, Value);
  return false;
}

}  // namespace

bool ReadBootChoices(BOOT_CHOICES *Choices) {
  Choices->BootMode = BOOT_WITH_FULL_CONFIGURATION;
  Choices->FlashQueryFails = FALSE;
  if (!FwCfgPresent()) {
    ConsolePrint("# fw_cfg: no device, the default choices hold\n");
    return true;
  }
  FW_CFG_FILE Files[CHOICES_MAX];
  const UINT32 Count = FwCfgListFiles("opt/kiv/", Files, CHOICES_MAX);
  // Must come before the loop, which indexes Files by Count.
  if (Count > CHOICES_MAX) {
    ConsolePrint("# fw_cfg: %u opt/kiv/ files, more than the %u this platform reads\n", Count,
                 CHOICES_MAX);
    return false;
  }
  for (UINT32 Index = 0; Index < Count; Index++) {
    if (Files[Index].Size > VALUE_MAX) {
      ConsolePrint("# fw_cfg: %s: the value is longer than %u bytes\n", Files[Index].Name,
                   VALUE_MAX);
      return false;
    }
    // One byte more than the longest value, for the NUL written below.
    CHAR8 Value[VALUE_MAX + 1];
    UINT32 Length = FwCfgReadFile(&Files[Index], Value, VALUE_MAX);
    if (Length > 0 && Value[Length - 1] == '\n') {
      Length--;
    }
    Value[Length] = '\0';
    if (!Apply(Files[Index].Name, Value, Choices)) {
      return false;
    }
  }
  return true;
}
