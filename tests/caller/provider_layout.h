/*
 * What the test provider PEIM (provider.c) and its test (provider_test.cpp)
 * agree on: where the flash store it answers lies, and the HOB it leaves
 * for each query.
 */
#ifndef PROVIDER_LAYOUT_H_
#define PROVIDER_LAYOUT_H_

#include <KivPiFormats.h>

/* The flash area answered: Base and Length of its one FLASH_AREA_ENTRY. */
#define PROVIDER_STORE_BASE 0xFFF00000u
#define PROVIDER_STORE_LENGTH 0x1000u

/* Each QueryArea call leaves a GUID HOB of this name whose 4 data bytes hold
   the area type asked. */
#define PROVIDER_QUERY_HOB_GUID_TEXT "F1A5A2E0-7E57-4A11-B0B5-3C0FFEE0A2EA"
#define PROVIDER_QUERY_HOB_GUID \
  { 0xF1A5A2E0u, 0x7E57, 0x4A11, { 0xB0, 0xB5, 0x3C, 0x0F, 0xFE, 0xE0, 0xA2, 0xEA } }

typedef struct {
  EFI_HOB_GUID_TYPE Header;
  UINT32 AreaType;
} PROVIDER_QUERY_HOB;

KIV_STATIC_ASSERT(provider_query_hob_is_28_bytes, sizeof(PROVIDER_QUERY_HOB) == 28);

#endif /* PROVIDER_LAYOUT_H_ */
