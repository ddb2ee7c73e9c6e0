// The evaluator of PEI dependency expressions, whose opcodes KivPiFormats.h
// gives. BEFORE, AFTER and SOR belong to other phases and are refused here.
#pragma once

#include <KivPiFormats.h>

inline constexpr UINTN DEPEX_STACK_DEPTH = 16;

typedef enum { DepexFalse, DepexTrue, DepexMalformed } DEPEX_RESULT;

// Answers whether a PPI with this GUID is installed.
typedef bool (*DEPEX_PPI_INSTALLED)(const EFI_GUID *Guid);

// Evaluates the Length bytes at Expression. A malformed expression (an
// unknown or refused opcode, a truncated GUID, too few or too many values
// on the stack, no END) gives DepexMalformed, and *Fault says what is wrong.
DEPEX_RESULT EvaluateDepex(const UINT8 *Expression, UINT32 Length, DEPEX_PPI_INSTALLED Installed,
                           const char **Fault);
