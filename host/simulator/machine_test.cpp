// Calls into guest code: results, exact counts, fault kinds, budget, MM7.
#include <gtest/gtest.h>

#include <functional>

#include "guids.h"
#include "test_image.h"

namespace kiv::simulator {
namespace {

// GoogleTest builds a new fixture object for each test, so a budget set or an MM7 value left by
// one test cannot reach the next.
class FreshSimulator : public ::testing::Test {
 protected:
  std::unique_ptr<Simulator> sim = MakeSimulator();
};

struct CallCase {
  const char* name;
  uint32_t function;
  std::vector<uint32_t> args;
  uint32_t eax;
  uint64_t instructions;
  uint32_t stack_bytes;  // arguments + return address + what the code pushed
};

// Each case runs twice on the same simulator. The second run must give the same figures, so
// neither the instruction count nor the stack measure may carry over from the first.
TEST_F(FreshSimulator, CallReturnsEaxWithExactRepeatableCounts) {
  // The stack figures add up in 4-byte words. Add has 2 arguments and a return address, so 12. The
  // nested call has 7 arguments and a return address (32), then 4 bytes of frame, 6 arguments and
  // a second return address (32), so 64.
  const CallCase cases[] = {
      {"add", kAdd, {2, 40}, 42, 3, 12},
      {"push and pop", kPushPop, {}, 0, 6, 12},
      // CallPtr: 9 instructions, Add's 3, then 3; its frame, 6 arguments and
      // return address below the caller's 7 arguments and return address.
      {"nested call", kCallPtr, {At(kAdd), 5, 6, 0, 0, 0, 0}, 11, 15, 64},
  };
  for (const CallCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (int run = 0; run < 2; ++run) {
      CallResult r = sim->Call(At(c.function), c.args);
      ASSERT_TRUE(r.ok()) << r.fault->ToString();
      EXPECT_EQ(r.eax, c.eax);
      EXPECT_EQ(r.instructions, c.instructions);
      EXPECT_EQ(r.stack_bytes, c.stack_bytes);
    }
  }
}

TEST_F(FreshSimulator, ThunkInstructionIsCounted) {
  // Calling a host service directly: the thunk's `ret` is the only instruction.
  CallResult r = sim->Call(
      *sim->ReadPpiMember(guids::kFlashAreaPpi, 0),
      {sim->PeiServicesPointer(), sim->FlashAreaPpi(), 9, 0, sim->Alloc(4), sim->Alloc(4)});
  ASSERT_TRUE(r.ok()) << r.fault->ToString();
  EXPECT_EQ(r.eax, efi::kSuccess);
  EXPECT_EQ(r.instructions, 1u);
}

// Each kind of fault the machine tells apart, as a guest (or a host call)
// makes it: the kind, the address it names and the instruction it blames.
struct FaultCase {
  const char* name;
  FaultKind kind;
  // Runs on the case's own new simulator just before the call, for faults that need a policy, a
  // budget or a broken machine first.
  std::function<void(Simulator&)> setup;
  uint32_t function;
  std::vector<uint32_t> args;
  // What this holds depends on the kind: the memory touched for a bad access, the port number for
  // port I/O, and for hlt the byte after the instruction, one past pc.
  uint64_t address;
  uint32_t pc;              // the instruction blamed
  std::string instruction;  // its disassembly
};

TEST(FaultKinds, EachKindArisesNamingAddressAndInstruction) {
  const auto none = [](Simulator&) {};
  const uint32_t ps = Machine::kServicesBase;  // the services pointer
  // The call instruction lies 0x1A bytes into the guest function. A fault raised inside a host
  // service is blamed on this guest call, not on the thunk it reached.
  const uint32_t call_slot = At(kCallSlot) + 0x1A;
  const char* const call_slot_insn = "call dword ptr [eax + ecx]";
  // The two rows marked "(not called)" fail before any guest instruction runs, so address and pc
  // are both the function's entry. The oversized argument list has kStackSize / 8 + 1 words, which
  // is 4 bytes more than half the stack.
  const FaultCase cases[] = {
      {"read of unmapped memory",
       FaultKind::kUnmapped,
       none,
       kReadByteAt,
       {0x12345678, 0},
       0x12345678,
       At(kReadByteAt) + 8,
       "movzx eax, byte ptr [ecx + eax]"},
      {"fetch from unmapped memory",
       FaultKind::kUnmapped,
       none,
       kCallUnmapped,
       {},
       0x12345678,
       At(kCallUnmapped) + 5,
       "call eax"},
      {"write to the image",
       FaultKind::kProtection,
       none,
       kWriteImage,
       {},
       kCodeAddress,
       At(kWriteImage) + 5,
       "mov dword ptr [eax], 1"},
      {"fetch from the stack",
       FaultKind::kProtection,
       none,
       kJumpToStack,
       {},
       Machine::kStackBase,
       At(kJumpToStack) + 5,
       "jmp eax"},
      {"read outside the policy",
       FaultKind::kAccessPolicy,
       [](Simulator& s) { s.SetAccessPolicy(AccessPolicy{}); },
       kReadByteAt,
       {Machine::kHobBase, 0},
       Machine::kHobBase,
       At(kReadByteAt) + 8,
       "movzx eax, byte ptr [ecx + eax]"},
      {"endless loop",
       FaultKind::kInstructionBudget,
       [](Simulator& s) { s.SetInstructionBudget(1000); },
       kLoop,
       {},
       At(kLoop),
       At(kLoop),
       Format("jmp 0x%x", At(kLoop))},
      {"divide error",
       FaultKind::kInterrupt,
       none,
       kDivideByZero,
       {},
       At(kDivideByZero) + 2,
       At(kDivideByZero) + 2,
       "div ecx"},
      {"software interrupt",
       FaultKind::kInterrupt,
       none,
       kGeneralProtection,
       {},
       At(kGeneralProtection),
       At(kGeneralProtection),
       "int 0xd"},
      {"invalid opcode",
       FaultKind::kInvalidInstruction,
       none,
       kInvalidOpcode,
       {},
       At(kInvalidOpcode),
       At(kInvalidOpcode),
       "ud2"},
      {"port I/O",
       FaultKind::kPortIo,
       none,
       kPortOut,
       {},
       0x80,
       At(kPortOut),
       "out 0x80, al"},
      {"hlt",
       FaultKind::kHalted,
       none,
       kHalt,
       {},
       At(kHalt) + 1,
       At(kHalt),
       "hlt"},
      {"callee-saved register lost",
       FaultKind::kBadReturn,
       none,
       kClobberEbx,
       {},
       At(kClobberEbx),
       At(kClobberEbx) + 5,
       "ret"},
      {"service output in the image",
       FaultKind::kServiceMisuse,
       none,
       kCallSlot,
       {ps, KIV_PEI_SERVICE_OFFSET(GetHobList), kCodeAddress, 0, 0, 0},
       kCodeAddress,
       call_slot,
       call_slot_insn},
      {"unimplemented service",
       FaultKind::kUnimplementedService,
       none,
       kCallSlot,
       {ps, 0x1C, 0, 0, 0, 0},
       Simulator::kServicesTableAddress + 0x1C,
       call_slot,
       call_slot_insn},
      {"arguments past the stack", FaultKind::kBadCall, none, kAdd,
       std::vector<uint32_t>(Machine::kStackSize / 8 + 1), At(kAdd), At(kAdd),
       "(not called)"},
      {"engine failed before",
       FaultKind::kEngine,
       [](Simulator& s) { s.machine().Break("uc_hook_add of a test hook failed"); },
       kAdd,
       {1, 2},
       At(kAdd),
       At(kAdd),
       "(not called)"},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new simulator for each case keeps one case's policy, budget or broken engine out of the
    // next.
    auto sim = MakeSimulator();
    c.setup(*sim);
    CallResult r = sim->Call(At(c.function), c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.fault->kind, c.kind);
    EXPECT_EQ(r.fault->address, c.address);
    EXPECT_EQ(r.fault->pc, c.pc);
    EXPECT_EQ(r.fault->instruction, c.instruction);
    // A broken machine stays broken, so the engine case cannot make the follow-up call.
    if (c.kind != FaultKind::kEngine) {
      // A fault leaves the machine usable.
      sim->SetAccessPolicy(std::nullopt);
      // The endless loop case still has its budget of 1000 here. Add's 3 instructions fit only
      // because the count starts again with each call.
      EXPECT_EQ(sim->Call(At(kAdd), {1, 2}).eax, 3u);
    }
  }
}

TEST(FaultKinds, TextsSayWhatHappenedInWords) {
  auto sim = MakeSimulator();
  // 0xb0b0b0b0 is what EBX held when the function was entered, and 5 is what the function left in
  // it.
  EXPECT_EQ(sim->Call(At(kClobberEbx), {}).fault->what,
            "returned with callee-saved EBX changed from 0xb0b0b0b0 to 0x00000005");
  EXPECT_EQ(sim->Call(At(kDivideByZero), {}).fault->what,
            "interrupt 0x00 (#DE divide error)");
  // Break has to come last, because each later call on this simulator reports the reason given
  // here.
  sim->machine().Break("uc_emu_stop failed: for a test");
  EXPECT_EQ(sim->Call(At(kAdd), {1, 2}).fault->what,
            "the machine is broken: uc_emu_stop failed: for a test");
}

// The code computes ecx + 2 * edx - [esp + 4], which is 100 + 14 - 4 = 110. At entry [esp] holds
// the return address, so the only stack argument is at [esp + 4].
TEST(CallWithRegisters, PassesEcxAndEdxAndTheRestOnTheStack) {
  const uint8_t code[] = {
      0x8D, 0x04, 0x51,        // lea eax, [ecx + 2 * edx]
      0x2B, 0x44, 0x24, 0x04,  // sub eax, [esp + 4]
      0xC3,                    // ret (the caller pops the stack argument)
  };
  // The image holds just these bytes with its entry at offset 0, so At(0) is the address of the
  // lea.
  auto sim = MakeSimulator({.code = {std::begin(code), std::end(code)}, .entry_offset = 0});
  CallResult r = sim->CallWithRegisters(At(0), 100, 7, {4});
  ASSERT_TRUE(r.ok()) << r.fault->ToString();
  EXPECT_EQ(r.eax, 100u + 2 * 7 - 4);
  EXPECT_EQ(r.instructions, 3u);
  EXPECT_EQ(r.stack_bytes, 8u);  // the stack argument and the return address
  // A plain call leaves neither register holding an argument.
  EXPECT_NE(sim->Call(At(0), {4}).eax, 100u + 2 * 7 - 4);
}

// The loop is a single jmp to itself, so the count is the number of jumps made. A failed call
// still reports how many instructions it ran.
TEST_F(FreshSimulator, BudgetStopsInfiniteLoopAtItsCount) {
  sim->SetInstructionBudget(1000);
  CallResult r = sim->Call(At(kLoop), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.fault->what, "instruction budget of 1000 exceeded");
  EXPECT_EQ(r.instructions, 1000u);
}

TEST_F(FreshSimulator, FailedHostWriteNamesTheEngineCall) {
  const uint8_t byte = 1;
  Done s = sim->machine().Write(0x12345678, &byte, 1);
  ASSERT_FALSE(s);
  // rfind with start position 0 matches only at the beginning, so this tests for a prefix. The
  // engine's own reason follows it and is left open.
  EXPECT_EQ(s.error.rfind("uc_mem_write of 1 byte at 0x12345678 failed: ", 0), 0u) << s.error;
  EXPECT_FALSE(sim->Write(0x12345678, std::span(&byte, 1)));
}

TEST_F(FreshSimulator, Mm7SurvivesBetweenCallsAndIsVisibleToHost) {
  // All eight bytes differ, so a swapped or shortened transfer would show.
  const uint64_t value = 0x1122334455667788ull;
  uint32_t in = sim->Alloc(8), out = sim->Alloc(8);
  EXPECT_TRUE(sim->Write(in, std::span(reinterpret_cast<const uint8_t*>(&value), 8)));
  ASSERT_TRUE(sim->Call(At(kLoadMm7), {in}).ok());
  EXPECT_EQ(sim->ReadMm7(), value);
  // This is a separate guest call, so the value comes through only if MM7 is kept from the call
  // that loaded it.
  ASSERT_TRUE(sim->Call(At(kStoreMm7), {out}).ok());
  EXPECT_EQ(sim->ReadU64(out), value);

  // Now the host sets the register and the guest stores it. The out buffer still holds the earlier
  // value, so reading exactly 0xCAFE shows that the upper bytes were overwritten too.
  ASSERT_TRUE(sim->WriteMm7(0xCAFEull));
  ASSERT_TRUE(sim->Call(At(kStoreMm7), {out}).ok());
  EXPECT_EQ(sim->ReadU64(out), 0xCAFEull);
}

TEST(SimulatorCreate, RefusesImagesThatCannotRun) {
  std::vector<uint8_t> truncated = BuildTe();
  // A TE header takes 40 bytes, so 20 bytes cut it off in the middle.
  truncated.resize(20);
  TeLayout not_code;
  not_code.characteristics = 0x40000040;  // initialised data, read
  TeLayout low;
  low.te_address = 0x00100000;
  TeLayout entry_outside;
  // This places the entry point beyond the section the image contains.
  entry_outside.entry_offset = 0x10000;
  const std::pair<std::vector<uint8_t>, const char*> cases[] = {
      {{}, "not a TE image"},
      {truncated, "not a TE image"},
      {BuildTe(not_code), "not code"},
      {BuildTe(low), "would lie in the simulator's memory"},
      {BuildTe(entry_outside), "lies in no section"},
  };
  for (const auto& [bytes, message] : cases) {
    auto sim = Simulator::Create(bytes);
    ASSERT_FALSE(sim);
    // Only a part of the message is compared, so the text around it may change without breaking
    // the test.
    EXPECT_NE(sim.error.find(message), std::string::npos) << sim.error;
  }
}

}  // namespace
}  // namespace kiv::simulator
