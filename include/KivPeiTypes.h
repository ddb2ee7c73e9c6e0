/*
 * KivPeiTypes.h: the UEFI base types, EFIAPI and status codes that the
 * public headers KivVariablePpi.h (for callers of the variable module) and
 * KivFlashAreaPpi.h (for the platform's flash-area service) are written in.
 * Each of them includes this one; a PEIM includes only the header it needs.
 *
 * The module is IA-32: UINTN, EFI_STATUS and pointers are 32 bits. The
 * headers are plain C99 and C++.
 *
 * Standalone (the default), this header defines UINT8, UINT16, UINT32,
 * UINT64, UINTN, CHAR16, VOID, EFI_STATUS and EFI_GUID, and names
 * EFI_PEI_SERVICES as an incomplete struct (the services table is the
 * platform's; the public headers only pass a pointer to it along).
 *
 * If your build has its own UEFI headers, include them first and define
 * KIV_PLATFORM_TYPES: then none of those types is defined here, and yours
 * are used, so nothing is defined twice. Your types must have the IA-32
 * widths; the checks below tell at compile time.
 *
 * Either way EFIAPI and the EFI_STATUS codes are macros defined only when
 * not defined yet, so yours win and none clash. Headers that declare the
 * status codes as constants instead (C++ constexpr, say) define
 * KIV_PLATFORM_STATUS_CODES too: then no status code is defined here.
 *
 * CHAR16 is char16_t in C++ (names as u"Name") and unsigned short in C
 * (names as L"Name" on targets with a 16-bit wchar_t, or as arrays).
 */
#ifndef KIV_PEI_TYPES_H_
#define KIV_PEI_TYPES_H_

#ifndef EFIAPI
#if defined(_MSC_VER)
#define EFIAPI __cdecl
#else
#define EFIAPI __attribute__((cdecl))
#endif
#endif

#ifndef KIV_PLATFORM_TYPES
#ifndef VOID
#define VOID void
#endif
typedef unsigned char UINT8;
typedef unsigned short UINT16;
typedef unsigned int UINT32;
typedef unsigned long long UINT64;
typedef unsigned int UINTN;
#if defined(__cplusplus) && __cplusplus >= 201103L
typedef char16_t CHAR16;
#else
typedef unsigned short CHAR16;
#endif
typedef UINTN EFI_STATUS;
typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;
typedef struct EFI_PEI_SERVICES EFI_PEI_SERVICES;
#endif

/* A compile-time check of the public headers: a failing condition stops the
   compile at the line that states it. */
#if defined(__cplusplus) && __cplusplus >= 201103L
#define KIV_STATIC_ASSERT(name, condition) static_assert(condition, #name)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define KIV_STATIC_ASSERT(name, condition) _Static_assert(condition, #name)
#else
#define KIV_STATIC_ASSERT(name, condition) \
  typedef char KIV_STATIC_ASSERT_##name[(condition) ? 1 : -1]
#endif

/* The byte offset of a field, as an integer constant expression. */
#if defined(__GNUC__) || defined(__clang__)
#define KIV_OFFSET_OF(type, field) __builtin_offsetof(type, field)
#else
#include <stddef.h>
#define KIV_OFFSET_OF(type, field) offsetof(type, field)
#endif

KIV_STATIC_ASSERT(uint8_is_8_bits, sizeof(UINT8) == 1);
KIV_STATIC_ASSERT(uint16_is_16_bits, sizeof(UINT16) == 2);
KIV_STATIC_ASSERT(uint32_is_32_bits, sizeof(UINT32) == 4);
KIV_STATIC_ASSERT(uint64_is_64_bits, sizeof(UINT64) == 8);
KIV_STATIC_ASSERT(uintn_is_32_bits_on_ia32, sizeof(UINTN) == 4);
KIV_STATIC_ASSERT(pointer_is_32_bits_on_ia32, sizeof(VOID *) == 4);
KIV_STATIC_ASSERT(char16_is_16_bits, sizeof(CHAR16) == 2);
KIV_STATIC_ASSERT(efi_status_is_32_bits, sizeof(EFI_STATUS) == 4);
KIV_STATIC_ASSERT(efi_guid_is_16_bytes, sizeof(EFI_GUID) == 16);

#ifndef KIV_PLATFORM_STATUS_CODES
#ifndef EFI_SUCCESS
#define EFI_SUCCESS ((EFI_STATUS)0)
#endif
#ifndef EFI_INVALID_PARAMETER
#define EFI_INVALID_PARAMETER ((EFI_STATUS)0x80000002u)
#endif
#ifndef EFI_UNSUPPORTED
#define EFI_UNSUPPORTED ((EFI_STATUS)0x80000003u)
#endif
#ifndef EFI_BUFFER_TOO_SMALL
#define EFI_BUFFER_TOO_SMALL ((EFI_STATUS)0x80000005u)
#endif
#ifndef EFI_OUT_OF_RESOURCES
#define EFI_OUT_OF_RESOURCES ((EFI_STATUS)0x80000009u)
#endif
#ifndef EFI_NOT_FOUND
#define EFI_NOT_FOUND ((EFI_STATUS)0x8000000Eu)
#endif
#ifndef EFI_ACCESS_DENIED
#define EFI_ACCESS_DENIED ((EFI_STATUS)0x8000000Fu)
#endif
#endif

#endif /* KIV_PEI_TYPES_H_ */
