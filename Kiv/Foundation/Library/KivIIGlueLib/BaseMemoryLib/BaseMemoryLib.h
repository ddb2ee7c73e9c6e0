// The memory helpers: copies and fills, and the unaligned loads and stores
// and the GUID compare built on them. Those are inline: each is a few moves,
// and the HOB search calls GuidEqual at the deepest point of a lookup, where
// a frame more would cost stack.
#pragma once

#include <KivTypes.h>

extern "C" {
// A copy that stays correct when the ranges overlap.
VOID EFIAPI CopyMemory(VOID *Dest, const VOID *Src, UINTN Length);
VOID *EFIAPI FillMemory(VOID *Buffer, UINTN Length, UINT8 Value);
}

// Unaligned 16- and 32-bit accesses: records in a store carry no alignment.
typedef struct __attribute__((packed)) {
  UINT16 Value;
} UNALIGNED_UINT16;
typedef struct __attribute__((packed)) {
  UINT32 Value;
} UNALIGNED_UINT32;

__attribute__((always_inline)) inline UINT16 ReadU16(const VOID *Address) {
  return static_cast<const UNALIGNED_UINT16 *>(Address)->Value;
}
__attribute__((always_inline)) inline UINT32 ReadU32(const VOID *Address) {
  return static_cast<const UNALIGNED_UINT32 *>(Address)->Value;
}
__attribute__((always_inline)) inline VOID WriteU32(VOID *Address, UINT32 Value) {
  static_cast<UNALIGNED_UINT32 *>(Address)->Value = Value;
}

// A 64-bit value as two 32-bit halves, the low half at the lower address.
__attribute__((always_inline)) inline UINT64 LoadU64(const VOID *Address) {
  const UINT8 *A = static_cast<const UINT8 *>(Address);
  return static_cast<UINT64>(ReadU32(A)) | static_cast<UINT64>(ReadU32(A + 4)) << 32;
}

__attribute__((always_inline)) inline BOOLEAN GuidEqual(const EFI_GUID *A, const EFI_GUID *B) {
  const UINT8 *PA = reinterpret_cast<const UINT8 *>(A);
  const UINT8 *PB = reinterpret_cast<const UINT8 *>(B);
  return LoadU64(PA) == LoadU64(PB) && LoadU64(PA + 8) == LoadU64(PB + 8);
}
