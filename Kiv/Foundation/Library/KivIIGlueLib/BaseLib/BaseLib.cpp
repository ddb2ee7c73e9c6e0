// String helpers.
#include <KivIIGlueLib.h>

extern "C" {

// Out of line, so that tests reach it by its symbol.
__attribute__((noinline)) INTN EFIAPI WideStrCmp(const CHAR16 *S1, const CHAR16 *S2) {
  while (*S1 != 0 && *S1 == *S2) {
    S1++;
    S2++;
  }
  // Characters compare as unsigned 16-bit values, widened.
  return static_cast<INTN>(static_cast<UINT16>(*S1)) - static_cast<INTN>(static_cast<UINT16>(*S2));
}

}  // extern "C"
