// PEI services and the flash-area service, reached from guest code through
// the services table and the PPI's member table.
#include <gtest/gtest.h>

#include <functional>

#include "guids.h"
#include "test_image.h"

namespace kiv::simulator {
namespace {

constexpr uint32_t kUntouched = 0xCCCCCCCC;  // a fresh buffer's fill, as a u32
// Descriptor flags: a PPI, and a PPI that ends its list.
constexpr uint32_t kPpi = EFI_PEI_PPI_DESCRIPTOR_PPI;
constexpr uint32_t kLastPpi = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;

// Drives the services as a module would: a guest stub takes the services pointer and a slot offset
// and makes the indirect call, so table lookup, stack layout and fault reporting are all
// exercised. The simulator is declared before the pointer read from it.
class OnlyFlashAreaPpiInstalled : public ::testing::Test {
 protected:
  std::unique_ptr<Simulator> sim = MakeSimulator();
  const uint32_t ps = sim->PeiServicesPointer();

  // (*PeiServices)->slot(PeiServices, a1, a2, a3, a4), from guest code.
  CallResult Service(uint32_t offset, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0,
                     uint32_t a4 = 0) {
    // Four arguments are pushed whatever the service takes; the log later shows only those that
    // belong to the service.
    return sim->Call(At(kCallSlot), {ps, offset, a1, a2, a3, a4});
  }
  // A descriptor list in a caller buffer.
  uint32_t Descriptors(const std::vector<std::array<uint32_t, 3>>& list) {
    uint32_t at = sim->Alloc(uint32_t(kPpiDescriptorBytes * list.size()));
    // Each row is Flags, Guid, Ppi, written as three consecutive words. The checks are non-fatal
    // because a fatal one cannot be used in a function that returns a value.
    for (size_t i = 0; i < list.size(); ++i)
      for (size_t j = 0; j < 3; ++j)
        EXPECT_TRUE(sim->WriteU32(at + kPpiDescriptorBytes * i + 4 * j, list[i][j]));
    return at;
  }
};

TEST_F(OnlyFlashAreaPpiInstalled, InstalledPpisAreLocatedByGuidAndInstance) {
  const uint32_t guid = sim->AllocGuid(guids::kVarServicePpi);
  // Both descriptors carry the same GUID and differ in their Ppi value, so the instance number
  // alone tells them apart. Only the second ends the list; the values are plain markers and are
  // not followed.
  const uint32_t list = Descriptors({{kPpi, guid, 0x1111}, {kLastPpi, guid, 0x2222}});
  CallResult install = Service(KIV_PEI_SERVICE_OFFSET(InstallPpi), list);
  ASSERT_TRUE(install.ok()) << install.fault->ToString();
  ASSERT_EQ(install.eax, efi::kSuccess);
  // The first entry is copied from the simulator itself, so the comparison says nothing about it;
  // its GUID is checked on its own below.
  const std::vector<InstalledPpi> expected = {
      sim->InstalledPpis()[0],  // the flash-area PPI, there from the start
      {list, kPpi, guids::kVarServicePpi, 0x1111},
      {list + kPpiDescriptorBytes, kLastPpi, guids::kVarServicePpi, 0x2222},
  };
  EXPECT_EQ(sim->InstalledPpis(), expected);
  EXPECT_EQ(sim->InstalledPpis()[0].guid, guids::kFlashAreaPpi);

  const uint32_t out = sim->Alloc(8);  // Descriptor, then Ppi
  // Instances count matches of the GUID in install order, so instance 0 is entry 1 of the expected
  // list, after the flash-area PPI.
  for (uint32_t instance : {0u, 1u}) {
    SCOPED_TRACE(instance);
    CallResult r = Service(KIV_PEI_SERVICE_OFFSET(LocatePpi), guid, instance, out, out + 4);
    ASSERT_TRUE(r.ok()) << r.fault->ToString();
    EXPECT_EQ(r.eax, efi::kSuccess);
    EXPECT_EQ(sim->ReadU32(out), list + kPpiDescriptorBytes * instance);
    EXPECT_EQ(sim->ReadU32(out + 4), expected[1 + instance].ppi);
  }
  // Two matches exist, numbered 0 and 1, so 2 is the first instance past the end.
  EXPECT_EQ(Service(KIV_PEI_SERVICE_OFFSET(LocatePpi), guid, 2, out, out + 4).eax, efi::kNotFound);
  EXPECT_EQ(sim->ReadU32(out + 4), 0x2222u);  // left as it was
  // The descriptor output is optional.
  EXPECT_EQ(Service(KIV_PEI_SERVICE_OFFSET(LocatePpi), guid, 0, 0, out + 4).eax, efi::kSuccess);
  EXPECT_EQ(sim->ReadU32(out + 4), 0x1111u);

  // The log holds the arguments a service really has: two for InstallPpi although the stub pushed
  // more, five for LocatePpi.
  EXPECT_EQ(sim->ServiceLog().front(), (ServiceCall{"InstallPpi", {ps, list}, 0}));
  EXPECT_EQ(sim->ServiceLog().back(), (ServiceCall{"LocatePpi", {ps, guid, 0, 0, out + 4}, 0}));
}

TEST_F(OnlyFlashAreaPpiInstalled, InstallPpiRefusalsInstallNothing) {
  const uint32_t guid = sim->AllocGuid(guids::kVarServicePpi);
  // Acceptable in itself, so when it is refused below only the injected failure can be the cause.
  const uint32_t good = Descriptors({{kLastPpi, guid, 1}});
  struct Case {
    const char* name;
    uint32_t list;
    std::function<void()> setup;
    uint32_t status;
  };
  // In the second case the first descriptor is valid and the next lacks the PPI flag; the count
  // checked in the loop shows that the valid one is not installed either.
  const Case cases[] = {
      {"no PPI flag", Descriptors({{EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, guid, 1}}), [] {}, efi::kInvalidParameter},
      {"second not a PPI", Descriptors({{kPpi, guid, 1}, {kLastPpi & ~kPpi, guid, 2}}), [] {},
       efi::kInvalidParameter},
      {"null list", 0, [] {}, efi::kInvalidParameter},
      {"failure injected", good, [&] { sim->FailNextInstallPpi(efi::kOutOfResources); },
       efi::kOutOfResources},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Done right before the call, because the injected status is spent on the next InstallPpi.
    c.setup();
    CallResult r = Service(KIV_PEI_SERVICE_OFFSET(InstallPpi), c.list);
    ASSERT_TRUE(r.ok()) << r.fault->ToString();
    EXPECT_EQ(r.eax, c.status);
    // The one left is the flash-area PPI, there from the start.
    EXPECT_EQ(sim->InstalledPpis().size(), 1u);
  }
  // The injected failure was for one call only.
  EXPECT_EQ(Service(KIV_PEI_SERVICE_OFFSET(InstallPpi), good).eax, efi::kSuccess);
  EXPECT_EQ(sim->InstalledPpis().size(), 2u);
}

TEST_F(OnlyFlashAreaPpiInstalled, CreateHobRoundsLengthAndRecordsTheRequest) {
  constexpr uint16_t kGuidHob = EFI_HOB_TYPE_GUID_EXTENSION;
  constexpr uint32_t kPhitBytes = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  constexpr uint32_t kHeaderBytes = sizeof(EFI_HOB_GENERIC_HEADER);
  const uint32_t out = sim->Alloc(4);
  // Length travels in a 32-bit slot: only its low 16 bits count.
  CallResult r = Service(KIV_PEI_SERVICE_OFFSET(CreateHob), kGuidHob, 0xABCD0000 | 1045, out);
  ASSERT_TRUE(r.ok()) << r.fault->ToString();
  ASSERT_EQ(r.eax, efi::kSuccess);
  // Saved now, since the second call puts its own HOB address in the same output.
  const uint32_t first = *sim->ReadU32(out);
  ASSERT_EQ(Service(KIV_PEI_SERVICE_OFFSET(CreateHob), kGuidHob, 524, out).eax, efi::kSuccess);
  const uint32_t second = *sim->ReadU32(out);

  const uint32_t head = sim->HobListHead();
  // Lengths go up to a multiple of 8: 1045 becomes 1048 and 524 becomes 528, while the last field
  // keeps what was asked for. The end marker follows the newest HOB directly.
  const std::vector<HobInfo> expected = {
      {head, EFI_HOB_TYPE_HANDOFF, kPhitBytes, std::nullopt},
      {first, kGuidHob, 1048, 1045},
      {second, kGuidHob, 528, 524},
      {second + 528, EFI_HOB_TYPE_END_OF_HOB_LIST, kHeaderBytes, std::nullopt},
  };
  EXPECT_EQ(sim->Hobs(), expected);
  // The first new HOB starts right behind the handoff table, so it takes the place where the end
  // marker of an empty list would be.
  EXPECT_EQ(first, head + kPhitBytes);
  EXPECT_EQ(sim->ReadU32(first + offsetof(EFI_HOB_GENERIC_HEADER, Reserved)), 0u);
  // The header is 8 bytes, so this covers the remaining 1040, including the 3 added by rounding.
  auto data = sim->Read(first + kHeaderBytes, 1048 - kHeaderBytes);
  EXPECT_EQ(*data, std::vector<uint8_t>(1048 - kHeaderBytes, HobList::kFill));  // not cleared
  // The handoff table points at the end marker itself, not past it, and has to move with each HOB
  // created.
  EXPECT_EQ(sim->ReadU64(head + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList)),
            second + 528);
  // The log keeps the raw slot, upper half included, though the service used only 1045.
  EXPECT_EQ(sim->ServiceLog().front(),
            (ServiceCall{"CreateHob", {ps, kGuidHob, 0xABCD0000 | 1045, out}, 0}));
}

TEST_F(OnlyFlashAreaPpiInstalled, CreateHobKnobsAndLimits) {
  struct Case {
    const char* name;
    std::function<void(Simulator&)> setup;
    std::vector<uint16_t> lengths;
    // Runs parallel to the lengths: one expected status for each call.
    std::vector<uint32_t> statuses;
    std::optional<uint32_t> first_hob_out;  // *Hob after the first call; none: a new HOB
    size_t created;
  };
  const uint32_t kOor = efi::kOutOfResources;
  // The knobs differ in reach. A plain failure or a faked success is spent on one call, so the
  // second 24 succeeds; a failing length stays in force, so both 524s fail while 1048 passes. The
  // faked successes answer 0 yet add nothing to the list. A length of 4 cannot hold the 8-byte
  // header.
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
       {efi::kInvalidParameter},
       kUntouched,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new simulator for each case, so that a lasting knob or a grown HOB list does not reach the
    // next one.
    auto s = MakeSimulator();
    c.setup(*s);
    const uint32_t out = s->Alloc(4);
    for (size_t i = 0; i < c.lengths.size(); ++i) {
      CallResult r = s->Call(At(kCallSlot),
                             {s->PeiServicesPointer(), KIV_PEI_SERVICE_OFFSET(CreateHob), 4, c.lengths[i], out, 0});
      ASSERT_TRUE(r.ok()) << r.fault->ToString();
      EXPECT_EQ(r.eax, c.statuses[i]) << "call " << i;
      if (i == 0) {
        // Without a fixed value the output must be the address of the HOB just made, which is at
        // index 1 because the handoff table is at 0.
        EXPECT_EQ(s->ReadU32(out), c.first_hob_out.value_or(s->Hobs()[1].address));
      }
    }
    // The 2 are the handoff table and the end marker, present even when nothing was created.
    EXPECT_EQ(s->Hobs().size(), 2 + c.created);
  }
}

TEST_F(OnlyFlashAreaPpiInstalled, BootModeAndHobListAreAnswered) {
  sim->SetBootMode(0x11);
  const uint32_t out = sim->Alloc(4);
  ASSERT_EQ(Service(KIV_PEI_SERVICE_OFFSET(GetBootMode), out).eax, efi::kSuccess);
  EXPECT_EQ(sim->ReadU32(out), 0x11u);
  // The mode set must reach the handoff table as well as the service, as a module can read it from
  // either.
  EXPECT_EQ(sim->ReadU32(sim->HobListHead() + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, BootMode)), 0x11u);
  ASSERT_EQ(Service(KIV_PEI_SERVICE_OFFSET(GetHobList), out).eax, efi::kSuccess);
  EXPECT_EQ(sim->ReadU32(out), sim->HobListHead());
}

TEST_F(OnlyFlashAreaPpiInstalled, BadServiceCallFaultsNamingServiceAndPointer) {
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
      {"output in the image", KIV_PEI_SERVICE_OFFSET(GetHobList), kCodeAddress, 0, 0, kMisuse,
       "GetHobList: HobList 0xfff80050 is not writable (in image)"},
      {"output in the services table", KIV_PEI_SERVICE_OFFSET(GetBootMode), 0x5000, 0, 0, kMisuse,
       "GetBootMode: BootMode 0x00005000 is not writable (in PEI services data)"},
      {"null GUID", KIV_PEI_SERVICE_OFFSET(LocatePpi), 0, 0, 0, kMisuse,
       "LocatePpi: Guid 0x00000000 is not readable"},
      {"unmapped descriptor", KIV_PEI_SERVICE_OFFSET(InstallPpi), 0x12345678, 0, 0, kMisuse,
       "InstallPpi: descriptor 0x12345678 is not readable (unmapped)"},
      {"null HOB output", KIV_PEI_SERVICE_OFFSET(CreateHob), 4, 24, 0, kMisuse,
       "CreateHob: Hob 0x00000000 is not writable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallResult r = Service(c.slot, c.a1, c.a2, c.a3);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.fault->kind, c.kind);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // the message may go on after the expected text.
    EXPECT_EQ(r.fault->what.rfind(c.what, 0), 0u) << r.fault->what;
    EXPECT_EQ(r.fault->pc, At(kCallSlot) + 0x1A);  // the call into the service
    // The fault is pinned on the guest's own call instruction, not on an address inside the
    // service.
    EXPECT_EQ(r.fault->instruction, "call dword ptr [eax + ecx]");
  }
  // A service called with some other PeiServices value.
  uint32_t get_hob_list = *sim->ReadU32(sim->PeiServicesTable() + KIV_PEI_SERVICE_OFFSET(GetHobList));
  CallResult r = sim->Call(At(kCallPtr), {get_hob_list, 0x1234, sim->Alloc(4), 0, 0, 0, 0});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.fault->kind, FaultKind::kServiceMisuse);
  EXPECT_EQ(r.fault->what,
            "GetHobList: PeiServices argument 0x00001234 is not the services pointer 0x00005000");
  // Not one of the misused calls is logged, so the log shows only calls that got an answer.
  EXPECT_TRUE(sim->ServiceLog().empty());
}

// QueryArea(PeiServices, This, AreaType, Reserved, NumEntries, Entries), from guest code.
class FlashAreaOutputsAllocated : public OnlyFlashAreaPpiInstalled {
 protected:
  // Separate buffers that keep their fill until the service writes them, which is how a test tells
  // an untouched output from a zero.
  const uint32_t num = sim->Alloc(4), entries = sim->Alloc(4);
  // A this_ppi of 0 selects the real PPI, so a null This cannot be passed through this helper.
  CallResult Query(uint32_t type, uint32_t this_ppi = 0) {
    return sim->Call(At(kCallPtr),
                     {*sim->ReadPpiMember(guids::kFlashAreaPpi, 0), ps,
                      this_ppi ? this_ppi : sim->FlashAreaPpi(), type, 0, num, entries});
  }
};

TEST_F(FlashAreaOutputsAllocated, EntriesLieInAnExactReadOnlyArray) {
  const Guid fs = guids::kVarIndexCache;
  // The second base lies above 4 GiB, so it comes back whole only if the field is written in 64
  // bits.
  ASSERT_TRUE(
      sim->SetQueryArea(2, {0,
                            {AreaEntry(0xFFF00000, 0x10000, 1, fs),
                             AreaEntry(0x1FFE00000ull, 0x2000, 3, fs)}}));
  CallResult r = Query(2);
  ASSERT_TRUE(r.ok()) << r.fault->ToString();
  EXPECT_EQ(r.eax, efi::kSuccess);
  EXPECT_EQ(sim->ReadU32(num), 2u);
  const uint32_t array = *sim->ReadU32(entries);
  const uint32_t second = array + sizeof(FLASH_AREA_ENTRY);
  EXPECT_EQ(sim->ReadU32(second + offsetof(FLASH_AREA_ENTRY, Attributes)), 3u);
  EXPECT_EQ(sim->ReadU64(second + offsetof(FLASH_AREA_ENTRY, Base)), 0x1FFE00000ull);
  EXPECT_EQ(sim->ReadU64(second + offsetof(FLASH_AREA_ENTRY, Length)), 0x2000u);
  EXPECT_EQ(sim->ReadGuid(second + offsetof(FLASH_AREA_ENTRY, FileSystem)), fs);
  // Read by guest code this time: the low half of the first entry's base, which shows that the
  // module itself may read the array.
  EXPECT_EQ(sim->Call(At(kReadDwordAt), {array, uint32_t(offsetof(FLASH_AREA_ENTRY, Base))}).eax,
            0xFFF00000u);
  // The offset is the first byte after the two entries, so an overrun by one faults; the write
  // after it shows that the array cannot be changed by the guest.
  EXPECT_FALSE(sim->Call(At(kReadByteAt), {array, uint32_t(2 * sizeof(FLASH_AREA_ENTRY))}).ok());
  EXPECT_FALSE(sim->Call(At(kWriteByteAt), {array, 0}).ok());
  // Tools that judge the module's reads find the array by its kind.
  EXPECT_EQ(sim->machine().RegionAt(array)->kind, RegionKind::kFlashAreaEntries);
  EXPECT_EQ(sim->QueryAreaCalls(),
            (std::vector<QueryAreaCall>{{2, sim->FlashAreaPpi(), 0, num, entries, 0}}));
}

TEST_F(FlashAreaOutputsAllocated, ErrorsWriteOutputsOnlyWhenAsked) {
  const FLASH_AREA_ENTRY one = AreaEntry(0xFFF00000, 0x1000, 1);
  // The two setups differ only in the last flag, which decides whether the outputs are written
  // although the status is an error.
  ASSERT_TRUE(sim->SetQueryArea(3, {efi::kDeviceError, {one}, true}));
  ASSERT_TRUE(sim->SetQueryArea(4, {efi::kDeviceError, {one}, false}));
  struct Case {
    uint32_t type, status, num;
    bool entries_written;
  };
  const Case cases[] = {
      {3, efi::kDeviceError, 1, true},
      {4, efi::kDeviceError, kUntouched, false},
      {7, efi::kSuccess, 0, false},  // never set: no area, no error
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // The cases share both outputs, so they are reset first; otherwise the count from type 3 would
    // pass for an answer to type 4.
    EXPECT_TRUE(sim->WriteU32(num, kUntouched));
    EXPECT_TRUE(sim->WriteU32(entries, kUntouched));
    CallResult r = Query(c.type);
    ASSERT_TRUE(r.ok()) << r.fault->ToString();
    EXPECT_EQ(r.eax, c.status);
    EXPECT_EQ(sim->ReadU32(num), c.num);
    EXPECT_EQ(*sim->ReadU32(entries) != kUntouched, c.entries_written);
  }
  // Here This is the services pointer's address, mapped but not the PPI. The fault carries the
  // offending argument as its address.
  CallResult wrong_this = Query(3, 0x5000);
  ASSERT_FALSE(wrong_this.ok());
  EXPECT_EQ(wrong_this.fault->kind, FaultKind::kServiceMisuse);
  EXPECT_EQ(wrong_this.fault->address, 0x5000u);
}

TEST_F(OnlyFlashAreaPpiInstalled, FlashAreaPpiCanBeLeftOut) {
  const uint32_t guid = sim->AllocGuid(guids::kFlashAreaPpi), out = sim->Alloc(4);
  sim->SetFlashAreaPpiInstalled(false);
  // Asked through the guest's LocatePpi, so the switch is seen to act on what a module finds.
  EXPECT_EQ(Service(KIV_PEI_SERVICE_OFFSET(LocatePpi), guid, 0, 0, out).eax, efi::kNotFound);
  sim->SetFlashAreaPpiInstalled(true);
  EXPECT_EQ(Service(KIV_PEI_SERVICE_OFFSET(LocatePpi), guid, 0, 0, out).eax, efi::kSuccess);
  EXPECT_EQ(sim->ReadU32(out), sim->FlashAreaPpi());
}

TEST_F(OnlyFlashAreaPpiInstalled, DispatchRunsEntryWithServicesPointer) {
  CallResult r = sim->Dispatch();
  ASSERT_TRUE(r.ok()) << r.fault->ToString();
  EXPECT_EQ(r.eax, efi::kSuccess);
  EXPECT_EQ(sim->ReadMm7(), ps);
  // The entry point ran and installed its own table; member 1 read through that PPI must be the
  // test image's routine, so the table's contents are checked as well as its address.
  EXPECT_EQ(sim->LocatePpi(guids::kVarServicePpi)->ppi, At(kPpiTable));
  EXPECT_EQ(sim->ReadPpiMember(guids::kVarServicePpi, 1), At(kSumTwo));
  auto hob = sim->FindGuidHob(guids::kHobVariableStore);
  ASSERT_TRUE(hob);
  // The data starts after the 8-byte HOB header and the 16-byte GUID, hence 24. Read
  // little-endian, the bytes 24 56 53 53 make this value; the next check lies 16 bytes further
  // into the data.
  EXPECT_EQ(sim->ReadU32(*hob + 24), 0x53535624u);  // "$VSS"
  EXPECT_EQ(sim->ReadU16(*hob + 40), 0x55AA);
}

}  // namespace
}  // namespace kiv::simulator
