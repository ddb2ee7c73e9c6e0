// Memory helpers.
#include <KivIIGlueLib.h>

extern "C" {

// Out of line: the one loop serves every copy the module makes. Tests reach
// it by its symbol, with the register arguments the link gives it.
__attribute__((noinline)) VOID EFIAPI CopyMemory(VOID *Dest, const VOID *Src, UINTN Length) {
  UINT8 *D = static_cast<UINT8 *>(Dest);
  const UINT8 *S = static_cast<const UINT8 *>(Src);
  // The direction keeps an overlapping copy correct: forward when the source
  // lies above, backward from the last byte when it lies below.
  if (S > D) {
    for (UINTN Index = 0; Index < Length; Index++) {
      D[Index] = S[Index];
    }
  } else if (S < D) {
    while (Length-- > 0) {
      D[Length] = S[Length];
    }
  }
}

VOID *EFIAPI FillMemory(VOID *Buffer, UINTN Length, UINT8 Value) {
  UINT8 *B = static_cast<UINT8 *>(Buffer);
  for (UINTN Index = 0; Index < Length; Index++) {
    B[Index] = Value;
  }
  return Buffer;
}

}  // extern "C"
