/*
 * Runs the expression on a small stack of booleans, in one pass from the first opcode to END. PUSH
 * asks the Installed callback at that moment, so the same expression can give another answer once
 * more PPIs are installed. Every structural error leaves through Malformed, which sets Fault; the
 * other results leave it untouched.
 */
#include "Depex.h"

namespace {

DEPEX_RESULT Malformed(const char **Fault, const char *What) {
  *Fault = What;
  return DepexMalformed;
}

}  // namespace

DEPEX_RESULT EvaluateDepex(const UINT8 *Expression, UINT32 Length, DEPEX_PPI_INSTALLED Installed,
                           const char **Fault) {
  bool Stack[DEPEX_STACK_DEPTH];
  UINTN Depth = 0;
  for (UINT32 Offset = 0; Offset < Length;) {
    const UINT8 Opcode = Expression[Offset++];
    switch (Opcode) {
      case EFI_DEP_PUSH:
      case EFI_DEP_TRUE:
      case EFI_DEP_FALSE: {
        if (Depth == DEPEX_STACK_DEPTH) {
          return Malformed(Fault, "more values than the stack holds");
        }
        bool Value = Opcode == EFI_DEP_TRUE;
        if (Opcode == EFI_DEP_PUSH) {
          // Offset is at most Length here, so the subtraction cannot wrap.
          if (Length - Offset < sizeof(EFI_GUID)) {
            return Malformed(Fault, "PUSH without a whole GUID");
          }
          // Copied bytewise because the GUID follows a one-byte opcode and may be unaligned.
          EFI_GUID Guid;
          for (UINTN Index = 0; Index < sizeof Guid; Index++) {
            reinterpret_cast<UINT8 *>(&Guid)[Index] = Expression[Offset + Index];
          }
          Offset += sizeof Guid;
          Value = Installed(&Guid);
        }
        Stack[Depth++] = Value;
        break;
      }
      case EFI_DEP_AND:
      case EFI_DEP_OR:
        if (Depth < 2) {
          return Malformed(Fault, "AND or OR with fewer than two values");
        }
        // Pops the upper value and leaves the result in the lower one's place: with true and false
        // stacked, AND goes from depth 2 to depth 1, holding false.
        Depth--;
        Stack[Depth - 1] = Opcode == EFI_DEP_AND ? (Stack[Depth - 1] && Stack[Depth])
                                                 : (Stack[Depth - 1] || Stack[Depth]);
        break;
      case EFI_DEP_NOT:
        if (Depth < 1) {
          return Malformed(Fault, "NOT without a value");
        }
        Stack[Depth - 1] = !Stack[Depth - 1];
        break;
      case EFI_DEP_END:
        // Bytes after this END are not looked at.
        if (Depth != 1) {
          return Malformed(Fault, "END with other than one value");
        }
        return Stack[0] ? DepexTrue : DepexFalse;
      case EFI_DEP_BEFORE:
      case EFI_DEP_AFTER:
      case EFI_DEP_SOR:
        return Malformed(Fault, "BEFORE, AFTER or SOR, which PEIMs cannot use");
      default:
        return Malformed(Fault, "an unknown opcode");
    }
  }
  return Malformed(Fault, "no END");
}
