// The memory functions the compiler may call for copies and fills of
// structures; nothing else in the platform calls them by name.
#include <KivPeiTypes.h>

extern "C" {

void *memcpy(void *Destination, const void *Source, UINTN Length) {
  auto *To = static_cast<UINT8 *>(Destination);
  auto *From = static_cast<const UINT8 *>(Source);
  while (Length-- > 0) {
    *To++ = *From++;
  }
  return Destination;
}

void *memset(void *Buffer, int Value, UINTN Length) {
  auto *To = static_cast<UINT8 *>(Buffer);
  while (Length-- > 0) {
    *To++ = static_cast<UINT8>(Value);
  }
  return Buffer;
}

}  // extern "C"
