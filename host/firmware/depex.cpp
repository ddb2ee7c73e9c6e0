#include "depex.h"

#include <algorithm>

#include "formats.h"
#include "text.h"

namespace kiv::firmware {
namespace {

#define KIV_DEP_OPCODE(Name) CodeName{EFI_DEP_##Name, #Name},
constexpr CodeName kOpcodes[] = {KIV_EFI_DEP_OPCODES(KIV_DEP_OPCODE)};
#undef KIV_DEP_OPCODE

// "PUSH", or none for a byte that is no opcode.
const char* Name(uint8_t opcode) { return NameOf(kOpcodes, opcode); }

bool HasGuid(uint8_t opcode) {
  return opcode == EFI_DEP_BEFORE || opcode == EFI_DEP_AFTER || opcode == EFI_DEP_PUSH;
}

}  // namespace

std::vector<uint8_t> DepexAllOf(std::span<const kiv::Guid> ppis) {
  std::vector<uint8_t> out;
  if (ppis.empty()) out.push_back(EFI_DEP_TRUE);
  for (size_t i = 0; i < ppis.size(); ++i) {
    out.push_back(EFI_DEP_PUSH);
    out.insert(out.end(), ppis[i].begin(), ppis[i].end());
    if (i > 0) out.push_back(EFI_DEP_AND);
  }
  out.push_back(EFI_DEP_END);
  return out;
}

kiv::Result<std::vector<DepexInstruction>> DecodeDepex(std::span<const uint8_t> program,
                                                       uint32_t offset) {
  std::vector<DepexInstruction> out;
  for (size_t at = 0; at < program.size();) {
    DepexInstruction i;
    i.opcode = program[at];
    if (!Name(i.opcode))
      return kiv::Fail("unknown opcode " + kiv::Hex(i.opcode, 2) + " at offset " +
                       kiv::Hex(offset + at));
    ++at;
    if (HasGuid(i.opcode)) {
      if (program.size() - at < sizeof(EFI_GUID))
        return kiv::Fail(std::string(Name(i.opcode)) + " at offset " +
                         kiv::Hex(offset + at - 1) + ": its GUID operand runs past the section");
      std::copy_n(program.begin() + at, sizeof(EFI_GUID), i.guid.begin());
      at += sizeof(EFI_GUID);
    }
    out.push_back(i);
    if (i.opcode == EFI_DEP_END) return out;
  }
  return kiv::Fail("no END before the end of the section");
}

std::string DescribeDepex(std::span<const DepexInstruction> program) {
  std::string out;
  for (const DepexInstruction& i : program) {
    if (!out.empty()) out += ' ';
    out += Name(i.opcode);
    if (HasGuid(i.opcode)) out += " " + kiv::FormatGuid(i.guid);
  }
  return out;
}

kiv::Result<bool> EvaluateDepex(std::span<const DepexInstruction> program,
                                const std::function<bool(const kiv::Guid&)>& installed) {
  std::vector<bool> stack;
  auto pop = [&stack](bool& v) {
    if (stack.empty()) return false;
    v = stack.back();
    stack.pop_back();
    return true;
  };
  for (size_t n = 0; n < program.size(); ++n) {
    const DepexInstruction& i = program[n];
    bool a = false, b = false;
    switch (i.opcode) {
      case EFI_DEP_PUSH: stack.push_back(installed(i.guid)); break;
      case EFI_DEP_TRUE: stack.push_back(true); break;
      case EFI_DEP_FALSE: stack.push_back(false); break;
      case EFI_DEP_NOT:
        if (!pop(a)) return kiv::Fail("NOT (instruction " + std::to_string(n) + ") on an empty stack");
        stack.push_back(!a);
        break;
      case EFI_DEP_AND:
      case EFI_DEP_OR:
        if (!pop(a) || !pop(b))
          return kiv::Fail(std::string(Name(i.opcode)) + " (instruction " + std::to_string(n) +
                           ") needs two values");
        stack.push_back(i.opcode == EFI_DEP_AND ? (a && b) : (a || b));
        break;
      case EFI_DEP_END:
        if (stack.size() != 1)
          return kiv::Fail("END leaves " + std::to_string(stack.size()) +
                           " values on the stack, not one");
        return bool(stack.back());
      default:
        return kiv::Fail(std::string(Name(i.opcode)) +
                         " orders modules rather than testing PPIs: not evaluated");
    }
  }
  return kiv::Fail("no END");
}

}  // namespace kiv::firmware
