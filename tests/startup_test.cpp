// Start-up: what the module leaves in the platform after its entry point.
#include <algorithm>

#include "module_fixture.h"

namespace kiv::test {
namespace {

class FreshStartup : public ModuleTest {};

TEST_F(FreshStartup, CreatesTheHobStoreWithItsExactBytes) {
  std::vector<uint8_t> expected(KIV_HOB_VARIABLE_STORE_SIZE, 0xFF);
  const uint8_t header[16] = {
      0x24, 0x56, 0x53, 0x53,  // Signature "$VSS"
      0xF0, 0x03, 0x00, 0x00,  // Size 0x3F0
      0x5A, 0xFE, 0xFE, 0x02,  // Format, State, Flags, Reserved
      0x9C, 0x85, 0xBB, 0x39,  // Crc32 of 1008 bytes of 0xFF
  };
  std::copy(std::begin(header), std::end(header), expected.begin());
  EXPECT_EQ(HobStore(), expected);
  EXPECT_TRUE(HobStoreValid());
}

TEST_F(FreshStartup, AsksCreateHobFor1048BytesAndNamesTheHob) {
  auto hob = sim_->FindGuidHob(guids::kHobVariableStore);
  ASSERT_TRUE(hob);
  auto hobs = sim_->Hobs();
  auto it = std::find_if(hobs.begin(), hobs.end(), [&](auto& h) { return h.address == *hob; });
  ASSERT_NE(it, hobs.end());
  EXPECT_EQ(it->type, 0x0004);
  EXPECT_EQ(it->requested_length, store::kHobStoreHobBytes);
  // Exactly one HOB store, and no index cache before the first lookup.
  EXPECT_EQ(std::count_if(hobs.begin(), hobs.end(),
                          [](auto& h) { return h.requested_length.has_value(); }),
            1);
  EXPECT_FALSE(sim_->FindGuidHob(guids::kVarIndexCache));
}

TEST_F(FreshStartup, InstallsBothPpisInOneCallWithTheirFlags) {
  std::vector<std::string> calls;
  for (auto& c : sim_->ServiceLog()) calls.push_back(c.name);
  EXPECT_EQ(calls, (std::vector<std::string>{"CreateHob", "InstallPpi"}));

  auto service = sim_->LocatePpi(guids::kVarServicePpi);
  auto read_only = sim_->LocatePpi(guids::kReadOnlyVariablePpi);
  ASSERT_TRUE(service && read_only);
  EXPECT_EQ(service->flags, EFI_PEI_PPI_DESCRIPTOR_PPI);
  EXPECT_EQ(read_only->flags, EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST);
  // The two descriptors are one list: the second right after the first.
  EXPECT_EQ(read_only->descriptor, service->descriptor + simulator::kPpiDescriptorBytes);
  // Tables and descriptors are constants in the image.
  for (uint32_t address : {service->descriptor, service->ppi, read_only->ppi}) {
    EXPECT_GE(address, sim_->ImageAddress());
    EXPECT_LT(address, sim_->ImageAddress() + sim_->ImageSize());
  }
}

TEST_F(FreshStartup, BothPpisShareGetVariableAndGetNextVariableName) {
  auto member = [&](const Guid& ppi, uint32_t i) { return sim_->ReadPpiMember(ppi, i).value(); };
  EXPECT_EQ(member(guids::kVarServicePpi, KIV_VAR_SERVICE_SET_VARIABLE), *sim_->Symbol("_SetVariable"));
  EXPECT_EQ(member(guids::kVarServicePpi, KIV_VAR_SERVICE_GET_VARIABLE), *sim_->Symbol("_GetVariable"));
  EXPECT_EQ(member(guids::kVarServicePpi, KIV_VAR_SERVICE_GET_NEXT_VARIABLE_NAME), *sim_->Symbol("_GetNextVariableName"));
  EXPECT_EQ(member(guids::kReadOnlyVariablePpi, KIV_READ_ONLY_VARIABLE_GET_VARIABLE), member(guids::kVarServicePpi, KIV_VAR_SERVICE_GET_VARIABLE));
  EXPECT_EQ(member(guids::kReadOnlyVariablePpi, KIV_READ_ONLY_VARIABLE_GET_NEXT_VARIABLE_NAME), member(guids::kVarServicePpi, KIV_VAR_SERVICE_GET_NEXT_VARIABLE_NAME));
}

TEST_F(FreshStartup, KeepsTheServicesPointerInMm7AcrossCalls) {
  EXPECT_EQ(sim_->ReadMm7(), uint64_t(sim_->PeiServicesPointer()));
  EXPECT_EQ(Get(u"Absent", kVendorA).status, kNotFound);
  EXPECT_EQ(sim_->ReadMm7(), uint64_t(sim_->PeiServicesPointer()));
  // Each service reads the pointer from MM7 again: with MM7 clobbered, the
  // call goes through a services table that is not there.
  ASSERT_TRUE(sim_->WriteMm7(0x00000F00));
  CallResult clobbered = sim_->Call(*sim_->ReadPpiMember(guids::kVarServicePpi, KIV_VAR_SERVICE_GET_VARIABLE),
                                    {sim_->PeiServicesPointer(), sim_->AllocString(u"A"),
                                     sim_->AllocGuid(kVendorA), 0, sim_->Alloc(4), 0});
  ASSERT_FALSE(clobbered.ok());
  EXPECT_EQ(clobbered.fault->address, 0x00000F00u) << clobbered.fault->ToString();
  ASSERT_TRUE(sim_->WriteMm7(sim_->PeiServicesPointer()));
  EXPECT_EQ(Get(u"Absent", kVendorA).status, kNotFound);
}

TEST_F(FreshStartup, ReturnsSuccessWithoutAssertions) {
  auto r = sim_->Dispatch();  // a second dispatch behaves as the first
  EXPECT_EQ(r.eax, kSuccess);
  EXPECT_TRUE(sim_->Asserts().empty());
  EXPECT_EQ(sim_->Breakpoints(), 0u);
}

class StartupWatched : public ModuleTest {
 protected:
  StartupWatched() { dispatch_in_setup_ = false; }
};

// The HOB store's HOB comes where the end HOB lies; start-up writes its name
// and data there, and nothing else: not a byte past the store's 1,024.
TEST_F(StartupWatched, WritesNothingButItsHobStoresNameAndData) {
  const uint32_t end_hob = sim_->Hobs().back().address;
  const uint32_t header = sizeof(EFI_HOB_GENERIC_HEADER);
  simulator::AccessPolicy policy;
  policy.read = {Simulator::HobRange(), Simulator::ServicesRange()};
  policy.write = {{end_hob + header, store::kHobStoreHobBytes - header}};
  sim_->SetAccessPolicy(policy);
  CallResult r = sim_->Dispatch();
  sim_->SetAccessPolicy(std::nullopt);
  EXPECT_TRUE(r.ok()) << r.fault->ToString();
  EXPECT_EQ(r.eax, kSuccess);
  EXPECT_EQ(HobStoreAddress(), end_hob + sizeof(EFI_HOB_GUID_TYPE));
}

class StartupWithoutHobs : public ModuleTest {
 protected:
  StartupWithoutHobs() { dispatch_in_setup_ = false; }
};

TEST_F(StartupWithoutHobs, StillInstallsThePpisWhenCreateHobFails) {
  sim_->FailNextCreateHob(kOutOfResources);
  EXPECT_EQ(Dispatch().eax, kSuccess);
  EXPECT_FALSE(sim_->FindGuidHob(guids::kHobVariableStore));
  EXPECT_TRUE(sim_->LocatePpi(guids::kVarServicePpi));
  EXPECT_TRUE(sim_->LocatePpi(guids::kReadOnlyVariablePpi));
  // Writes have nowhere to go.
  EXPECT_EQ(Set(u"Var", kVendorA, 7, {1, 2, 3, 4}).eax, kOutOfResources);
}

TEST_F(StartupWithoutHobs, TreatsASuccessWithoutAHobAsNoHob) {
  sim_->FakeNextCreateHob(simulator::FakeHob::kPointerNull);
  EXPECT_EQ(Dispatch().eax, kSuccess);
  EXPECT_FALSE(sim_->FindGuidHob(guids::kHobVariableStore));
}

TEST_F(StartupWithoutHobs, PassesBackAFailingInstallPpiAndKeepsTheStore) {
  sim_->FailNextInstallPpi(kOutOfResources);
  EXPECT_EQ(Dispatch().eax, kOutOfResources);
  EXPECT_TRUE(HobStoreValid());
  EXPECT_FALSE(sim_->LocatePpi(guids::kVarServicePpi));
}

}  // namespace
}  // namespace kiv::test
