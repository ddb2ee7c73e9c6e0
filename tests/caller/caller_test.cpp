// The sample caller PEIM (samples/caller/SampleCaller.c), built from the
// public headers alone, dispatched after the module on the sample flash
// store, in each of its builds: what it printed on the debug console, the
// services it called, and what it left in the HOB variable store.
#include <KivPeiTypes.h>

#include <string>

#include "module_fixture.h"
#include "tool_test_support.h"

namespace kiv::test {
namespace {

// What SampleCaller.c writes last under its probe's name.
const std::u16string kProbeName = u"CallerProbe";
const Guid kProbeVendor = GuidOf("D8F12E28-E2CB-4F31-BEF7-281A04341C6A");
const std::vector<uint8_t> kProbeData = {0x4B, 0x49, 0x56, 0x00, 0xBE, 0xEF};

std::vector<uint8_t> ReadImage(const std::string& build) {
  return test::ReadAll(std::string(SAMPLE_CALLER_IMAGE_DIR) + "/" + build + ".te");
}

// The module in a platform, and the sample caller of one build.
class CallerPeim : public ModuleTest, public ::testing::WithParamInterface<const char*> {
 protected:
  CallerPeim() { dispatch_in_setup_ = false; }

  // Dispatches the caller; its console output lands in console_.
  CallResult DispatchCaller() {
    auto entry = sim_->MapExtraImage(ReadImage(GetParam()));
    EXPECT_TRUE(entry) << entry.error;
    if (!entry) return {};
    sim_->SetDebugListener([this](const simulator::DebugEvent& e) {
      if (e.kind == simulator::DebugEvent::Kind::kConsole) console_ += char(e.byte);
    });
    CallResult r = sim_->Dispatch(*entry.value);
    EXPECT_TRUE(r.ok()) << r.fault->ToString();
    return r;
  }

  bool Printed(const std::string& text) const { return console_.find(text) != std::string::npos; }

  std::string console_;
};

TEST_P(CallerPeim, HoldsEveryCheckOnTheSampleStore) {
  InstallFlashStore(test::ReadAll(KIV_SAMPLE_FLASH));
  ASSERT_EQ(Dispatch().eax, kSuccess);
  sim_->ClearLogs();
  CallResult r = DispatchCaller();
  EXPECT_EQ(r.eax, EFI_SUCCESS) << efi::StatusName(r.eax) << "\n" << console_;
  EXPECT_FALSE(Printed("check failed")) << console_;
  EXPECT_TRUE(console_.ends_with(" calls, every check held\n")) << console_;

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

  // Among its calls, each checked by the caller itself: an enumeration and
  // reads of the flash store through the read-only PPI, one into a buffer
  // too small, and writes through the read/write one.
  const std::string sample_vendor = "6F2B9C41-7D3E-4A58-B1C6-2E9F0A4D7B35";
  for (const std::string& call : {
           "ro.GetNextVariableName(after \"\"): EFI_SUCCESS, Lang, " + sample_vendor +
               ", name size 10\n",
           "ro.GetVariable(Lang, " + sample_vendor +
               ", 32 bytes): EFI_SUCCESS, attributes 0x00000007, 3 bytes: 65 6e 67\n",
           "ro.GetVariable(BootOrder, " + sample_vendor +
               ", 5 bytes): EFI_BUFFER_TOO_SMALL, 6 bytes needed\n",
           "rw.SetVariable(CallerProbe, " + FormatGuid(kProbeVendor) +
               ", 0x00000007, 6 bytes): EFI_SUCCESS\n",
       })
    EXPECT_TRUE(Printed(call)) << "no call printed as: " << call << console_;

  // Its last write of the probe is live in the HOB store, with a data CRC.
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
  EXPECT_EQ(r.eax, EFI_ABORTED) << efi::StatusName(r.eax) << "\n" << console_;
  EXPECT_TRUE(Printed("LocatePpi(" + FormatGuid(guids::kVarServicePpi) + "): EFI_NOT_FOUND\n"))
      << console_;
  EXPECT_TRUE(Printed("check failed: the module's PPIs are installed\n")) << console_;
}

INSTANTIATE_TEST_SUITE_P(BuiltAs, CallerPeim,
                         ::testing::Values("SampleCaller", "SampleCallerCxx",
                                           "SampleCallerPlatformHeaders"),
                         [](const auto& info) { return std::string(info.param); });

class ModuleLoaded : public ModuleTest {};

TEST_F(ModuleLoaded, MapExtraImageRefusesOverlapsAndNonImages) {
  auto caller = ReadImage("SampleCaller");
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
