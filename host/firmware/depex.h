// PEI dependency expressions: the postfix program in a PEIM's dependency
// section that says which PPIs must be installed before the module may run.
// The opcodes are KivPiFormats.h's EFI_DEP_*.
//
//   each instruction:  opcode u8, then for PUSH (and BEFORE, AFTER) a 16-byte GUID
//   e.g. all of A, B:  PUSH A  PUSH B  AND  END
//   always:            TRUE  END
//
// A program ends at its first END. BEFORE, AFTER and SOR order modules
// rather than test PPIs; they are decoded and shown but not evaluated.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "guid.h"
#include "result.h"

namespace kiv::firmware {

struct DepexInstruction {
  uint8_t opcode = 0;
  Guid guid{};  // for BEFORE, AFTER and PUSH
};

// "TRUE END" for none, else PUSH each GUID with AND between them, then END.
std::vector<uint8_t> DepexAllOf(std::span<const Guid> ppis);

// The instructions up to and including END. Fails on an unknown opcode, a
// GUID operand cut short or a missing END; `offset` is where the program
// starts in its file, for the message.
Result<std::vector<DepexInstruction>> DecodeDepex(std::span<const uint8_t> program,
                                                  uint32_t offset = 0);

// "PUSH 13A120D0-22B2-4779-9329-115D03329127 PUSH ... AND END".
std::string DescribeDepex(std::span<const DepexInstruction> program);

// Whether the module may run when `installed` tells which PPIs are. Fails
// on a program that does not leave exactly one value, takes a value from an
// empty stack, or orders modules (BEFORE, AFTER, SOR).
Result<bool> EvaluateDepex(std::span<const DepexInstruction> program,
                           const std::function<bool(const Guid&)>& installed);

}  // namespace kiv::firmware
