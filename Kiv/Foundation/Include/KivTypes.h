// Base types, status codes and GUIDs of the module, in the UEFI style that
// its callers use. The module is 32-bit: UINTN and every address are 32 bits.
#pragma once

#define EFIAPI __cdecl
// A function that debug tools and host tests call by its map symbol. The
// image is optimised as a whole at link time, which may give the image's own
// calls register arguments or inline a function away; this keeps the
// function whole, at its symbol, with the C calling convention.
#define CALLABLE_BY_SYMBOL __attribute__((used))

typedef unsigned char UINT8;
typedef unsigned short UINT16;
typedef unsigned int UINT32;
typedef unsigned long long UINT64;
typedef int INT32;
typedef UINT32 UINTN;
typedef INT32 INTN;
typedef UINT8 BOOLEAN;
typedef char CHAR8;
typedef char16_t CHAR16;
typedef void VOID;
typedef UINTN EFI_STATUS;

static_assert(sizeof(UINTN) == 4 && sizeof(VOID *) == 4, "the module is built for IA-32");
static_assert(sizeof(CHAR16) == 2 && sizeof(UINT64) == 8, "UEFI widths");

inline constexpr BOOLEAN TRUE = 1;
inline constexpr BOOLEAN FALSE = 0;
#define NULL nullptr

inline constexpr EFI_STATUS EFI_SUCCESS = 0;
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = 0x80000002;
inline constexpr EFI_STATUS EFI_UNSUPPORTED = 0x80000003;
inline constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = 0x80000005;
inline constexpr EFI_STATUS EFI_NOT_READY = 0x80000006;
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = 0x80000009;
inline constexpr EFI_STATUS EFI_NOT_FOUND = 0x8000000E;
inline constexpr EFI_STATUS EFI_ACCESS_DENIED = 0x8000000F;

// An error is any status with the top bit set.
inline constexpr BOOLEAN EFI_ERROR(EFI_STATUS Status) {
  return (Status & 0x80000000u) != 0;
}

typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;

static_assert(sizeof(EFI_GUID) == 16, "EFI_GUID must not have padding");

// The public headers (include/) the module builds against take these types
// and status constants instead of defining their own.
#define KIV_PLATFORM_TYPES
#define KIV_PLATFORM_STATUS_CODES
