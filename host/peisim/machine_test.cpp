// Calls into guest code: results, exact counts, faults, budget, MM7.
#include <gtest/gtest.h>

#include "test_image.h"

namespace peisim {
namespace {

using testing::At;
namespace guest = testing::guest;

// googletest builds a new fixture object for each test, so a budget, register value or allocation
// set in one does not reach another.
class FreshSimulator : public ::testing::Test {
 protected:
  std::unique_ptr<Simulator> sim = testing::MakeSimulator();
};

struct CallCase {
  const char* name;
  uint32_t function;
  std::vector<uint32_t> args;
  uint32_t eax;
  uint64_t instructions;
  uint32_t stack_bytes;  // arguments + return address + what the code pushed
};

// The stack figures add up as follows. Add has 8 bytes of arguments and a 4-byte return address,
// 12 in all; the push case has the return address and 8 bytes pushed. The nested call takes 32
// bytes for the outer call, then a 4-byte frame, 24 bytes of arguments and a return address, 64 in
// all.
TEST_F(FreshSimulator, CallReturnsEaxWithExactRepeatableCounts) {
  const CallCase cases[] = {
      {"add", guest::kAdd, {2, 40}, 42, 3, 12},
      {"push and pop", guest::kPushPop, {}, 0, 6, 12},
      // CallPtr: 9 instructions, Add's 3, then 3; its frame, 6 arguments and
      // return address below the caller's 7 arguments and return address.
      {"nested call", guest::kCallPtr, {At(guest::kAdd), 5, 6, 0, 0, 0, 0}, 11, 15, 64},
  };
  for (const CallCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The second run must match the first, which shows that a call leaves nothing behind that
    // alters the counts.
    for (int run = 0; run < 2; ++run) {
      CallResult r = sim->Call(At(c.function), c.args);
      ASSERT_TRUE(r.ok()) << r.fault->ToString();
      EXPECT_EQ(r.eax, c.eax);
      EXPECT_EQ(r.instructions, c.instructions);
      EXPECT_EQ(r.stack_bytes, c.stack_bytes);
    }
  }
}

// The services pointer, the PPI and two writable 4-byte cells are passed because QueryArea checks
// them before it answers, and a wrong one ends the call in a fault.
TEST_F(FreshSimulator, ThunkInstructionIsCounted) {
  // Calling a host service directly: the thunk's `ret` is the only instruction.
  CallResult r = sim->Call(
      *sim->ReadPpiMember(kiv::guids::kFlashAreaPpi, 0),
      {sim->PeiServicesPointer(), sim->FlashAreaPpi(), 9, 0, sim->Alloc(4), sim->Alloc(4)});
  ASSERT_TRUE(r.ok()) << r.fault->ToString();
  EXPECT_EQ(r.eax, efi::kNotFound);
  EXPECT_EQ(r.instructions, 1u);
}

struct FaultCase {
  const char* name;
  uint32_t function;
  const char* what;         // a part of the fault text
  // For a failed fetch this is the jump or call that led there, not the target: the stack case
  // names 0x00100000 in its text but blames the `jmp eax` at offset 5.
  uint32_t pc;              // the instruction blamed
  const char* instruction;  // its disassembly
};

TEST_F(FreshSimulator, GuestFaultNamesAccessAddressAndInstruction) {
  const FaultCase cases[] = {
      {"write to the image", guest::kWriteImage,
       "write of 4 bytes at 0xfff80050: image is read-only", At(guest::kWriteImage) + 5,
       "mov dword ptr [eax], 1"},
      {"invalid opcode", guest::kInvalidOpcode, "invalid instruction (#UD",
       At(guest::kInvalidOpcode), "ud2"},
      {"divide error", guest::kDivideByZero, "interrupt 0x00 (#DE divide error)",
       At(guest::kDivideByZero) + 2, "div ecx"},
      {"other interrupt", guest::kGeneralProtection, "interrupt 0x0d",
       At(guest::kGeneralProtection), "int 0xd"},
      {"fetch from the stack", guest::kJumpToStack, "fetch at 0x00100000: stack is not executable",
       At(guest::kJumpToStack) + 5, "jmp eax"},
      {"fetch from unmapped memory", guest::kCallUnmapped, "fetch at 0x12345678: unmapped",
       At(guest::kCallUnmapped) + 5, "call eax"},
      {"port I/O", guest::kPortOut, "port I/O: out of 1 byte at port 0x0080", At(guest::kPortOut),
       "out 0x80, al"},
      {"callee-saved register lost", guest::kClobberEbx,
       "callee-saved EBX changed from 0xb0b0b0b0 to 0x00000005", At(guest::kClobberEbx) + 5, "ret"},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    CallResult r = sim->Call(At(c.function), {});
    // Ends the test when no fault came, since the checks below dereference it.
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.fault->what.find(c.what), std::string::npos) << r.fault->what;
    EXPECT_EQ(r.fault->pc, c.pc);
    EXPECT_EQ(r.fault->instruction, c.instruction);
  }
  // A fault leaves the machine usable.
  EXPECT_EQ(sim->Call(At(guest::kAdd), {1, 2}).eax, 3u);
}

// At entry ESP points at the return address, so the stack argument is at ESP + 4. With ECX 100,
// EDX 7 and 4 on the stack, the code yields 100 + 14 - 4 = 110.
TEST(CallWithRegisters, PassesEcxAndEdxAndTheRestOnTheStack) {
  const uint8_t code[] = {
      0x8D, 0x04, 0x51,        // lea eax, [ecx + 2 * edx]
      0x2B, 0x44, 0x24, 0x04,  // sub eax, [esp + 4]
      0xC3,                    // ret (the caller pops the stack argument)
  };
  auto sim = testing::MakeSimulator({.code = {std::begin(code), std::end(code)}, .entry_offset = 0});
  CallResult r = sim->CallWithRegisters(At(0), 100, 7, {4});
  ASSERT_TRUE(r.ok()) << r.fault->ToString();
  EXPECT_EQ(r.eax, 100u + 2 * 7 - 4);
  EXPECT_EQ(r.instructions, 3u);
  EXPECT_EQ(r.stack_bytes, 8u);  // the stack argument and the return address
  // A plain call leaves neither register holding an argument.
  EXPECT_NE(sim->Call(At(0), {4}).eax, 100u + 2 * 7 - 4);
}

TEST_F(FreshSimulator, BudgetStopsInfiniteLoop) {
  sim->SetInstructionBudget(1000);
  CallResult r = sim->Call(At(guest::kLoop), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.fault->what, "instruction budget of 1000 exceeded");
  // The disassembly shows the jump's absolute target, here the loop's own address, so the expected
  // text is built from where the image lies.
  EXPECT_EQ(
      r.fault->instruction, "jmp 0x" + [] {
        char b[16];
        std::snprintf(b, sizeof b, "%x", At(guest::kLoop));
        return std::string(b);
      }());
  // Exactly the budget ran: the stop comes before instruction 1001, not after it.
  EXPECT_EQ(r.instructions, 1000u);
}

TEST_F(FreshSimulator, Mm7SurvivesBetweenCallsAndIsVisibleToHost) {
  const uint64_t value = 0x1122334455667788ull;
  uint32_t in = sim->Alloc(8), out = sim->Alloc(8);
  sim->Write(in, std::span(reinterpret_cast<const uint8_t*>(&value), 8));
  ASSERT_TRUE(sim->Call(At(guest::kLoadMm7), {in}).ok());
  EXPECT_EQ(sim->ReadMm7(), value);
  // A separate call, so the value has to outlive the return of the one that loaded it.
  ASSERT_TRUE(sim->Call(At(guest::kStoreMm7), {out}).ok());
  EXPECT_EQ(sim->ReadU64(out), value);

  // Guest memory at `out` still holds the first value, so a host write that did not reach the
  // guest's register would show as a mismatch.
  ASSERT_TRUE(sim->WriteMm7(0xCAFEull));
  ASSERT_TRUE(sim->Call(At(guest::kStoreMm7), {out}).ok());
  EXPECT_EQ(sim->ReadU64(out), 0xCAFEull);
}

// Apart from the empty one, each image departs from the default layout in one respect, so the
// expected message ties the refusal to that cause.
TEST(SimulatorCreate, RefusesImagesThatCannotRun) {
  using testing::TeLayout;
  std::vector<uint8_t> truncated = testing::BuildTe();
  // Shorter than the 40 bytes of a TE header.
  truncated.resize(20);
  TeLayout not_code;
  not_code.characteristics = 0x40000040;  // initialised data, read
  TeLayout low;
  // The fetch case above finds the stack at this address, so an image here would collide with it.
  low.te_address = 0x00100000;
  TeLayout entry_outside;
  entry_outside.entry_offset = 0x10000;
  const std::pair<std::vector<uint8_t>, const char*> cases[] = {
      {{}, "not a TE image"},
      {truncated, "not a TE image"},
      {testing::BuildTe(not_code), "not code"},
      {testing::BuildTe(low), "would lie in the simulator's memory"},
      {testing::BuildTe(entry_outside), "lies in no section"},
  };
  for (const auto& [bytes, message] : cases) {
    auto sim = Simulator::Create(bytes);
    ASSERT_FALSE(sim);
    EXPECT_NE(sim.error.find(message), std::string::npos) << sim.error;
  }
}

}  // namespace
}  // namespace peisim
