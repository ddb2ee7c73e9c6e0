// The service client against PPIs the test installs: host members that
// record what the client laid out and answer as the module would, and guest
// members that report an assertion, hit breakpoints or fault.
#include "service_client.h"

#include <gtest/gtest.h>

#include <functional>

#include "guids.h"
#include "test_image.h"

namespace kiv::simulator {
namespace {

const Guid kVendor = GuidOf("11111111-2222-3333-4444-555555555555");
const Guid kOther = GuidOf("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");

// Starts with neither variable PPI installed; each test installs the members it needs, and the
// client finds them because it looks the PPI up at call time. The simulator is declared first
// since the machine reference and the client are initialised from it.
class NoVariablePpiYet : public ::testing::Test {
 protected:
  std::unique_ptr<Simulator> sim = MakeSimulator();
  Machine& machine = sim->machine();
  ServiceClient client{*sim};
  // Overwritten, like the arguments below, by the next host member that runs, so a test must check
  // both before it calls again.
  std::string hit;             // the member that ran last
  std::vector<uint32_t> args;  // its stack arguments, PeiServices first

  // A host member that records its first n arguments, then answers.
  uint32_t HostMember(
      std::string name, unsigned n, std::function<void()> answer = [] {}) {
    // The thunk copies the name, count and answer but refers to the fixture, so it is good only
    // while the fixture lives. The arguments are recorded before the answer runs, which lets an
    // answer write through them. A slot that cannot be read is left out, which shows as a short
    // list.
    return machine.AddThunk([this, name, n, answer] {
      hit = name;
      args.clear();
      for (unsigned i = 0; i < n; ++i)
        if (auto v = machine.StackArg(name, i)) args.push_back(*v);
      answer();
      machine.SetEax(efi::kSuccess);
    });
  }
  // Installs a PPI with this member table through InstallPpi, as a PEIM does.
  void Install(const Guid& guid, const std::vector<uint32_t>& members) {
    const uint32_t table = sim->Alloc(uint32_t(4 * members.size()));
    for (size_t i = 0; i < members.size(); ++i)
      ASSERT_TRUE(sim->WriteU32(table + 4 * i, members[i]));
    const uint32_t descriptor = sim->Alloc(kPpiDescriptorBytes);
    // One descriptor is the whole list, so it carries the terminating flag as well as the PPI
    // flag.
    ASSERT_TRUE(sim->WriteU32(descriptor + KIV_PEI_PPI_DESCRIPTOR_OFFSET(Flags),
                              EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST));
    ASSERT_TRUE(sim->WriteU32(descriptor + KIV_PEI_PPI_DESCRIPTOR_OFFSET(Guid),
                              sim->AllocGuid(guid)));
    ASSERT_TRUE(sim->WriteU32(descriptor + KIV_PEI_PPI_DESCRIPTOR_OFFSET(Ppi), table));
    CallResult r = sim->Call(
        At(kCallSlot),
        {sim->PeiServicesPointer(), KIV_PEI_SERVICE_OFFSET(InstallPpi), descriptor, 0, 0, 0});
    // A fatal assertion leaves only this helper, not the test that called it; the test then goes
    // on without the PPI.
    ASSERT_TRUE(r.ok()) << r.fault->ToString();
    ASSERT_EQ(r.eax, efi::kSuccess);
  }
  // Whether [address, address + n) is a whole caller buffer: the guest may
  // write it and nothing after it.
  bool WholeBuffer(uint32_t address, uint32_t n) {
    // The second half pins the end of the buffer: one byte more must already be out of reach. The
    // start is not checked.
    return machine.GuestCanWrite(address, n) && !machine.GuestCanWrite(address, n + 1);
  }
  std::vector<uint8_t> Bytes(uint32_t address, size_t n) {
    // A failed read gives an empty vector, so the comparison in the test fails instead of an empty
    // optional being dereferenced.
    return sim->Read(address, n).value_or(std::vector<uint8_t>{});
  }
};

TEST_F(NoVariablePpiYet, GetVariableLaysOutEachArgumentAndReadsTheOutputsBack) {
  std::optional<uint32_t> size_passed;
  const uint32_t get = HostMember("Get", 6, [&] {
    // Must be read during the call: the answer puts 3 in the same place, and afterwards the 8
    // passed in is gone.
    size_passed = sim->ReadU32(args[4]);
    ASSERT_TRUE(sim->WriteU32(args[3], 0x80000007));
    ASSERT_TRUE(sim->WriteU32(args[4], 3));
    ASSERT_TRUE(sim->Write(args[5], std::vector<uint8_t>{'a', 'b', 'c'}));
  });
  // The Get thunk is made beforehand so that its address can be compared with the member the
  // client reports; the other two fill the table so that Get sits at its own index.
  Install(guids::kVarServicePpi, {HostMember("Set", 6), get, HostMember("Next", 4)});

  auto r = client.GetVariable({.name = u"Lang", .guid = kVendor, .data_size = 8});
  ASSERT_TRUE(r) << r.error;
  ASSERT_FALSE(r->call.fault) << r->call.fault->ToString();
  EXPECT_EQ(hit, "Get");
  EXPECT_EQ(r->member, get);
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(args[0], sim->PeiServicesPointer());
  // Four UTF-16 units and the NUL, low byte first: 2 * 4 + 2 = 10 bytes, with no slack after them.
  EXPECT_EQ(Bytes(args[1], 10), (std::vector<uint8_t>{'L', 0, 'a', 0, 'n', 0, 'g', 0, 0, 0}));
  EXPECT_TRUE(WholeBuffer(args[1], 10));
  EXPECT_EQ(sim->ReadGuid(args[2]), kVendor);
  EXPECT_TRUE(WholeBuffer(args[3], 4));
  EXPECT_EQ(size_passed, 8u);
  EXPECT_TRUE(WholeBuffer(args[5], 8));

  EXPECT_EQ(r->status, efi::kSuccess);
  EXPECT_EQ(r->attributes, 0x80000007u);
  EXPECT_EQ(r->data_size, 3u);
  // The member wrote 3 of the 8 bytes; the other 5 still hold the default fill, which proves that
  // the result is the full buffer and not cut to the size answered.
  EXPECT_EQ(r->data, (std::vector<uint8_t>{'a', 'b', 'c', 0xCC, 0xCC, 0xCC, 0xCC, 0xCC}));
  EXPECT_EQ(r->call.instructions, 1u);  // the thunk's `ret`
}

TEST_F(NoVariablePpiYet, GetNextVariableNameWritesTheNameAndReadsTheAnswerBack) {
  std::vector<uint8_t> name_passed;
  const uint32_t next = HostMember("Next", 4, [&] {
    // Copied inside the call, since the member's answer goes into the buffer that brought the name
    // in.
    name_passed = Bytes(args[2], 16);
    ASSERT_TRUE(sim->WriteU32(args[1], 10));
    ASSERT_TRUE(sim->Write(args[2], std::vector<uint8_t>{'N', 0, 'e', 0, 'x', 0, 't', 0, 0, 0}));
    ASSERT_TRUE(sim->Write(args[3], kOther));
  });
  Install(guids::kVarServicePpi, {HostMember("Set", 6), HostMember("Get", 6), next});

  // The name needs 10 bytes and name_size asks for 16, so the larger wins and 6 bytes of fill
  // follow the NUL.
  auto r =
      client.GetNextVariableName({.name = u"Prev", .guid = kVendor, .name_size = 16, .fill = 0xEE});
  ASSERT_TRUE(r) << r.error;
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0], sim->PeiServicesPointer());
  EXPECT_TRUE(WholeBuffer(args[1], 4));
  EXPECT_EQ(name_passed, (std::vector<uint8_t>{'P', 0, 'r', 0, 'e', 0, 'v', 0, 0, 0,  // and its NUL
                                               0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
  EXPECT_TRUE(WholeBuffer(args[2], 16));
  EXPECT_TRUE(WholeBuffer(args[3], 16));

  EXPECT_EQ(r->name_size, 10u);
  // Cut at the first NUL of the 16-byte buffer, so the leftover fill does not get into the name.
  EXPECT_EQ(r->name, u"Next");
  EXPECT_EQ(r->name_buffer.size(), 16u);
  EXPECT_EQ(r->guid, kOther);
}

TEST_F(NoVariablePpiYet, SetVariablePassesAttributesSizeAndData) {
  Install(guids::kVarServicePpi,
          {HostMember("Set", 6), HostMember("Get", 6), HostMember("Next", 4)});
  auto r =
      client.SetVariable({.name = u"Mode", .guid = kVendor, .attributes = 7, .data = {1, 2, 3}});
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(hit, "Set");
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(Bytes(args[1], 10), (std::vector<uint8_t>{'M', 0, 'o', 0, 'd', 0, 'e', 0, 0, 0}));
  EXPECT_EQ(sim->ReadGuid(args[2]), kVendor);
  // Attributes and DataSize travel by value in their slots, unlike in GetVariable, where both are
  // pointers. The size was not chosen, so it comes from the 3 data bytes.
  EXPECT_EQ(args[3], 7u);
  EXPECT_EQ(args[4], 3u);
  EXPECT_EQ(Bytes(args[5], 3), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(WholeBuffer(args[5], 3));
}

// What a test probing the parameter checks asks for, and what the member
// then finds in its arguments.
TEST_F(NoVariablePpiYet, NullPointersAndChosenSizesReachTheMember) {
  Install(guids::kVarServicePpi,
          {HostMember("Set", 6), HostMember("Get", 6), HostMember("Next", 4)});
  struct Case {
    const char* name;
    // Held as a function so that the call runs inside the loop, where its recorded arguments are
    // still there to check.
    std::function<Result<ServiceResult>()> call;
    std::vector<bool> zero;  // per argument after PeiServices: a null pointer (or 0)
  };
  const Case cases[] = {
      {"GetVariable, every pointer null",
       [&] {
         return client.GetVariable({.null_name = true,
                                    .null_guid = true,
                                    .null_attributes = true,
                                    .null_data_size = true,
                                    .null_data = true});
       },
       {true, true, true, true, true}},
      {"GetVariable, no data buffer",
       [&] { return client.GetVariable({.data_size = 4, .null_data = true}); },
       {false, false, false, false, true}},
      {"SetVariable, no data bytes but a Data pointer",
       [&] { return client.SetVariable({.empty_data = true}); },
       {false, false, true, true, false}},
      {"GetNextVariableName, every pointer null",
       [&] {
         return client.GetNextVariableName(
             {.null_name_size = true, .null_name = true, .null_guid = true});
       },
       {true, true, true}},
      {"SetVariable, no data but a size",
       [&] { return client.SetVariable({.attributes = 7, .data_size = 5, .null_name = true}); },
       {true, false, false, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.call();
    ASSERT_TRUE(r) << r.error;
    // The services pointer takes slot 0, hence the extra one here and the i + 1 below: 5 flags go
    // with 6 slots, 3 flags with 4.
    ASSERT_EQ(args.size(), c.zero.size() + 1);
    for (size_t i = 0; i < c.zero.size(); ++i) {
      if (c.zero[i])
        EXPECT_EQ(args[i + 1], 0u) << "argument " << i + 1;
      else
        EXPECT_NE(args[i + 1], 0u) << "argument " << i + 1;
    }
  }
  // Rests on the order of the table: the recorded arguments are those of its last case, the
  // SetVariable that claims 5 bytes with no data.
  EXPECT_EQ(args[4], 5u) << "SetVariable's DataSize as chosen";

  // A chosen buffer smaller than the size claimed, as a caller that lies.
  auto r = client.GetVariable({.data_size = 64, .data_buffer = 2});
  ASSERT_TRUE(r) << r.error;
  // The claim and the buffer are independent: the member is told 64, yet only 2 bytes can be
  // written and 2 are read back.
  EXPECT_EQ(sim->ReadU32(args[4]), 64u);
  EXPECT_TRUE(WholeBuffer(args[5], 2));
  EXPECT_EQ(r->data.size(), 2u);
}

// Under a policy, a call may write its output buffers and nothing else it
// is given.
TEST_F(NoVariablePpiYet, CallsUnderAPolicyMayWriteOnlyTheirOutputs) {
  // Members of another image that write a byte through one argument.
  auto write_through = [](uint8_t arg) {
    // On entry [esp] is the return address and PeiServices is at esp + 4, so argument n lies at 4
    // + 4 * n: Data, argument 5, is at 24.
    const uint8_t disp = uint8_t(4 + 4 * arg);
    return std::vector<uint8_t>{0x8B, 0x44, 0x24, disp,  // mov eax, [esp + disp]
                                0xC6, 0x00, 0x01,        // mov byte [eax], 1
                                0x31, 0xC0,              // xor eax, eax
                                0xC3};                   // ret
  };
  TeLayout layout{.code = write_through(1), .entry_offset = 0, .te_address = 0xFFF00000};
  // The order fixes which member each stub becomes. A stub is 4 + 3 + 2 + 1 = 10 bytes long, which
  // is where the steps of 10 in the member table below come from.
  for (uint8_t arg : {5, 3}) {
    const auto more = write_through(arg);
    layout.code.insert(layout.code.end(), more.begin(), more.end());
  }
  auto mapped = sim->MapExtraImage(BuildTe(layout));
  ASSERT_TRUE(mapped) << mapped.error;
  const uint32_t code = *mapped.value;
  // SetVariable writes its name, GetVariable its Data, GetNextVariableName its GUID.
  Install(guids::kVarServicePpi, {code, code + 10, code + 20});

  // An empty policy lists no memory of its own, so the rights to the argument buffers can come
  // only from the widening the client does for the call.
  client.SetAccessPolicy(AccessPolicy{});
  auto set = client.SetVariable({.data = {1}});
  ASSERT_TRUE(set) << set.error;
  ASSERT_TRUE(set->call.fault);
  // The kind matters: the policy stopped the write, not the memory map. The same call at the end
  // of the test, with the policy taken off, runs through.
  EXPECT_EQ(set->call.fault->kind, FaultKind::kAccessPolicy);
  auto get = client.GetVariable({.data_size = 2});
  ASSERT_TRUE(get) << get.error;
  EXPECT_FALSE(get->call.fault) << get->call.fault->ToString();
  // The guest wrote the first byte and the second keeps its fill, so the write went through the
  // Data pointer.
  EXPECT_EQ(get->data, (std::vector<uint8_t>{1, 0xCC}));
  auto next = client.GetNextVariableName({.guid = kVendor});
  ASSERT_TRUE(next) << next.error;
  EXPECT_FALSE(next->call.fault) << next->call.fault->ToString();
  // The vendor GUID passed in begins with 0x11, so a 1 here can only be the guest's write.
  EXPECT_EQ(next->guid[0], 1);

  client.SetAccessPolicy(std::nullopt);
  set = client.SetVariable({.data = {1}});
  ASSERT_TRUE(set) << set.error;
  EXPECT_FALSE(set->call.fault) << set->call.fault->ToString();
}

TEST_F(NoVariablePpiYet, TakesItsBuffersFromTheSourceItIsGiven) {
  Install(guids::kVarServicePpi,
          {HostMember("Set", 6), HostMember("Get", 6), HostMember("Next", 4)});
  const uint32_t pool = sim->Alloc(0x1000);
  std::vector<std::pair<uint32_t, uint8_t>> asked;  // size, fill
  client.SetBufferSource([&](uint32_t size, uint8_t fill) {
    asked.push_back({size, fill});
    // Each buffer ends where the pool ends, so the three overlap and overwrite one another. That
    // is enough here, because the test looks at requests and addresses and not at contents.
    return pool + 0x1000 - size;
  });
  auto r = client.GetNextVariableName({.name = u"A", .name_size = 8, .fill = 0xEE});
  ASSERT_TRUE(r) << r.error;
  // In argument order: the 4-byte size, the name buffer at max(8, 2 * 1 + 2) = 8 with the chosen
  // fill, then the 16-byte GUID. Only the name buffer gets the caller's fill.
  EXPECT_EQ(asked, (std::vector<std::pair<uint32_t, uint8_t>>{{4, 0}, {8, 0xEE}, {16, 0}}));
  EXPECT_EQ(args[1], pool + 0x1000 - 4);
  EXPECT_EQ(args[2], pool + 0x1000 - 8);
  EXPECT_EQ(args[3], pool + 0x1000 - 16);
}

TEST_F(NoVariablePpiYet, ReachesEachServiceThroughEitherPpi) {
  Install(guids::kVarServicePpi,
          {HostMember("Set", 6), HostMember("Get", 6), HostMember("Next", 4)});
  // This table has no SetVariable, so Get and Next sit one place earlier; the distinct names would
  // expose an index taken from the wrong PPI.
  Install(guids::kReadOnlyVariablePpi,
          {HostMember("read-only Get", 6), HostMember("read-only Next", 4)});
  struct Case {
    std::function<Result<ServiceResult>()> call;
    const char* member;
  };
  const Case cases[] = {
      {[&] { return client.SetVariable({}); }, "Set"},
      {[&] { return client.GetVariable({}); }, "Get"},
      {[&] { return client.GetNextVariableName({}); }, "Next"},
      {[&] { return client.GetVariable({}, VariablePpi::kReadOnly); }, "read-only Get"},
      {[&] { return client.GetNextVariableName({}, VariablePpi::kReadOnly); }, "read-only Next"},
      {[&] { return client.Call(VariablePpi::kReadOnly, VariableService::kGetVariable, {}); },
       "read-only Get"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    auto r = c.call();
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(hit, c.member);
  }
  // Only the raw call can ask for this pair, as SetVariable takes no PPI. It is refused from the
  // index alone, before the table is looked up.
  auto set = client.Call(VariablePpi::kReadOnly, VariableService::kSetVariable, {});
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error, "EFI_PEI_READ_ONLY_VARIABLE_PPI has no SetVariable");
}

TEST_F(NoVariablePpiYet, RefusesToCallAPpiThatIsNotInstalled) {
  auto get = client.GetVariable({});
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error, "VAR_SERVICE_PPI " + FormatGuid(guids::kVarServicePpi) +
                           " is not installed");
  auto next = client.GetNextVariableName({}, VariablePpi::kReadOnly);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error,
            "EFI_PEI_READ_ONLY_VARIABLE_PPI " + FormatGuid(guids::kReadOnlyVariablePpi) +
                " is not installed");
}

TEST_F(NoVariablePpiYet, GivesEachCallItsOwnReportsBreakpointsAndFault) {
  // Guest code stands in all three slots, so the reports, breakpoints and fault arise from
  // executed instructions and not from a host answer.
  Install(guids::kVarServicePpi,
          {At(kAssertMember), At(kTwoBreakpoints), At(kWriteImage)});
  // The second round is the one that counts: the simulator then holds two reports, and the result
  // must carry only the new one.
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    auto set = client.SetVariable({});
    ASSERT_TRUE(set) << set.error;
    EXPECT_EQ(set->asserts, (std::vector<AssertReport>{{"m.c", 42, "x"}}));
    EXPECT_EQ(set->breakpoints, 0u);
  }
  EXPECT_EQ(sim->Asserts().size(), 2u) << "the simulator keeps them all";

  auto get = client.GetVariable({});
  ASSERT_TRUE(get) << get.error;
  EXPECT_EQ(get->status, 7u);
  EXPECT_EQ(get->breakpoints, 2u);
  EXPECT_TRUE(get->asserts.empty());

  // A fault is the call's outcome, not a failure to make it.
  auto next = client.GetNextVariableName({});
  ASSERT_TRUE(next) << next.error;
  ASSERT_TRUE(next->call.fault);
  // No policy is set in this test, so it is the memory map that refuses the write to the image.
  EXPECT_EQ(next->call.fault->kind, FaultKind::kProtection);
}

}  // namespace
}  // namespace kiv::simulator
