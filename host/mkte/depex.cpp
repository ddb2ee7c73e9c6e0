/*
 * Builds, decodes, prints and evaluates postfix dependency programs. AllOf emits raw bytes, and
 * Decode turns such bytes into the Instructions that Describe and Evaluate take. Both of those
 * index kNames by opcode without a check, so they rely on the range check Decode makes. Evaluate
 * keeps a stack of booleans and asks its callback about each pushed GUID.
 */
#include "depex.h"

#include <algorithm>
#include <iterator>

#include "text.h"

namespace depex {
namespace {

// Indexed by opcode, so the order must follow the constants in depex.h; its length is also
// Decode's opcode limit.
const char* const kNames[] = {"BEFORE", "AFTER", "PUSH",  "AND", "OR",
                              "NOT",    "TRUE",  "FALSE", "END", "SOR"};

// Works because BEFORE, AFTER and PUSH are opcodes 0 to 2.
bool HasGuid(uint8_t opcode) { return opcode <= kPush; }

}  // namespace

std::vector<uint8_t> AllOf(std::span<const kiv::Guid> ppis) {
  std::vector<uint8_t> out;
  if (ppis.empty()) out.push_back(kTrue);
  for (size_t i = 0; i < ppis.size(); ++i) {
    out.push_back(kPush);
    out.insert(out.end(), ppis[i].begin(), ppis[i].end());
    // Three GUIDs give PUSH A, PUSH B, AND, PUSH C, AND, so the stack stays at two values or
    // fewer.
    if (i > 0) out.push_back(kAnd);
  }
  out.push_back(kEnd);
  return out;
}

kiv::Result<std::vector<Instruction>> Decode(std::span<const uint8_t> program, uint32_t offset) {
  std::vector<Instruction> out;
  for (size_t at = 0; at < program.size();) {
    Instruction i;
    i.opcode = program[at];
    if (i.opcode >= std::size(kNames))
      return kiv::Fail("unknown opcode " + kiv::Hex(i.opcode, 2) + " at offset " +
                       kiv::Hex(offset + at));
    ++at;
    if (HasGuid(i.opcode)) {
      // The opcode is already consumed, so at is at most size and the subtraction cannot wrap.
      if (program.size() - at < kGuidOperand)
        return kiv::Fail(std::string(kNames[i.opcode]) + " at offset " +
                         kiv::Hex(offset + at - 1) + ": its GUID operand runs past the section");
      std::copy_n(program.begin() + at, kGuidOperand, i.guid.begin());
      at += kGuidOperand;
    }
    out.push_back(i);
    if (i.opcode == kEnd) return out;
  }
  return kiv::Fail("no END before the end of the section");
}

std::string Describe(std::span<const Instruction> program) {
  std::string out;
  for (const Instruction& i : program) {
    if (!out.empty()) out += ' ';
    out += kNames[i.opcode];
    if (HasGuid(i.opcode)) out += " " + kiv::FormatGuid(i.guid);
  }
  return out;
}

kiv::Result<bool> Evaluate(std::span<const Instruction> program,
                           const std::function<bool(const kiv::Guid&)>& installed) {
  std::vector<bool> stack;
  // Returns false on an empty stack and leaves v alone, so the caller can name the failing
  // instruction.
  auto pop = [&stack](bool& v) {
    if (stack.empty()) return false;
    v = stack.back();
    stack.pop_back();
    return true;
  };
  for (size_t n = 0; n < program.size(); ++n) {
    const Instruction& i = program[n];
    bool a = false, b = false;
    switch (i.opcode) {
      case kPush: stack.push_back(installed(i.guid)); break;
      case kTrue: stack.push_back(true); break;
      case kFalse: stack.push_back(false); break;
      case kNot:
        if (!pop(a)) return kiv::Fail("NOT (instruction " + std::to_string(n) + ") on an empty stack");
        stack.push_back(!a);
        break;
      case kAnd:
      case kOr:
        if (!pop(a) || !pop(b))
          return kiv::Fail(std::string(kNames[i.opcode]) + " (instruction " + std::to_string(n) +
                           ") needs two values");
        stack.push_back(i.opcode == kAnd ? (a && b) : (a || b));
        break;
      case kEnd:
        if (stack.size() != 1)
          return kiv::Fail("END leaves " + std::to_string(stack.size()) +
                           " values on the stack, not one");
        // The cast turns the proxy that vector<bool> returns into a plain bool.
        return bool(stack.back());
      default:
        return kiv::Fail(std::string(kNames[i.opcode]) +
                         " orders modules rather than testing PPIs: not evaluated");
    }
  }
  return kiv::Fail("no END");
}

}  // namespace depex
