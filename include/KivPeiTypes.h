/*
 * KivPeiTypes.h: the UEFI base types, EFIAPI and the status codes, as every
 * piece of this project is written in them: the variable module, its public
 * headers (KivVariablePpi.h for callers, KivFlashAreaPpi.h for the
 * platform), the PEI services and firmware layouts (KivPeiServices.h,
 * KivPiFormats.h), the reference platform and the host tools, which take
 * the status numbers from here.
 *
 * The module is IA-32: UINTN, EFI_STATUS and pointers are 32 bits there,
 * and the checks below say so at compile time. On any other target (a host
 * tool reading the same layouts) only the fixed-width types are checked, and
 * EFIAPI is empty. The header is plain C99 and C++.
 *
 * Standalone (the default), this header defines UINT8, UINT16, UINT32,
 * UINT64, INT8, INT16, INT32, INT64, UINTN, INTN, BOOLEAN, CHAR8, CHAR16,
 * VOID, EFI_STATUS and EFI_GUID, and names EFI_PEI_SERVICES as an incomplete
 * struct, which KivPeiServices.h completes. TRUE, FALSE and NULL are defined
 * only when not defined yet.
 *
 * If your build has its own UEFI headers, include them first and define
 * KIV_PLATFORM_TYPES: then none of those types is defined here, and yours
 * are used, so nothing is defined twice. Your types must have the IA-32
 * widths; the checks below tell at compile time.
 *
 * Either way EFIAPI, EFI_ERROR and the EFI_STATUS codes are macros defined
 * only when not defined yet, so yours win and none clash. Headers that
 * declare the status codes as constants instead (C++ constexpr, say) define
 * KIV_PLATFORM_STATUS_CODES too: then no status code is defined here.
 *
 * CHAR16 is char16_t in C++ (names as u"Name") and unsigned short in C
 * (names as L"Name" on targets with a 16-bit wchar_t, or as arrays).
 */
#ifndef KIV_PEI_TYPES_H_
#define KIV_PEI_TYPES_H_

/* True when compiling for the module's processor, IA-32. */
#if defined(__i386__) || defined(_M_IX86)
#define KIV_IA32 1
#else
#define KIV_IA32 0
#endif

/* PEI services, PPI members and PEIM entry points are cdecl on IA-32. */
#ifndef EFIAPI
#if defined(_MSC_VER) && KIV_IA32
#define EFIAPI __cdecl
#elif KIV_IA32
#define EFIAPI __attribute__((cdecl))
#else
#define EFIAPI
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
typedef signed char INT8;
typedef short INT16;
typedef int INT32;
typedef long long INT64;
typedef unsigned int UINTN;
typedef int INTN;
typedef unsigned char BOOLEAN;
typedef char CHAR8;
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

#ifndef TRUE
#define TRUE ((BOOLEAN)1)
#endif
#ifndef FALSE
#define FALSE ((BOOLEAN)0)
#endif
#ifndef NULL
#if defined(__cplusplus) && __cplusplus >= 201103L
#define NULL nullptr
#else
#define NULL ((VOID *)0)
#endif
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
KIV_STATIC_ASSERT(uintn_is_32_bits, sizeof(UINTN) == 4);
KIV_STATIC_ASSERT(char16_is_16_bits, sizeof(CHAR16) == 2);
KIV_STATIC_ASSERT(efi_status_is_32_bits, sizeof(EFI_STATUS) == 4);
KIV_STATIC_ASSERT(efi_guid_is_16_bytes, sizeof(EFI_GUID) == 16);
#if KIV_IA32
KIV_STATIC_ASSERT(pointer_is_32_bits_on_ia32, sizeof(VOID *) == 4);
#endif

/* An error is any status with the top bit set. */
#ifndef EFI_ERROR
#define EFI_ERROR(Status) ((((EFI_STATUS)(Status)) & 0x80000000u) != 0)
#endif

/* The status codes, as UEFI numbers them: errors are the top bit and a
   code. Host tools name statuses from this list. */
#ifndef KIV_PLATFORM_STATUS_CODES
#ifndef EFI_SUCCESS
#define EFI_SUCCESS ((EFI_STATUS)0)
#endif
#ifndef EFI_LOAD_ERROR
#define EFI_LOAD_ERROR ((EFI_STATUS)0x80000001u)
#endif
#ifndef EFI_INVALID_PARAMETER
#define EFI_INVALID_PARAMETER ((EFI_STATUS)0x80000002u)
#endif
#ifndef EFI_UNSUPPORTED
#define EFI_UNSUPPORTED ((EFI_STATUS)0x80000003u)
#endif
#ifndef EFI_BAD_BUFFER_SIZE
#define EFI_BAD_BUFFER_SIZE ((EFI_STATUS)0x80000004u)
#endif
#ifndef EFI_BUFFER_TOO_SMALL
#define EFI_BUFFER_TOO_SMALL ((EFI_STATUS)0x80000005u)
#endif
#ifndef EFI_NOT_READY
#define EFI_NOT_READY ((EFI_STATUS)0x80000006u)
#endif
#ifndef EFI_DEVICE_ERROR
#define EFI_DEVICE_ERROR ((EFI_STATUS)0x80000007u)
#endif
#ifndef EFI_WRITE_PROTECTED
#define EFI_WRITE_PROTECTED ((EFI_STATUS)0x80000008u)
#endif
#ifndef EFI_OUT_OF_RESOURCES
#define EFI_OUT_OF_RESOURCES ((EFI_STATUS)0x80000009u)
#endif
#ifndef EFI_VOLUME_CORRUPTED
#define EFI_VOLUME_CORRUPTED ((EFI_STATUS)0x8000000Au)
#endif
#ifndef EFI_VOLUME_FULL
#define EFI_VOLUME_FULL ((EFI_STATUS)0x8000000Bu)
#endif
#ifndef EFI_NOT_FOUND
#define EFI_NOT_FOUND ((EFI_STATUS)0x8000000Eu)
#endif
#ifndef EFI_ACCESS_DENIED
#define EFI_ACCESS_DENIED ((EFI_STATUS)0x8000000Fu)
#endif
#ifndef EFI_ABORTED
#define EFI_ABORTED ((EFI_STATUS)0x80000015u)
#endif
#ifndef EFI_SECURITY_VIOLATION
#define EFI_SECURITY_VIOLATION ((EFI_STATUS)0x8000001Au)
#endif
#ifndef EFI_CRC_ERROR
#define EFI_CRC_ERROR ((EFI_STATUS)0x8000001Bu)
#endif
#endif

/* Every status above, for tools that name statuses: STATUS(Name) each, in
   the order of their numbers. */
#define KIV_EFI_STATUS_CODES(STATUS) \
  STATUS(EFI_SUCCESS)                \
  STATUS(EFI_LOAD_ERROR)             \
  STATUS(EFI_INVALID_PARAMETER)      \
  STATUS(EFI_UNSUPPORTED)            \
  STATUS(EFI_BAD_BUFFER_SIZE)        \
  STATUS(EFI_BUFFER_TOO_SMALL)       \
  STATUS(EFI_NOT_READY)              \
  STATUS(EFI_DEVICE_ERROR)           \
  STATUS(EFI_WRITE_PROTECTED)        \
  STATUS(EFI_OUT_OF_RESOURCES)       \
  STATUS(EFI_VOLUME_CORRUPTED)       \
  STATUS(EFI_VOLUME_FULL)            \
  STATUS(EFI_NOT_FOUND)              \
  STATUS(EFI_ACCESS_DENIED)          \
  STATUS(EFI_ABORTED)                \
  STATUS(EFI_SECURITY_VIOLATION)     \
  STATUS(EFI_CRC_ERROR)

#endif /* KIV_PEI_TYPES_H_ */
