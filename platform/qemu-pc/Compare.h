// The platform's comparisons of GUIDs and of texts.
#pragma once

#include <KivPeiTypes.h>

inline bool GuidEqual(const EFI_GUID *A, const EFI_GUID *B) {
  const UINT8 *X = reinterpret_cast<const UINT8 *>(A);
  const UINT8 *Y = reinterpret_cast<const UINT8 *>(B);
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); Index++) {
    if (X[Index] != Y[Index]) {
      return false;
    }
  }
  return true;
}

// Whether two NUL-terminated texts are the same.
inline bool TextEqual(const CHAR8 *A, const CHAR8 *B) {
  for (; *A == *B; A++, B++) {
    if (*A == '\0') {
      return true;
    }
  }
  return false;
}
