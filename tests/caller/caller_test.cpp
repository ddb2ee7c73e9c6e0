// A caller PEIM built from the public header alone, dispatched after the
// module in the same platform: what it reports, and what it left in the HOB
// variable store.
#include <sstream>

#include "module_fixture.h"
#include "tool_test_support.h"

namespace kiv::test {
namespace {

// What caller.c writes.
const std::u16string kProbeName = u"KivCallerProbe";
const Guid kProbeVendor = GuidOf("5EC0A11E-0C0D-4E11-9A21-436587A9CBED");
const std::vector<uint8_t> kProbeData = {0x4B, 0x49, 0x56, 0x00, 0xDE, 0xAD, 0xBE, 0xEF};

std::vector<uint8_t> ReadImage(const std::string& variant) {
  return test::ReadAll(std::string(CALLER_IMAGE_DIR) + "/caller_" + variant + ".te");
}

// The caller's status: success, or the step that went wrong and the low
// half of what it got.
std::string CallerStatusText(uint32_t eax) {
  if (eax == kSuccess) return "EFI_SUCCESS";
  std::ostringstream out;
  if ((eax & 0xFF000000u) == 0xC0000000u)
    out << "failed at step " << ((eax >> 16) & 0xFF) << " with 0x" << std::hex << (eax & 0xFFFF);
  else
    out << "returned " << StatusName(eax);
  return out.str();
}

// The module in a platform, and the caller image of one build variant.
class CallerPeim : public ModuleTest, public ::testing::WithParamInterface<const char*> {
 protected:
  CallerPeim() { dispatch_in_setup_ = false; }

  CallResult DispatchCaller() {
    auto entry = sim_->MapExtraImage(ReadImage(GetParam()));
    EXPECT_TRUE(entry) << entry.error;
    if (!entry) return {};
    CallResult r = sim_->Dispatch(*entry.value);
    EXPECT_TRUE(r.ok()) << r.fault->ToString();
    return r;
  }
};

TEST_P(CallerPeim, WritesReadsAndEnumeratesThroughThePpis) {
  ASSERT_EQ(Dispatch().eax, kSuccess);
  sim_->ClearLogs();
  CallResult r = DispatchCaller();
  EXPECT_EQ(r.eax, kSuccess) << CallerStatusText(r.eax);
  // It found both PPIs through the services table, with GUIDs of its own (the
  // module's own lookups pass GUIDs from the module's image).
  std::vector<Guid> located;
  for (auto& call : sim_->ServiceLog()) {
    uint32_t guid_at = call.args.size() > 1 ? call.args[1] : 0;
    bool in_module = guid_at >= sim_->ImageAddress() &&
                     guid_at < sim_->ImageAddress() + sim_->ImageSize();
    if (call.name == "LocatePpi" && !in_module) located.push_back(sim_->ReadGuid(guid_at).value_or(Guid{}));
  }
  EXPECT_EQ(located, (std::vector<Guid>{guids::kVarServicePpi, guids::kReadOnlyVariablePpi}));

  auto store = HobStore();
  ASSERT_TRUE(store);
  auto parsed = store::ParseStore(*store, HobStoreAddress());
  EXPECT_EQ(parsed.flash.header.verdict, store::Verdict::Valid) << parsed.flash.header.Reason();
  const store::Record* record = parsed.FindLive(kProbeName, kProbeVendor);
  ASSERT_NE(record, nullptr) << store::RenderStore(parsed);
  EXPECT_EQ(record->data, kProbeData);
  EXPECT_EQ(record->header.Attributes, 0x80000007u);
  EXPECT_TRUE(record->HasDataCrc() && record->DataIntact());
}

TEST_P(CallerPeim, ReportsTheMissingPpiWhenTheModuleWasNotDispatched) {
  CallResult r = DispatchCaller();
  EXPECT_EQ(r.eax, 0xC001000Eu) << CallerStatusText(r.eax);  // step 1, EFI_NOT_FOUND
}

INSTANTIATE_TEST_SUITE_P(BuiltAs, CallerPeim, ::testing::Values("c99", "cxx", "cxx_platform"),
                         [](const auto& info) { return std::string(info.param); });

class ModuleLoaded : public ModuleTest {};

TEST_F(ModuleLoaded, MapExtraImageRefusesOverlapsAndNonImages) {
  auto caller = ReadImage("c99");
  const std::vector<uint8_t> own = test::ReadAll(KIV_TE_PATH);
  struct Case {
    std::vector<uint8_t> bytes;
    const char* error;
  };
  for (const Case& c : {Case{own, "shares pages with"},
                        Case{std::vector<uint8_t>(64, 0), "not a TE image"}}) {
    auto mapped = sim_->MapExtraImage(c.bytes);
    ASSERT_FALSE(mapped);
    EXPECT_NE(mapped.error.find(c.error), std::string::npos) << mapped.error;
  }
  // The same caller image twice: the second finds its pages taken.
  ASSERT_TRUE(sim_->MapExtraImage(caller));
  EXPECT_FALSE(sim_->MapExtraImage(caller));
}

}  // namespace
}  // namespace kiv::test
