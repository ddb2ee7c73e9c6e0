// The processor's I/O port instructions.
#pragma once

#include <KivPeiTypes.h>

// The "Nd" constraint lets a constant port below 256 be encoded in the instruction; others go
// through DX.
inline void IoWrite8(UINT16 Port, UINT8 Value) {
  __asm__ volatile("outb %0, %1" : : "a"(Value), "Nd"(Port));
}

inline void IoWrite16(UINT16 Port, UINT16 Value) {
  __asm__ volatile("outw %0, %1" : : "a"(Value), "Nd"(Port));
}

inline UINT8 IoRead8(UINT16 Port) {
  UINT8 Value;
  __asm__ volatile("inb %1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}
