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
  auto program = depex::Decode(code);
  if (!program) return Verdict::kRefused;
  auto holds = depex::Evaluate(*program, [](const kiv::Guid& g) { return g == kInstalled; });
  if (!holds) return Verdict::kRefused;
  return *holds ? Verdict::kTrue : Verdict::kFalse;
}

// A program from opcodes, where a GUID stands for PUSH with that GUID.
struct Op {
  Op(uint8_t opcode) : opcode(opcode) {}
  Op(const kiv::Guid& guid) : opcode(depex::kPush), guid(guid) {}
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
  using namespace depex;
  std::vector<uint8_t> cut_guid = Code({kInstalled});
  cut_guid.resize(1 + 15);
  const struct {
    const char* what;
    std::vector<uint8_t> code;
  } cases[] = {
      {"TRUE", Code({kTrue, kEnd})},
      {"FALSE", Code({kFalse, kEnd})},
      {"installed PPI", Code({kInstalled, kEnd})},
      {"absent PPI", Code({kAbsent, kEnd})},
      {"all of installed and absent", AllOf(std::vector{kInstalled, kAbsent})},
      {"all of installed, twice", AllOf(std::vector{kInstalled, kInstalled})},
      {"OR of both", Code({kAbsent, kInstalled, kOr, kEnd})},
      {"OR of absent", Code({kAbsent, kAbsent, kOr, kEnd})},
      {"NOT absent", Code({kAbsent, kNot, kEnd})},
      // (installed AND NOT absent) OR FALSE, the operands in stack order.
      {"nested", Code({kInstalled, kAbsent, kNot, kAnd, kFalse, kOr, kEnd})},
      {"bytes after END", Code({kTrue, kEnd, 0x42, kAnd})},
      {"empty", {}},
      {"no END", Code({kTrue})},
      {"END on an empty stack", Code({kEnd})},
      {"END with two values", Code({kTrue, kTrue, kEnd})},
      {"AND of one value", Code({kTrue, kAnd, kEnd})},
      {"NOT of nothing", Code({kNot, kTrue, kEnd})},
      {"PUSH with 15 GUID bytes", cut_guid},
      {"SOR", Code({kSor, kTrue, kEnd})},
      {"BEFORE", Code({kBefore})},
      {"AFTER a PPI", Code({kAfter, kInstalled, kEnd})},
      {"unknown opcode", Code({0x42, kEnd})},
  };
  for (const auto& c : cases) ExpectAgreement(c.code, c.what);
}

// Random programs of up to 12 instructions, so never deeper than the guest's
// stack, some cut short inside their last instruction.
TEST(Depex, AgreesWithTheHostLibraryOnRandomPrograms) {
  const std::vector<Op> pool = {depex::kAnd,  depex::kOr,  depex::kNot,   depex::kTrue,
                                depex::kFalse, depex::kEnd, depex::kSor,  depex::kBefore,
                                0x0A,         0xFF,        kInstalled,    kAbsent,
                                kInstalled,   kAbsent,     depex::kTrue,  depex::kAnd};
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
  std::vector<uint8_t> deep(DEPEX_STACK_DEPTH + 1, depex::kTrue);
  deep.insert(deep.end(), DEPEX_STACK_DEPTH, depex::kAnd);
  deep.push_back(depex::kEnd);
  EXPECT_EQ(Host(deep), Verdict::kTrue);
  std::string fault;
  EXPECT_EQ(Guest(deep, &fault), Verdict::kRefused);
  EXPECT_FALSE(fault.empty());

  deep.erase(deep.begin());
  deep.erase(deep.begin() + DEPEX_STACK_DEPTH);
  EXPECT_EQ(Guest(deep), Verdict::kTrue) << "a program of exactly the stack's depth";
}

}  // namespace
