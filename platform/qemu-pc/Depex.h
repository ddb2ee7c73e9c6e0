// PEI dependency expressions: a postfix program over booleans, ended by
// END, whose single remaining value says whether a PEIM may run.
//
//   PUSH GUID  (0x02, then 16 bytes)  true if a PPI with that GUID is installed
//   AND 0x03, OR 0x04, NOT 0x05       on the values on top of the stack
//   TRUE 0x06, FALSE 0x07             constants
//   END 0x08                          the stack must hold exactly one value
//
// BEFORE, AFTER and SOR belong to other phases and are refused here.
#pragma once

#include "UefiBase.h"

inline constexpr UINT8 EFI_DEP_BEFORE = 0x00;
inline constexpr UINT8 EFI_DEP_AFTER = 0x01;
inline constexpr UINT8 EFI_DEP_PUSH = 0x02;
inline constexpr UINT8 EFI_DEP_AND = 0x03;
inline constexpr UINT8 EFI_DEP_OR = 0x04;
inline constexpr UINT8 EFI_DEP_NOT = 0x05;
inline constexpr UINT8 EFI_DEP_TRUE = 0x06;
inline constexpr UINT8 EFI_DEP_FALSE = 0x07;
inline constexpr UINT8 EFI_DEP_END = 0x08;
inline constexpr UINT8 EFI_DEP_SOR = 0x09;

inline constexpr UINTN DEPEX_STACK_DEPTH = 16;

typedef enum { DepexFalse, DepexTrue, DepexMalformed } DEPEX_RESULT;

// Answers whether a PPI with this GUID is installed.
typedef bool (*DEPEX_PPI_INSTALLED)(const EFI_GUID *Guid);

// Evaluates the Length bytes at Expression. A malformed expression (an
// unknown or refused opcode, a truncated GUID, too few or too many values
// on the stack, no END) gives DepexMalformed, and *Fault says what is wrong.
DEPEX_RESULT EvaluateDepex(const UINT8 *Expression, UINT32 Length, DEPEX_PPI_INSTALLED Installed,
                           const char **Fault);
