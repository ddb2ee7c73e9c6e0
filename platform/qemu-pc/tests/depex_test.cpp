// The platform's dependency expression evaluator, compiled for the host and
// held to the host toolkit's decoder and evaluator (depex.h) on the same
// programs, against a PPI database of one installed GUID: on each, both give
// the same verdict, a program one of them refuses being refused by the other.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <optional>
#include <random>
#include <vector>

#include "Depex.h"
#include "depex.h"
#include "guid.h"
#include "text.h"

namespace {

const kiv::Guid kInstalled = kiv::GuidOf("11111111-2222-3333-0404-040404040404");
const kiv::Guid kAbsent = kiv::GuidOf("55555555-6666-7777-0808-080808080808");

enum class Verdict { kFalse, kTrue, kRefused };

const char* Name(Verdict v) {
  return v == Verdict::kTrue ? "true" : v == Verdict::kFalse ? "false" : "refused";
}

bool GuestInstalled(const EFI_GUID* Guid) {
  return std::memcmp(Guid, kInstalled.data(), sizeof(EFI_GUID)) == 0;
}

Verdict Guest(const std::vector<uint8_t>& code, std::string* fault_out = nullptr) {
  const char* fault = nullptr;
  switch (EvaluateDepex(code.data(), UINT32(code.size()), GuestInstalled, &fault)) {
    case DepexTrue: return Verdict::kTrue;
    case DepexFalse: return Verdict::kFalse;
    case DepexMalformed: break;
  }
  if (fault_out) *fault_out = fault ? fault : "";
  return Verdict::kRefused;
}

Verdict Host(const std::vector<uint8_t>& code) {
  auto program = kiv::firmware::DecodeDepex(code);
  if (!program) return Verdict::kRefused;
  auto holds =
      kiv::firmware::EvaluateDepex(*program, [](const kiv::Guid& g) { return g == kInstalled; });
  if (!holds) return Verdict::kRefused;
  return *holds ? Verdict::kTrue : Verdict::kFalse;
}

// A program from opcodes, where a GUID stands for PUSH with that GUID.
struct Op {
  Op(uint8_t opcode) : opcode(opcode) {}
  Op(const kiv::Guid& guid) : opcode(EFI_DEP_PUSH), guid(guid) {}
  uint8_t opcode;
  std::optional<kiv::Guid> guid;
};

std::vector<uint8_t> Code(std::initializer_list<Op> ops) {
  std::vector<uint8_t> code;
  for (const Op& op : ops) {
    code.push_back(op.opcode);
    if (op.guid) code.insert(code.end(), op.guid->begin(), op.guid->end());
  }
  return code;
}

// Both verdicts on `code`, and a reason from the guest for each refusal.
void ExpectAgreement(const std::vector<uint8_t>& code, const std::string& what) {
  std::string fault;
  const Verdict guest = Guest(code, &fault);
  const Verdict host = Host(code);
  EXPECT_EQ(guest, host) << what << ": the platform says " << Name(guest) << ", the host library "
                         << Name(host);
  if (guest == Verdict::kRefused) {
    EXPECT_FALSE(fault.empty()) << what << ": refused with no reason";
  }
}

TEST(Depex, AgreesWithTheHostLibraryOnEachOperatorAndMalformedProgram) {
  using kiv::firmware::DepexAllOf;
  std::vector<uint8_t> cut_guid = Code({kInstalled});
  cut_guid.resize(1 + 15);
  const struct {
    const char* what;
    std::vector<uint8_t> code;
  } cases[] = {
      {"TRUE", Code({EFI_DEP_TRUE, EFI_DEP_END})},
      {"FALSE", Code({EFI_DEP_FALSE, EFI_DEP_END})},
      {"installed PPI", Code({kInstalled, EFI_DEP_END})},
      {"absent PPI", Code({kAbsent, EFI_DEP_END})},
      {"all of installed and absent", DepexAllOf(std::vector{kInstalled, kAbsent})},
      {"all of installed, twice", DepexAllOf(std::vector{kInstalled, kInstalled})},
      {"OR of both", Code({kAbsent, kInstalled, EFI_DEP_OR, EFI_DEP_END})},
      {"OR of absent", Code({kAbsent, kAbsent, EFI_DEP_OR, EFI_DEP_END})},
      {"NOT absent", Code({kAbsent, EFI_DEP_NOT, EFI_DEP_END})},
      // (installed AND NOT absent) OR FALSE, the operands in stack order.
      {"nested",
       Code({kInstalled, kAbsent, EFI_DEP_NOT, EFI_DEP_AND, EFI_DEP_FALSE, EFI_DEP_OR, EFI_DEP_END})},
      {"bytes after END", Code({EFI_DEP_TRUE, EFI_DEP_END, 0x42, EFI_DEP_AND})},
      {"empty", {}},
      {"no END", Code({EFI_DEP_TRUE})},
      {"END on an empty stack", Code({EFI_DEP_END})},
      {"END with two values", Code({EFI_DEP_TRUE, EFI_DEP_TRUE, EFI_DEP_END})},
      {"AND of one value", Code({EFI_DEP_TRUE, EFI_DEP_AND, EFI_DEP_END})},
      {"NOT of nothing", Code({EFI_DEP_NOT, EFI_DEP_TRUE, EFI_DEP_END})},
      {"PUSH with 15 GUID bytes", cut_guid},
      {"SOR", Code({EFI_DEP_SOR, EFI_DEP_TRUE, EFI_DEP_END})},
      {"BEFORE", Code({EFI_DEP_BEFORE})},
      {"AFTER a PPI", Code({EFI_DEP_AFTER, kInstalled, EFI_DEP_END})},
      {"unknown opcode", Code({0x42, EFI_DEP_END})},
  };
  for (const auto& c : cases) ExpectAgreement(c.code, c.what);
}

// Random programs of up to 12 instructions, so never deeper than the guest's
// stack, some cut short inside their last instruction.
TEST(Depex, AgreesWithTheHostLibraryOnRandomPrograms) {
  const std::vector<Op> pool = {EFI_DEP_AND,   EFI_DEP_OR,  EFI_DEP_NOT, EFI_DEP_TRUE,
                                EFI_DEP_FALSE, EFI_DEP_END, EFI_DEP_SOR, EFI_DEP_BEFORE,
                                0x0A,          0xFF,        kInstalled,  kAbsent,
                                kInstalled,    kAbsent,     EFI_DEP_TRUE, EFI_DEP_AND};
  std::mt19937 random(20240613);
  for (int n = 0; n < 20000; ++n) {
    std::vector<uint8_t> code;
    const int length = int(random() % 13);
    for (int i = 0; i < length; ++i) {
      const Op& op = pool[random() % pool.size()];
      code.push_back(op.opcode);
      if (op.guid) code.insert(code.end(), op.guid->begin(), op.guid->end());
    }
    if (!code.empty() && random() % 8 == 0) code.resize(random() % code.size());
    std::string bytes;
    for (uint8_t b : code) bytes += kiv::Format("%02x", b);
    ExpectAgreement(code, "program " + bytes);
    if (HasFailure()) return;
  }
}

// The guest evaluates on a fixed stack of DEPEX_STACK_DEPTH values and
// refuses a program that needs more, which the host library takes.
TEST(Depex, RefusesAProgramDeeperThanItsStack) {
  std::vector<uint8_t> deep(DEPEX_STACK_DEPTH + 1, EFI_DEP_TRUE);
  deep.insert(deep.end(), DEPEX_STACK_DEPTH, EFI_DEP_AND);
  deep.push_back(EFI_DEP_END);
  EXPECT_EQ(Host(deep), Verdict::kTrue);
  std::string fault;
  EXPECT_EQ(Guest(deep, &fault), Verdict::kRefused);
  EXPECT_FALSE(fault.empty());

  deep.erase(deep.begin());
  deep.erase(deep.begin() + DEPEX_STACK_DEPTH);
  EXPECT_EQ(Guest(deep), Verdict::kTrue) << "a program of exactly the stack's depth";
}

}  // namespace
