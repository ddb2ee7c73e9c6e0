// Every failure the platform can hand the module, one row each: the PEI
// Foundation's CreateHob (for the HOB store, for the index cache),
// InstallPpi and LocatePpi of the flash-area service, the service's
// QueryArea per area type, and the debug agent's answers. Each row runs the
// same boot: start-up, two reads of a flash variable and one write, and
// states what the module answers, which assertion reports it makes, and that
// nothing outside its own HOBs and its caller's output buffers changed. Every
// row runs on the module of each build target: a RELEASE image answers as
// the DEBUG one does, and never traps to the debug agent or breaks.
#include <algorithm>
#include <functional>
#include <tuple>

#include "module_fixture.h"

namespace kiv::test {
namespace {


struct Row {
  const char* name = "";
  // Knobs set before start-up and between start-up and the first call.
  std::function<void(Simulator&)> before_dispatch = [](Simulator&) {};
  std::function<void(Simulator&)> after_dispatch = [](Simulator&) {};
  uint32_t dispatch = kSuccess;
  bool hob_store = true;
  bool ppis = true;  // both PPIs installed, so the calls can be made
  // GetVariable("Lang") twice, then SetVariable("New", 4 bytes).
  uint32_t first_get = kSuccess, second_get = kSuccess, set = kSuccess;
  std::vector<AssertReport> asserts = {};  // the reports of the three calls, in order
  uint64_t breakpoints = 0;
  bool cache_hob = true;
  uint32_t cache_creations = 1;  // CreateHob calls the three calls made
};

// Rows by name in failure messages.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// A build of the module.
struct Image {
  const char* name;
  const char* te;
  const char* map;
  bool reports;  // whether it has the assertion channel
};
const Image kImages[] = {{"Debug", KIV_TE_DEBUG, KIV_MAP_DEBUG, true},
                         {"Release", KIV_TE_RELEASE, KIV_MAP_RELEASE, false}};
void PrintTo(const Image& image, std::ostream* os) { *os << image.name; }

std::vector<AssertReport> Times(const AssertReport& report, size_t n) {
  return std::vector<AssertReport>(n, report);
}

// The flash-area service's answer for one type: a status and its entries.
simulator::QueryAreaAnswer Answer(uint32_t status, std::vector<FLASH_AREA_ENTRY> entries,
                               bool outputs_on_error = false) {
  return {status, std::move(entries), outputs_on_error};
}

constexpr uint32_t kFlashBase = 0xFFF00000;
constexpr uint32_t kFlashBytes = 0x400;
const FLASH_AREA_ENTRY kStoreEntry = simulator::AreaEntry(kFlashBase, kFlashBytes);

void Answers(Simulator& sim, const simulator::QueryAreaAnswer& primary,
             const simulator::QueryAreaAnswer& fallback) {
  ASSERT_TRUE(sim.SetQueryArea(FLASH_AREA_TYPE_PRIMARY, primary));
  ASSERT_TRUE(sim.SetQueryArea(FLASH_AREA_TYPE_FALLBACK, fallback));
}

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {.name = "NothingFails"},
      {.name = "HobStoreCreateHobAnswersAnError",
       .before_dispatch = [](Simulator& s) { s.FailNextCreateHob(kOutOfResources); },
       .hob_store = false,
       .set = kOutOfResources},
      {.name = "HobStoreCreateHobSucceedsWithoutAHob",
       .before_dispatch = [](Simulator& s) { s.FakeNextCreateHob(simulator::FakeHob::kPointerNull); },
       .hob_store = false,
       .set = kOutOfResources},
      // The gate's lookup cannot record; the caller's lookup creates the cache.
      {.name = "IndexCacheCreateHobFailsOnce",
       .after_dispatch = [](Simulator& s) { s.FailNextCreateHob(kOutOfResources); },
       .cache_creations = 2},
      {.name = "IndexCacheCreateHobLeavesItsPointerOnce",
       .after_dispatch =
           [](Simulator& s) { s.FakeNextCreateHob(simulator::FakeHob::kPointerUntouched); },
       .cache_creations = 2},
      // Every lookup that reaches flash tries again, and searches flash anyway.
      {.name = "IndexCacheCreateHobAlwaysFails",
       .after_dispatch =
           [](Simulator& s) { s.FailCreateHobOfLength(store::kIndexCacheHobBytes, kOutOfResources); },
       .cache_hob = false,
       .cache_creations = 6},
      {.name = "InstallPpiFails",
       .before_dispatch = [](Simulator& s) { s.FailNextInstallPpi(kOutOfResources); },
       .dispatch = kOutOfResources,
       .ppis = false,
       .cache_hob = false,
       .cache_creations = 0},
      // Each of the six lookups rediscovers, and reports the missing service.
      {.name = "FlashAreaServiceNotInstalled",
       .before_dispatch = [](Simulator& s) { s.SetFlashAreaPpiInstalled(false); },
       .first_get = kNotFound,
       .second_get = kNotFound,
       .asserts = Times(kReportLocateFlashArea, 6),
       .breakpoints = 6},
      // One report for the primary type; the fallback type's store is then known.
      {.name = "QueryAreaFailsForThePrimaryType",
       .before_dispatch =
           [](Simulator& s) {
             Answers(s, Answer(kDeviceError, {}), Answer(kSuccess, {kStoreEntry}));
           },
       .asserts = {kReportQueryArea},
       .breakpoints = 1},
      {.name = "QueryAreaFailsForTheFallbackType",
       .before_dispatch =
           [](Simulator& s) { Answers(s, Answer(kSuccess, {}), Answer(kDeviceError, {})); },
       .first_get = kNotFound,
       .second_get = kNotFound,
       .asserts = Times(kReportQueryArea, 6),
       .breakpoints = 6},
      // A provider that answers an error for a type it has no area of, in
      // place of no entries: the report comes at the first lookup of every
      // boot, before the fallback type's store is found.
      {.name = "QueryAreaAnswersNotFoundForATypeItDoesNotServe",
       .before_dispatch =
           [](Simulator& s) {
             Answers(s, Answer(kNotFound, {}), Answer(kSuccess, {kStoreEntry}));
           },
       .asserts = {kReportQueryArea},
       .breakpoints = 1},
      {.name = "QueryAreaFailsButWritesItsOutputs",
       .before_dispatch =
           [](Simulator& s) {
             Answers(s, Answer(kDeviceError, {kStoreEntry}, true), Answer(kSuccess, {}));
           },
       .first_get = kNotFound,
       .second_get = kNotFound,
       .asserts = Times(kReportQueryArea, 6),
       .breakpoints = 6},
      {.name = "QueryAreaAnswersNoEntries",
       .before_dispatch =
           [](Simulator& s) { Answers(s, Answer(kSuccess, {}), Answer(kSuccess, {})); },
       .first_get = kNotFound,
       .second_get = kNotFound},
      {.name = "QueryAreaAnswersTwoEntries",
       .before_dispatch =
           [](Simulator& s) {
             Answers(s, Answer(kSuccess, {kStoreEntry, kStoreEntry}),
                     Answer(kSuccess, {kStoreEntry, kStoreEntry}));
           },
       .first_get = kNotFound,
       .second_get = kNotFound},
      // The agent's answer decides only whether a breakpoint follows a report.
      {.name = "DebugAgentAnswersAnError",
       .before_dispatch =
           [](Simulator& s) {
             s.SetFlashAreaPpiInstalled(false);
             s.SetAgentStatus(kDeviceError);
           },
       .first_get = kNotFound,
       .second_get = kNotFound,
       .asserts = Times(kReportLocateFlashArea, 6),
       .breakpoints = 0},
      {.name = "DebugAgentAnswersAWarning",
       .before_dispatch =
           [](Simulator& s) {
             s.SetFlashAreaPpiInstalled(false);
             s.SetAgentStatus(1);
           },
       .first_get = kNotFound,
       .second_get = kNotFound,
       .asserts = Times(kReportLocateFlashArea, 6),
       .breakpoints = 6},
  };
  return rows;
}

// Guest memory as it was, region by region, to compare with afterwards.
struct MemoryImage {
  std::vector<std::pair<simulator::Region, std::vector<uint8_t>>> regions;
};

class PlatformFailure : public ModuleTest,
                        public ::testing::WithParamInterface<std::tuple<Image, Row>> {
 protected:
  void SetUp() override {
    sim_ = LoadModule(image().te, image().map);
    ASSERT_NE(sim_, nullptr);
  }
  const Image& image() const { return std::get<0>(GetParam()); }

  // Every region but the stack and the host's own pages.
  MemoryImage Snapshot() const {
    MemoryImage m;
    for (const simulator::Region& r : sim_->machine().Regions()) {
      if (r.kind == simulator::RegionKind::kStack || r.kind == simulator::RegionKind::kHostCode ||
          r.kind == simulator::RegionKind::kHostScratch)
        continue;
      m.regions.push_back({r, *sim_->Read(uint32_t(r.base), size_t(r.size))});
    }
    return m;
  }

  // Ranges the module and the platform's bookkeeping may change: the HOBs
  // created for the module, the end HOB that moved behind them, the handoff
  // HOB's end-of-list fields, and the caller's output buffers.
  std::vector<simulator::Range> Changeable() const {
    std::vector<simulator::Range> ok = outputs_;
    const auto hobs = sim_->Hobs();
    for (const auto& h : hobs)
      if (h.requested_length) ok.push_back({h.address, h.length});
    ok.push_back({hobs.back().address, 8});
    ok.push_back({Simulator::HobRange().base + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryBottom), 16});
    return ok;
  }

  // The first byte that changed outside the changeable ranges, described.
  std::optional<std::string> ChangedOutside(const MemoryImage& before) const {
    const auto ok = Changeable();
    for (const auto& [region, bytes] : before.regions) {
      const auto now = *sim_->Read(uint32_t(region.base), bytes.size());
      for (size_t i = 0; i < bytes.size(); ++i) {
        const uint64_t at = region.base + i;
        if (now[i] == bytes[i] ||
            std::any_of(ok.begin(), ok.end(), [&](const auto& r) { return r.Contains(at, 1); }))
          continue;
        char buf[96];
        std::snprintf(buf, sizeof buf, "byte at 0x%08llx in %s",
                      static_cast<unsigned long long>(at), region.name.c_str());
        return std::string(buf);
      }
    }
    return std::nullopt;
  }

  // GetVariable("Lang") with buffers made before the snapshot; its outputs
  // are the attributes, the size and the data.
  struct GetCall {
    uint32_t name, guid, attributes, size, data;
  };
  GetCall PrepareGet() {
    GetCall c{sim_->AllocString(u"Lang"), sim_->AllocGuid(kVendorA), sim_->Alloc(4), sim_->Alloc(4),
              sim_->Alloc(16)};
    EXPECT_TRUE(sim_->WriteU32(c.size, 16));
    outputs_.insert(outputs_.end(), {{c.attributes, 4}, {c.size, 4}, {c.data, 16}});
    return c;
  }
  uint32_t RunGet(const GetCall& c) {
    EXPECT_TRUE(sim_->WriteU32(c.size, 16));
    return CallMember(guids::kVarServicePpi, KIV_VAR_SERVICE_GET_VARIABLE, {c.name, c.guid, c.attributes, c.size, c.data}).eax;
  }

  std::vector<simulator::Range> outputs_;
};

TEST_P(PlatformFailure, AnswersAsItsRowSaysAndChangesNothingButItsOwnHobs) {
  const Row& row = std::get<1>(GetParam());
  store::RecordDesc lang;
  lang.name = u"Lang";
  lang.guid = kVendorA;
  lang.data = {'e', 'n', 'g', 0};
  store::StoreDesc store;
  store.data_size = kFlashBytes - 16;
  store.records = {lang};
  InstallFlashStore(Build(store).bytes, kFlashBase);
  row.before_dispatch(*sim_);
  const GetCall first = PrepareGet(), second = PrepareGet();
  const uint32_t new_name = sim_->AllocString(u"New"), new_guid = sim_->AllocGuid(kVendorA);
  const uint32_t new_data = sim_->AllocBytes(std::vector<uint8_t>{1, 2, 3, 4});
  const MemoryImage before = Snapshot();

  EXPECT_EQ(StatusName(Dispatch().eax), StatusName(row.dispatch));
  EXPECT_EQ(HobStore().has_value(), row.hob_store);
  EXPECT_TRUE(sim_->Asserts().empty()) << "start-up reported";
  EXPECT_EQ(sim_->LocatePpi(guids::kVarServicePpi).has_value(), row.ppis);
  EXPECT_EQ(sim_->LocatePpi(guids::kReadOnlyVariablePpi).has_value(), row.ppis);
  row.after_dispatch(*sim_);
  sim_->ClearLogs();

  if (row.ppis) {
    EXPECT_EQ(StatusName(RunGet(first)), StatusName(row.first_get));
    EXPECT_EQ(StatusName(RunGet(second)), StatusName(row.second_get));
    const uint32_t set =
        CallMember(guids::kVarServicePpi, KIV_VAR_SERVICE_SET_VARIABLE, {new_name, new_guid, 7, 4, new_data}).eax;
    EXPECT_EQ(StatusName(set), StatusName(row.set));
  }
  EXPECT_EQ(sim_->Asserts(), image().reports ? row.asserts : std::vector<AssertReport>{});
  EXPECT_EQ(sim_->Breakpoints(), image().reports ? row.breakpoints : 0);
  EXPECT_EQ(sim_->FindGuidHob(guids::kVarIndexCache).has_value(), row.cache_hob);
  EXPECT_EQ(std::count_if(sim_->ServiceLog().begin(), sim_->ServiceLog().end(),
                          [](const auto& c) { return c.name == "CreateHob"; }),
            row.cache_creations);
  if (row.hob_store) {
    EXPECT_TRUE(HobStoreValid());
  }
  EXPECT_EQ(sim_->ReadMm7(), uint64_t(sim_->PeiServicesPointer()));
  EXPECT_EQ(ChangedOutside(before), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Rows, PlatformFailure,
                         ::testing::Combine(::testing::ValuesIn(kImages),
                                            ::testing::ValuesIn(Rows())),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace kiv::test
