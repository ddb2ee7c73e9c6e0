// Memory and GUID helpers.
#include <KivIIGlueLib.h>

extern "C" {

VOID EFIAPI CopyBytes(VOID *Dest, const VOID *Src, UINTN Length) {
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

VOID EFIAPI CopyMemory(VOID *Dest, const VOID *Src, UINTN Length) {
  if (Dest == Src || Length == 0) {
    return;
  }
  CopyBytes(Dest, Src, Length);
}

VOID *EFIAPI FillMemory(VOID *Buffer, UINTN Length, UINT8 Value) {
  UINT8 *B = static_cast<UINT8 *>(Buffer);
  for (UINTN Index = 0; Index < Length; Index++) {
    B[Index] = Value;
  }
  return Buffer;
}

UINT64 EFIAPI LoadU64(const VOID *Address) {
  const UINT8 *A = static_cast<const UINT8 *>(Address);
  return static_cast<UINT64>(ReadU32(A)) | static_cast<UINT64>(ReadU32(A + 4)) << 32;
}

VOID EFIAPI StoreU64(VOID *Address, UINT64 Value) {
  UINT8 *A = static_cast<UINT8 *>(Address);
  WriteU32(A, static_cast<UINT32>(Value));
  WriteU32(A + 4, static_cast<UINT32>(Value >> 32));
}

EFI_GUID *EFIAPI CopyGuidValue(EFI_GUID *Dest, const EFI_GUID *Src) {
  UINT8 *D = reinterpret_cast<UINT8 *>(Dest);
  const UINT8 *S = reinterpret_cast<const UINT8 *>(Src);
  StoreU64(D, LoadU64(S));
  StoreU64(D + 8, LoadU64(S + 8));
  return Dest;
}

BOOLEAN EFIAPI GuidEqual(const EFI_GUID *A, const EFI_GUID *B) {
  const UINT8 *PA = reinterpret_cast<const UINT8 *>(A);
  const UINT8 *PB = reinterpret_cast<const UINT8 *>(B);
  return LoadU64(PA) == LoadU64(PB) && LoadU64(PA + 8) == LoadU64(PB + 8);
}

}  // extern "C"
