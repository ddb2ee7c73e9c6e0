// The dependency expression evaluator, compiled for the host, against a
// PPI database of one installed GUID.
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "Depex.h"

namespace {

constexpr EFI_GUID kInstalled = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
constexpr EFI_GUID kAbsent = {0x55555555, 0x6666, 0x7777, {8, 8, 8, 8, 8, 8, 8, 8}};

bool Installed(const EFI_GUID* Guid) { return GuidEqual(Guid, &kInstalled); }

// An expression from opcodes, where a GUID pointer stands for PUSH GUID.
struct Op {
  Op(UINT8 opcode) : opcode(opcode) {}
  Op(const EFI_GUID* guid) : opcode(EFI_DEP_PUSH), guid(guid) {}
  UINT8 opcode;
  const EFI_GUID* guid = nullptr;
};

std::vector<UINT8> Assemble(std::initializer_list<Op> ops) {
  std::vector<UINT8> code;
  for (const Op& op : ops) {
    code.push_back(op.opcode);
    if (op.guid != nullptr) {
      auto* bytes = reinterpret_cast<const UINT8*>(op.guid);
      code.insert(code.end(), bytes, bytes + sizeof(EFI_GUID));
    }
  }
  return code;
}

DEPEX_RESULT Evaluate(const std::vector<UINT8>& code, const char** fault) {
  return EvaluateDepex(code.data(), UINT32(code.size()), Installed, fault);
}

struct Case {
  const char* what;
  std::vector<UINT8> code;
  DEPEX_RESULT expected;
};

TEST(Depex, EvaluatesEachOperator) {
  const Case cases[] = {
      {"TRUE", Assemble({EFI_DEP_TRUE, EFI_DEP_END}), DepexTrue},
      {"FALSE", Assemble({EFI_DEP_FALSE, EFI_DEP_END}), DepexFalse},
      {"installed PPI", Assemble({&kInstalled, EFI_DEP_END}), DepexTrue},
      {"absent PPI", Assemble({&kAbsent, EFI_DEP_END}), DepexFalse},
      {"AND of both", Assemble({&kInstalled, &kAbsent, EFI_DEP_AND, EFI_DEP_END}), DepexFalse},
      {"AND of installed", Assemble({&kInstalled, &kInstalled, EFI_DEP_AND, EFI_DEP_END}),
       DepexTrue},
      {"OR of both", Assemble({&kAbsent, &kInstalled, EFI_DEP_OR, EFI_DEP_END}), DepexTrue},
      {"OR of absent", Assemble({&kAbsent, &kAbsent, EFI_DEP_OR, EFI_DEP_END}), DepexFalse},
      {"NOT absent", Assemble({&kAbsent, EFI_DEP_NOT, EFI_DEP_END}), DepexTrue},
      // (installed AND NOT absent) OR FALSE: the operands in stack order.
      {"nested", Assemble({&kInstalled, &kAbsent, EFI_DEP_NOT, EFI_DEP_AND, EFI_DEP_FALSE,
                           EFI_DEP_OR, EFI_DEP_END}),
       DepexTrue},
  };
  for (const Case& c : cases) {
    const char* fault = nullptr;
    EXPECT_EQ(Evaluate(c.code, &fault), c.expected) << c.what << (fault ? fault : "");
  }
}

TEST(Depex, RefusesMalformedExpressions) {
  std::vector<UINT8> cut_guid = Assemble({&kInstalled});
  cut_guid.resize(1 + 15);
  std::vector<UINT8> too_deep;
  for (UINTN i = 0; i <= DEPEX_STACK_DEPTH; ++i) too_deep.push_back(EFI_DEP_TRUE);
  too_deep.push_back(EFI_DEP_END);
  const Case cases[] = {
      {"empty", {}, DepexMalformed},
      {"no END", Assemble({EFI_DEP_TRUE}), DepexMalformed},
      {"END on an empty stack", Assemble({EFI_DEP_END}), DepexMalformed},
      {"END with two values", Assemble({EFI_DEP_TRUE, EFI_DEP_TRUE, EFI_DEP_END}), DepexMalformed},
      {"AND of one value", Assemble({EFI_DEP_TRUE, EFI_DEP_AND, EFI_DEP_END}), DepexMalformed},
      {"NOT of nothing", Assemble({EFI_DEP_NOT, EFI_DEP_TRUE, EFI_DEP_END}), DepexMalformed},
      {"PUSH with 15 GUID bytes", cut_guid, DepexMalformed},
      {"SOR", Assemble({EFI_DEP_SOR, EFI_DEP_TRUE, EFI_DEP_END}), DepexMalformed},
      {"BEFORE", Assemble({EFI_DEP_BEFORE}), DepexMalformed},
      {"unknown opcode", Assemble({0x42, EFI_DEP_END}), DepexMalformed},
      {"deeper than the stack", too_deep, DepexMalformed},
  };
  for (const Case& c : cases) {
    const char* fault = nullptr;
    EXPECT_EQ(Evaluate(c.code, &fault), c.expected) << c.what;
    EXPECT_NE(fault, nullptr) << c.what;
  }
}

}  // namespace
