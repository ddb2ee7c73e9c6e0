#include "DebugConsole.h"

#include "IoPort.h"

namespace {

void PutChar(char Character) { IoWrite8(DEBUG_CONSOLE_PORT, static_cast<UINT8>(Character)); }

void PutString(const char *Text) {
  while (*Text != '\0') {
    PutChar(*Text++);
  }
}

void PutNumber(UINT32 Value, UINT32 Base, UINT32 Width, bool Upper) {
  const char *Digits = Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // Ten places suffice for the largest UINT32, 4294967295, in decimal; hex needs eight.
  char Text[10];
  UINT32 Length = 0;
  // Digits come out lowest first and are printed in reverse. The do loop gives 0 its one digit. In
  // hex, 0x2f with Width 4 stores f, 2, then prints 00 and 2f.
  do {
    Text[Length++] = Digits[Value % Base];
    Value /= Base;
  } while (Value != 0);
  while (Width > Length) {
    PutChar('0');
    Width--;
  }
  while (Length > 0) {
    PutChar(Text[--Length]);
  }
}

void PutGuid(const EFI_GUID *Guid) {
  PutNumber(Guid->Data1, 16, 8, true);
  PutChar('-');
  PutNumber(Guid->Data2, 16, 4, true);
  PutChar('-');
  PutNumber(Guid->Data3, 16, 4, true);
  PutChar('-');
  for (UINTN Index = 0; Index < 8; Index++) {
    // The first two bytes of Data4 form the fourth group, the other six the last.
    if (Index == 2) {
      PutChar('-');
    }
    PutNumber(Guid->Data4[Index], 16, 2, true);
  }
}

void PutWideString(const CHAR16 *Text) {
  for (; *Text != 0; Text++) {
    PutChar(*Text < 0x80 ? static_cast<char>(*Text) : '?');
  }
}

}  // namespace

const char *StatusName(EFI_STATUS Status) {
  switch (Status) {
#define STATUS_NAME(Name) \
  case Name:              \
    return #Name;
    KIV_EFI_STATUS_CODES(STATUS_NAME)
#undef STATUS_NAME
    default: return nullptr;
  }
}

void ConsolePrint(const char *Format, ...) {
  __builtin_va_list Arguments;
  __builtin_va_start(Arguments, Format);
  for (const char *At = Format; *At != '\0'; At++) {
    if (*At != '%') {
      PutChar(*At);
      continue;
    }
    At++;
    UINT32 Width = 0;
    // Only a leading 0 starts a width: %8x prints ? and then a plain x.
    if (*At == '0') {
      for (At++; *At >= '0' && *At <= '9'; At++) {
        Width = Width * 10 + static_cast<UINT32>(*At - '0');
      }
    }
    switch (*At) {
      case 's': PutString(__builtin_va_arg(Arguments, const char *)); break;
      case 'c': PutChar(static_cast<char>(__builtin_va_arg(Arguments, int))); break;
      case 'u': PutNumber(__builtin_va_arg(Arguments, UINT32), 10, Width, false); break;
      case 'x': PutNumber(__builtin_va_arg(Arguments, UINT32), 16, Width, false); break;
      case 'X': PutNumber(__builtin_va_arg(Arguments, UINT32), 16, Width, true); break;
      case 'g': PutGuid(__builtin_va_arg(Arguments, const EFI_GUID *)); break;
      case 'w': PutWideString(__builtin_va_arg(Arguments, const CHAR16 *)); break;
      case 'r': {
        EFI_STATUS Status = __builtin_va_arg(Arguments, EFI_STATUS);
        const char *Name = StatusName(Status);
        if (Name != nullptr) {
          PutString(Name);
        } else {
          PutString("status 0x");
          PutNumber(Status, 16, 8, false);
        }
        break;
      }
      case '%': PutChar('%'); break;
      default: PutChar('?'); break;
    }
    // A format ending in a lone % has just printed ?; stopping here keeps the loop's At++ from
    // stepping past the NUL.
    if (*At == '\0') {
      break;
    }
  }
  __builtin_va_end(Arguments);
}
