// PEI dependency expressions: the postfix program in a PEIM's dependency
// section that says which PPIs must be installed before the module may run.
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

namespace depex {

inline constexpr uint8_t kBefore = 0x00;  // + GUID
inline constexpr uint8_t kAfter = 0x01;   // + GUID
inline constexpr uint8_t kPush = 0x02;    // + GUID: true if that PPI is installed
inline constexpr uint8_t kAnd = 0x03;
inline constexpr uint8_t kOr = 0x04;
inline constexpr uint8_t kNot = 0x05;
inline constexpr uint8_t kTrue = 0x06;
inline constexpr uint8_t kFalse = 0x07;
inline constexpr uint8_t kEnd = 0x08;
inline constexpr uint8_t kSor = 0x09;
inline constexpr size_t kGuidOperand = 16;

struct Instruction {
  uint8_t opcode = kEnd;
  kiv::Guid guid{};  // for BEFORE, AFTER and PUSH
};

// "TRUE END" for none, else PUSH each GUID with AND between them, then END.
std::vector<uint8_t> AllOf(std::span<const kiv::Guid> ppis);

// The instructions up to and including END. Fails on an unknown opcode, a
// GUID operand cut short or a missing END; `offset` is where the program
// starts in its file, for the message.
kiv::Result<std::vector<Instruction>> Decode(std::span<const uint8_t> program,
                                             uint32_t offset = 0);

// "PUSH 13A120D0-22B2-4779-9329-115D03329127 PUSH ... AND END".
std::string Describe(std::span<const Instruction> program);

// Whether the module may run when `installed` tells which PPIs are. Fails
// on a program that does not leave exactly one value, takes a value from an
// empty stack, or orders modules (BEFORE, AFTER, SOR).
kiv::Result<bool> Evaluate(std::span<const Instruction> program,
                           const std::function<bool(const kiv::Guid&)>& installed);

}  // namespace depex
