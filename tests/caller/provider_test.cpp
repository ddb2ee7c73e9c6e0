// The module finding its flash store through a platform's own flash-area
// PPI: the provider PEIM of provider.c, built from include/KivFlashAreaPpi.h
// alone, dispatched before the module in place of the simulator's service.

#include <KivFlashAreaPpi.h>
#include <KivVariableStore.h>

#include "module_fixture.h"
#include "provider_layout.h"
#include "tool_test_support.h"

namespace kiv::test {
namespace {

const Guid kQueryHob = GuidOf(PROVIDER_QUERY_HOB_GUID_TEXT);

struct ProviderCase {
  const char* image;              // provider_<image>.te
  std::vector<uint32_t> queries;  // the area types it must be asked, in order
  friend void PrintTo(const ProviderCase& c, std::ostream* os) { *os << c.image; }
};

class ProviderPeim : public ModuleTest, public ::testing::WithParamInterface<ProviderCase> {
 protected:
  ProviderPeim() { dispatch_in_setup_ = false; }

  // The area types asked, from the HOB each query leaves.
  std::vector<uint32_t> Queries() const {
    std::vector<uint32_t> types;
    for (const auto& hob : sim_->Hobs())
      if (hob.type == EFI_HOB_TYPE_GUID_EXTENSION &&
          sim_->ReadGuid(hob.address + KIV_OFFSET_OF(PROVIDER_QUERY_HOB, Header.Name)) == kQueryHob)
        types.push_back(sim_->ReadU32(hob.address + KIV_OFFSET_OF(PROVIDER_QUERY_HOB, AreaType))
                            .value_or(0xFFFFFFFF));
    return types;
  }
};

TEST_P(ProviderPeim, ModuleReadsTheFlashStoreThroughIt) {
  // A store that fills the provider's area to its last byte, mapped where
  // the provider says; the simulator's own flash-area service is taken out.
  store::RecordDesc lang;
  lang.name = u"Lang";
  lang.guid = kVendorA;
  lang.data = {'e', 'n', 'g'};
  store::StoreDesc store;
  store.data_size = PROVIDER_STORE_LENGTH - sizeof(VAR_STORE_HEADER);
  store.records = {lang};
  auto built = Build(store);
  ASSERT_EQ(built.bytes.size(), PROVIDER_STORE_LENGTH);
  ASSERT_TRUE(sim_->MapFlash(PROVIDER_STORE_BASE, built.bytes));
  sim_->SetFlashAreaPpiInstalled(false);

  auto entry = sim_->MapExtraImage(
      test::ReadAll(std::string(CALLER_IMAGE_DIR) + "/provider_" + GetParam().image + ".te"));
  ASSERT_TRUE(entry) << entry.error;
  CallResult provider = sim_->Dispatch(*entry.value);
  ASSERT_TRUE(provider.ok()) << provider.fault->ToString();
  ASSERT_EQ(provider.eax, kSuccess) << StatusName(provider.eax);
  ASSERT_EQ(Dispatch().eax, kSuccess);

  GetResult got = Get(u"Lang", kVendorA);
  EXPECT_EQ(got.status, kSuccess) << StatusName(got.status);
  ASSERT_EQ(got.data_size, 3u);
  EXPECT_EQ(std::vector<uint8_t>(got.data.begin(), got.data.begin() + 3),
            (std::vector<uint8_t>{'e', 'n', 'g'}));
  // Asked once per type for both of the read's lookups (the gate's found the
  // store), and a type refused with no entries raises no assertion report.
  EXPECT_EQ(Queries(), GetParam().queries);
  EXPECT_TRUE(sim_->Asserts().empty()) << ::testing::PrintToString(sim_->Asserts());
  EXPECT_TRUE(sim_->QueryAreaCalls().empty());
}

INSTANTIATE_TEST_SUITE_P(AnsweringAreaType, ProviderPeim,
                         ::testing::Values(ProviderCase{"primary", {FLASH_AREA_TYPE_PRIMARY}},
                                           ProviderCase{"fallback", {FLASH_AREA_TYPE_PRIMARY,
                                                                     FLASH_AREA_TYPE_FALLBACK}}),
                         [](const auto& info) { return std::string(info.param.image); });

}  // namespace
}  // namespace kiv::test
