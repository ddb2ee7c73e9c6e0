// PEI services and the flash-area service, reached from guest code through
// the services table and the PPI's member table.
#include <gtest/gtest.h>

#include <functional>

#include "test_image.h"

namespace peisim {
namespace {

using testing::At;
namespace guest = testing::guest;
namespace slot = efi::services_table;

constexpr uint32_t kUntouched = 0xCCCCCCCC;  // a fresh buffer's fill, as a u32

// googletest builds a new fixture object for each test, so a test starts with a simulator of its
// own, in which the flash-area PPI is the one PPI installed. Counts such as 1u and 2u below rest
// on that start.
class OnlyFlashAreaPpiInstalled : public ::testing::Test {
 protected:
  // Has to stay above ps: members are initialised in declaration order, and ps is read from this
  // simulator.
  std::unique_ptr<Simulator> sim = testing::MakeSimulator();
  const uint32_t ps = sim->PeiServicesPointer();

  // (*PeiServices)->slot(PeiServices, a1, a2, a3, a4), from guest code.
  CallResult Service(uint32_t offset, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0,
                     uint32_t a4 = 0) {
    // The guest routine takes the services pointer, the slot's byte offset in the table and four
    // arguments. Arguments a service does not take are passed as 0 and leave no trace in
    // ServiceLog: an InstallPpi call is logged as {ps, list}.
    return sim->Call(At(guest::kCallSlot), {ps, offset, a1, a2, a3, a4});
  }
  // A descriptor list in a caller buffer.
  uint32_t Descriptors(const std::vector<std::array<uint32_t, 3>>& list) {
    // A descriptor is three u32 words, flags, GUID address and PPI address, so 12 bytes; word 2 of
    // the second one lies at 12 * 1 + 4 * 2 = 20. No terminator is added here: the last descriptor
    // given has to carry the 0x80000000 flag itself.
    uint32_t at = sim->Alloc(uint32_t(12 * list.size()));
    for (size_t i = 0; i < list.size(); ++i)
      for (size_t j = 0; j < 3; ++j) EXPECT_TRUE(sim->WriteU32(at + 12 * i + 4 * j, list[i][j]));
    return at;
  }
};

TEST_F(OnlyFlashAreaPpiInstalled, InstalledPpisAreLocatedByGuidAndInstance) {
  const uint32_t guid = sim->AllocGuid(kiv::guids::kVarServicePpi);
  // 0x10 marks a PPI and 0x80000000 the end of the list. The first descriptor lacks the end flag,
  // so one InstallPpi call goes on to the second, 12 bytes further.
  const uint32_t list = Descriptors({{0x10, guid, 0x1111}, {0x80000010, guid, 0x2222}});
  CallResult install = Service(slot::kInstallPpi, list);
  ASSERT_TRUE(install.ok()) << install.fault->ToString();
  ASSERT_EQ(install.eax, kiv::efi::kSuccess);
  const std::vector<InstalledPpi> expected = {
      sim->InstalledPpis()[0],  // the flash-area PPI, there from the start
      {list, 0x10, kiv::guids::kVarServicePpi, 0x1111},
      {list + 12, 0x80000010, kiv::guids::kVarServicePpi, 0x2222},
  };
  EXPECT_EQ(sim->InstalledPpis(), expected);
  EXPECT_EQ(sim->InstalledPpis()[0].guid, kiv::guids::kFlashAreaPpi);

  const uint32_t out = sim->Alloc(8);  // Descriptor, then Ppi
  // Instances are counted among the PPIs with the wanted GUID, so instance 0 is expected[1]; the
  // flash-area PPI in expected[0] has another GUID and does not count.
  for (uint32_t instance : {0u, 1u}) {
    SCOPED_TRACE(instance);
    CallResult r = Service(slot::kLocatePpi, guid, instance, out, out + 4);
    ASSERT_TRUE(r.ok()) << r.fault->ToString();
    EXPECT_EQ(r.eax, kiv::efi::kSuccess);
    EXPECT_EQ(sim->ReadU32(out), list + 12 * instance);
    EXPECT_EQ(sim->ReadU32(out + 4), expected[1 + instance].ppi);
  }
  // Two PPIs carry the GUID, so instance 2 is the first beyond them. The failed call must not
  // touch its outputs, and the word still holds the answer for instance 1.
  EXPECT_EQ(Service(slot::kLocatePpi, guid, 2, out, out + 4).eax, kiv::efi::kNotFound);
  EXPECT_EQ(sim->ReadU32(out + 4), 0x2222u);  // left as it was
  // The descriptor output is optional.
  EXPECT_EQ(Service(slot::kLocatePpi, guid, 0, 0, out + 4).eax, kiv::efi::kSuccess);
  EXPECT_EQ(sim->ReadU32(out + 4), 0x1111u);

  EXPECT_EQ(sim->ServiceLog().front(), (ServiceCall{"InstallPpi", {ps, list}, 0}));
  EXPECT_EQ(sim->ServiceLog().back(), (ServiceCall{"LocatePpi", {ps, guid, 0, 0, out + 4}, 0}));
}

TEST_F(OnlyFlashAreaPpiInstalled, InstallPpiRefusalsInstallNothing) {
  const uint32_t guid = sim->AllocGuid(kiv::guids::kVarServicePpi);
  const uint32_t good = Descriptors({{0x80000010, guid, 1}});
  // setup runs just before the call, so that an injected failure is met by the call it is meant
  // for. The cases share one simulator, so a PPI installed by a refused call would upset the count
  // in the later cases too.
  struct Case {
    const char* name;
    uint32_t list;
    std::function<void()> setup;
    uint32_t status;
  };
  // The second case puts a valid descriptor before a bad one: the refusal has to be for the whole
  // list, with the first one not installed either. The injected case uses a list that is otherwise
  // accepted, as the call after the loop shows.
  const Case cases[] = {
      {"no PPI flag", Descriptors({{0x80000000, guid, 1}}), [] {}, kiv::efi::kInvalidParameter},
      {"second not a PPI", Descriptors({{0x10, guid, 1}, {0x80000020, guid, 2}}), [] {},
       kiv::efi::kInvalidParameter},
      {"null list", 0, [] {}, kiv::efi::kInvalidParameter},
      {"failure injected", good, [&] { sim->FailNextInstallPpi(kiv::efi::kOutOfResources); },
       kiv::efi::kOutOfResources},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    CallResult r = Service(slot::kInstallPpi, c.list);
    ASSERT_TRUE(r.ok()) << r.fault->ToString();
    EXPECT_EQ(r.eax, c.status);
    EXPECT_EQ(sim->InstalledPpis().size(), 1u);
  }
  // The injected failure was for one call only.
  EXPECT_EQ(Service(slot::kInstallPpi, good).eax, kiv::efi::kSuccess);
  EXPECT_EQ(sim->InstalledPpis().size(), 2u);
}

// Lengths are rounded up to a multiple of 8: the low half of 0xABCD0415 is 1045, which becomes
// 1048, and 524 becomes 528.
TEST_F(OnlyFlashAreaPpiInstalled, CreateHobRoundsLengthAndRecordsTheRequest) {
  const uint32_t out = sim->Alloc(4);
  // Length travels in a 32-bit slot: only its low 16 bits count.
  CallResult r = Service(slot::kCreateHob, 4, 0xABCD0000 | 1045, out);
  ASSERT_TRUE(r.ok()) << r.fault->ToString();
  ASSERT_EQ(r.eax, kiv::efi::kSuccess);
  const uint32_t first = *sim->ReadU32(out);
  ASSERT_EQ(Service(slot::kCreateHob, 4, 524, out).eax, kiv::efi::kSuccess);
  const uint32_t second = *sim->ReadU32(out);

  const uint32_t head = sim->HobListHead();
  // HOBs lie back to back, so the addresses follow from the lengths given: head + 56, then + 1048,
  // then + 528. The requested length is kept beside the rounded one; the handoff and end-of-list
  // HOBs have none.
  const std::vector<HobInfo> expected = {
      {head, efi::kHobTypeHandoff, 56, std::nullopt},
      {first, 4, 1048, 1045},
      {second, 4, 528, 524},
      {second + 528, efi::kHobTypeEndOfList, 8, std::nullopt},
  };
  EXPECT_EQ(sim->Hobs(), expected);
  EXPECT_EQ(first, head + 56);
  EXPECT_EQ(sim->ReadU32(first + 4), 0u);  // Reserved
  // 1040 bytes are the rounded 1048 less the 8-byte header, so the padding after the length asked
  // for is checked as well.
  auto data = sim->Read(first + 8, 1040);
  EXPECT_EQ(*data, std::vector<uint8_t>(1040, HobList::kFill));  // not cleared
  // The handoff HOB has to point at the end-of-list HOB itself, not past it, and so must be
  // updated when a HOB is created.
  EXPECT_EQ(sim->ReadU64(head + efi::phit::kEndOfHobList), second + 528);
  EXPECT_EQ(sim->ServiceLog().front(),
            (ServiceCall{"CreateHob", {ps, 4, 0xABCD0000 | 1045, out}, 0}));
}

TEST_F(OnlyFlashAreaPpiInstalled, CreateHobKnobsAndLimits) {
  // lengths and statuses run in parallel, one pair per call. Several calls show how long a knob
  // lasts: the one-shot failure lets the second 24 through, while the failure tied to length 524
  // strikes both times and spares 1048.
  struct Case {
    const char* name;
    std::function<void(Simulator&)> setup;
    std::vector<uint16_t> lengths;
    std::vector<uint32_t> statuses;
    std::optional<uint32_t> first_hob_out;  // *Hob after the first call; none: a new HOB
    size_t created;
  };
  const uint32_t kOor = kiv::efi::kOutOfResources;
  const Case cases[] = {
      {"one failure",
       [](Simulator& s) { s.FailNextCreateHob(kOor); },
       {24, 24},
       {kOor, 0},
       kUntouched,
       1},
      {"success with null HOB",
       [](Simulator& s) { s.FakeNextCreateHob(FakeHob::kPointerNull); },
       {24},
       {0},
       0u,
       0},
      {"success leaving HOB",
       [](Simulator& s) { s.FakeNextCreateHob(FakeHob::kPointerUntouched); },
       {24},
       {0},
       kUntouched,
       0},
      {"one length fails",
       [](Simulator& s) { s.FailCreateHobOfLength(524, kOor); },
       {1048, 524, 524},
       {0, kOor, kOor},
       std::nullopt,
       1},
      {"no room", [](Simulator&) {}, {0xFFF0}, {kOor}, kUntouched, 0},
      {"shorter than a header",
       [](Simulator&) {},
       {4},
       {kiv::efi::kInvalidParameter},
       kUntouched,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A simulator per case, since a knob like the failure by length stays set and created HOBs
    // pile up.
    auto s = testing::MakeSimulator();
    c.setup(*s);
    const uint32_t out = s->Alloc(4);
    for (size_t i = 0; i < c.lengths.size(); ++i) {
      CallResult r = s->Call(At(guest::kCallSlot),
                             {s->PeiServicesPointer(), slot::kCreateHob, 4, c.lengths[i], out, 0});
      ASSERT_TRUE(r.ok()) << r.fault->ToString();
      EXPECT_EQ(r.eax, c.statuses[i]) << "call " << i;
      // Only the first call's output is compared, as later calls use the same word. value_or
      // evaluates Hobs()[1] in any case; when no HOB was created that entry is the end-of-list
      // HOB, so the index still exists.
      if (i == 0) {
        EXPECT_EQ(s->ReadU32(out), c.first_hob_out.value_or(s->Hobs()[1].address));
      }
    }
    EXPECT_EQ(s->Hobs().size(), 2 + c.created);
  }
}

TEST_F(OnlyFlashAreaPpiInstalled, BootModeAndHobListAreAnswered) {
  sim->SetBootMode(0x11);
  const uint32_t out = sim->Alloc(4);
  ASSERT_EQ(Service(slot::kGetBootMode, out).eax, kiv::efi::kSuccess);
  EXPECT_EQ(sim->ReadU32(out), 0x11u);
  EXPECT_EQ(sim->ReadU32(sim->HobListHead() + efi::phit::kBootMode), 0x11u);
  ASSERT_EQ(Service(slot::kGetHobList, out).eax, kiv::efi::kSuccess);
  EXPECT_EQ(sim->ReadU32(out), sim->HobListHead());
}

TEST_F(OnlyFlashAreaPpiInstalled, BadServiceCallFaultsNamingServiceAndPointer) {
  // a1 to a3 are the arguments after PeiServices, so the GUID of LocatePpi is a1 and the Hob
  // output of CreateHob is a3. These calls have to end in a fault, not in an error status that the
  // guest could test.
  struct Case {
    const char* name;
    uint32_t slot, a1, a2, a3;
    FaultKind kind;
    const char* what;  // names the service and the argument at fault
  };
  constexpr FaultKind kMisuse = FaultKind::kServiceMisuse;
  const Case cases[] = {
      {"unimplemented slot", 0x1C, 0, 0, 0, FaultKind::kUnimplementedService,
       "call to unimplemented PEI service slot 0x1C (ReInstallPpi)"},
      {"output in the image", slot::kGetHobList, testing::kCodeAddress, 0, 0, kMisuse,
       "GetHobList: HobList 0xfff80050 is not writable (in image)"},
      {"output in the services table", slot::kGetBootMode, 0x5000, 0, 0, kMisuse,
       "GetBootMode: BootMode 0x00005000 is not writable (in PEI services data)"},
      {"null GUID", slot::kLocatePpi, 0, 0, 0, kMisuse,
       "LocatePpi: Guid 0x00000000 is not readable"},
      {"unmapped descriptor", slot::kInstallPpi, 0x12345678, 0, 0, kMisuse,
       "InstallPpi: descriptor 0x12345678 is not readable (unmapped)"},
      {"null HOB output", slot::kCreateHob, 4, 24, 0, kMisuse,
       "CreateHob: Hob 0x00000000 is not writable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallResult r = Service(c.slot, c.a1, c.a2, c.a3);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.fault->kind, c.kind);
    // rfind from position 0 is a prefix test, so the fault text may say more after the part given.
    EXPECT_EQ(r.fault->what.rfind(c.what, 0), 0u) << r.fault->what;
    EXPECT_EQ(r.fault->pc, At(guest::kCallSlot) + 0x1A);  // the call into the service
    EXPECT_EQ(r.fault->instruction, "call dword ptr [eax + ecx]");
  }
  // A service called with some other PeiServices value.
  uint32_t get_hob_list = *sim->ReadU32(sim->PeiServicesTable() + slot::kGetHobList);
  CallResult r = sim->Call(At(guest::kCallPtr), {get_hob_list, 0x1234, sim->Alloc(4), 0, 0, 0, 0});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.fault->kind, FaultKind::kServiceMisuse);
  EXPECT_EQ(r.fault->what,
            "GetHobList: PeiServices argument 0x00001234 is not the services pointer 0x00005000");
  EXPECT_TRUE(sim->ServiceLog().empty());
}

// QueryArea(PeiServices, This, AreaType, Reserved, NumEntries, Entries), from guest code.
class FlashAreaOutputsAllocated : public OnlyFlashAreaPpiInstalled {
 protected:
  const uint32_t num = sim->Alloc(4), entries = sim->Alloc(4);
  // A this_ppi of 0 stands for the real PPI, so a null This cannot be passed this way.
  CallResult Query(uint32_t type, uint32_t this_ppi = 0) {
    return sim->Call(At(guest::kCallPtr),
                     {*sim->ReadPpiMember(kiv::guids::kFlashAreaPpi, 0), ps,
                      this_ppi ? this_ppi : sim->FlashAreaPpi(), type, 0, num, entries});
  }
};

TEST_F(FlashAreaOutputsAllocated, EntriesLieInAnExactReadOnlyArray) {
  const kiv::Guid fs = kiv::guids::kVarIndexCache;
  ASSERT_TRUE(
      sim->SetQueryArea(2, {0, {{1, 0xFFF00000, 0x10000, fs}, {3, 0x1FFE00000ull, 0x2000, fs}}}));
  CallResult r = Query(2);
  ASSERT_TRUE(r.ok()) << r.fault->ToString();
  EXPECT_EQ(r.eax, kiv::efi::kSuccess);
  EXPECT_EQ(sim->ReadU32(num), 2u);
  // An entry is 40 bytes: Attributes at 0, Base at 8, Length at 16 and the 16-byte FileSystem at
  // 24. The next checks look at the second entry, whose Base lies above 4 GiB and so needs all 64
  // bits.
  const uint32_t array = *sim->ReadU32(entries);
  EXPECT_EQ(sim->ReadU32(array + 40), 3u);                  // Attributes
  EXPECT_EQ(sim->ReadU64(array + 40 + 8), 0x1FFE00000ull);  // Base
  EXPECT_EQ(sim->ReadU64(array + 40 + 16), 0x2000u);        // Length
  EXPECT_EQ(sim->ReadGuid(array + 40 + 24), fs);            // FileSystem
  EXPECT_EQ(sim->Call(At(guest::kReadDwordAt), {array, 8}).eax, 0xFFF00000u);
  EXPECT_FALSE(sim->Call(At(guest::kReadByteAt), {array, 80}).ok());
  EXPECT_FALSE(sim->Call(At(guest::kWriteByteAt), {array, 0}).ok());
  // Tools that judge the module's reads find the array by its kind.
  EXPECT_EQ(sim->machine().RegionAt(array)->kind, RegionKind::kFlashAreaEntries);
  EXPECT_EQ(sim->QueryAreaCalls(),
            (std::vector<QueryAreaCall>{{2, sim->FlashAreaPpi(), 0, num, entries, 0}}));
}

TEST_F(FlashAreaOutputsAllocated, ErrorsWriteOutputsOnlyWhenAsked) {
  const FlashAreaEntry one{1, 0xFFF00000, 0x1000, {}};
  // The last member decides whether the outputs are written along with the error status; types 3
  // and 4 differ in nothing else.
  ASSERT_TRUE(sim->SetQueryArea(3, {kiv::efi::kDeviceError, {one}, true}));
  ASSERT_TRUE(sim->SetQueryArea(4, {kiv::efi::kDeviceError, {one}, false}));
  struct Case {
    uint32_t type, status, num;
    bool entries_written;
  };
  const Case cases[] = {
      {3, kiv::efi::kDeviceError, 1, true},
      {4, kiv::efi::kDeviceError, kUntouched, false},
      {7, kiv::efi::kSuccess, 0, false},  // never set: no area, no error
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // Both words are put back to the fill, or the values written for type 3 would still be there
    // when type 4 is checked.
    EXPECT_TRUE(sim->WriteU32(num, kUntouched));
    EXPECT_TRUE(sim->WriteU32(entries, kUntouched));
    CallResult r = Query(c.type);
    ASSERT_TRUE(r.ok()) << r.fault->ToString();
    EXPECT_EQ(r.eax, c.status);
    EXPECT_EQ(sim->ReadU32(num), c.num);
    EXPECT_EQ(*sim->ReadU32(entries) != kUntouched, c.entries_written);
  }
  CallResult wrong_this = Query(3, 0x5000);
  ASSERT_FALSE(wrong_this.ok());
  EXPECT_EQ(wrong_this.fault->kind, FaultKind::kServiceMisuse);
  EXPECT_EQ(wrong_this.fault->address, 0x5000u);
}

TEST_F(OnlyFlashAreaPpiInstalled, FlashAreaPpiCanBeLeftOut) {
  const uint32_t guid = sim->AllocGuid(kiv::guids::kFlashAreaPpi), out = sim->Alloc(4);
  sim->SetFlashAreaPpiInstalled(false);
  EXPECT_EQ(Service(slot::kLocatePpi, guid, 0, 0, out).eax, kiv::efi::kNotFound);
  sim->SetFlashAreaPpiInstalled(true);
  EXPECT_EQ(Service(slot::kLocatePpi, guid, 0, 0, out).eax, kiv::efi::kSuccess);
  EXPECT_EQ(sim->ReadU32(out), sim->FlashAreaPpi());
}

TEST_F(OnlyFlashAreaPpiInstalled, DispatchRunsEntryWithServicesPointer) {
  CallResult r = sim->Dispatch();
  ASSERT_TRUE(r.ok()) << r.fault->ToString();
  EXPECT_EQ(r.eax, kiv::efi::kSuccess);
  EXPECT_EQ(sim->ReadMm7(), ps);
  EXPECT_EQ(sim->LocatePpi(kiv::guids::kVarServicePpi)->ppi, At(guest::kPpiTable));
  EXPECT_EQ(sim->ReadPpiMember(kiv::guids::kVarServicePpi, 1), At(guest::kSumTwo));
  // The address found is that of the HOB's header: 8 bytes of generic header and a 16-byte GUID
  // come first, so the data starts at + 24, and + 40 is 16 bytes into it.
  auto hob = sim->FindGuidHob(kiv::guids::kHobVariableStore);
  ASSERT_TRUE(hob);
  EXPECT_EQ(sim->ReadU32(*hob + 24), 0x53535624u);  // "$VSS"
  EXPECT_EQ(sim->ReadU16(*hob + 40), 0x55AA);
}

}  // namespace
}  // namespace peisim
