// The debug agent: assertion reports through int 0x21, and int3.
#include <gtest/gtest.h>

#include "test_image.h"

namespace kiv::simulator {
namespace {

// GoogleTest builds this fixture anew for each test, so simulators, and what they have logged, are
// not shared between tests.
class NoReportsYet : public ::testing::Test {
 protected:
  std::unique_ptr<Simulator> sim = MakeSimulator();

  // Copies the text plus a closing NUL into the guest, since a string_view need not have one, and
  // returns the address to pass as an argument.
  uint32_t Ascii(std::string_view text) {
    std::vector<uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    return sim->AllocBytes(bytes);
  }
};

TEST_F(NoReportsYet, AssertReportIsRecordedAndAnsweredWithAgentStatus) {
  const uint32_t file = Ascii("Variable.c"), expression = Ascii("Size <= Max");
  CallResult first = sim->Call(At(kAgentCall), {1, file, 42, expression});
  ASSERT_TRUE(first.ok()) << first.fault->ToString();
  EXPECT_EQ(first.eax, 0u);
  sim->SetAgentStatus(0x1234);
  EXPECT_EQ(sim->Call(At(kAgentCall), {1, file, 7, expression}).eax, 0x1234u);
  EXPECT_EQ(sim->Asserts(), (std::vector<AssertReport>{{"Variable.c", 42, "Size <= Max"},
                                                       {"Variable.c", 7, "Size <= Max"}}));
  sim->ClearLogs();
  EXPECT_TRUE(sim->Asserts().empty());
}

TEST_F(NoReportsYet, BreakpointsAreCountedAndPassedOver) {
  CallResult r = sim->Call(At(kTwoBreakpoints), {});
  ASSERT_TRUE(r.ok()) << r.fault->ToString();
  EXPECT_EQ(r.eax, 7u);
  EXPECT_EQ(sim->Breakpoints(), 2u);
}

TEST_F(NoReportsYet, MisusedAgentTrapFaults) {
  const uint32_t file = Ascii("a.c");
  // Eight bytes with no NUL, so reading the Description must end in a fault rather than in a
  // string.
  const uint32_t unterminated = sim->AllocBytes(std::vector<uint8_t>(8, 'x'));
  struct Case {
    const char* name;
    uint32_t function;
    std::vector<uint32_t> args;
    const char* what;
  };
  const Case cases[] = {
      {"EAX not 0", kTrapWithEax, {}, "debug agent trap with EAX 0x00000001 instead of 0"},
      {"unknown service",
       kAgentCall,
       {2, file, 1, file},
       "debug agent trap with unknown service 2"},
      {"null file name",
       kAgentCall,
       {1, 0, 1, file},
       "assertion report: FileName 0x00000000 is not readable"},
      {"unterminated expression",
       kAgentCall,
       {1, file, 1, unterminated},
       "assertion report: Description"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallResult r = sim->Call(At(c.function), c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.fault->kind, FaultKind::kServiceMisuse);
    // rfind with position 0 matches only at the start, so a case can leave out the addresses that
    // follow its prefix.
    EXPECT_EQ(r.fault->what.rfind(c.what, 0), 0u) << r.fault->what;
    EXPECT_EQ(r.fault->instruction, "int 0x21");
  }
  // The last case gets as far as a readable file name, yet must leave no report either.
  EXPECT_TRUE(sim->Asserts().empty());
}

}  // namespace
}  // namespace kiv::simulator
