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

constexpr uint32_t kQueryFailed = 319;      // QueryArea answered an error
constexpr uint32_t kFlashPpiMissing = 378;  // LocatePpi of the flash-area service failed
constexpr uint32_t kCacheHobBytes = vss::kIndexCacheHobBytes;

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
  std::vector<uint32_t> asserts = {};  // report lines over the three calls, in order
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

std::vector<uint32_t> Times(uint32_t line, size_t n) { return std::vector<uint32_t>(n, line); }

// The flash-area service's answer for one type: a status and its entries.
peisim::QueryAreaAnswer Answer(uint32_t status, std::vector<peisim::FlashAreaEntry> entries,
                               bool outputs_on_error = false) {
  return {status, std::move(entries), outputs_on_error};
}

constexpr uint32_t kFlashBase = 0xFFF00000;
constexpr uint32_t kFlashBytes = 0x400;
const peisim::FlashAreaEntry kStoreEntry{
    .attributes = 0, .base = kFlashBase, .length = kFlashBytes};

void Answers(Simulator& sim, const peisim::QueryAreaAnswer& primary,
             const peisim::QueryAreaAnswer& fallback) {
  ASSERT_TRUE(sim.SetQueryArea(11, primary));
  ASSERT_TRUE(sim.SetQueryArea(14, fallback));
}

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {.name = "NothingFails"},
      {.name = "HobStoreCreateHobAnswersAnError",
       .before_dispatch = [](Simulator& s) { s.FailNextCreateHob(kOutOfResources); },
       .hob_store = false,
       .set = kOutOfResources},
      {.name = "HobStoreCreateHobSucceedsWithoutAHob",
       .before_dispatch = [](Simulator& s) { s.FakeNextCreateHob(peisim::FakeHob::kPointerNull); },
       .hob_store = false,
       .set = kOutOfResources},
      // The gate's lookup cannot record; the caller's lookup creates the cache.
      {.name = "IndexCacheCreateHobFailsOnce",
       .after_dispatch = [](Simulator& s) { s.FailNextCreateHob(kOutOfResources); },
       .cache_creations = 2},
      {.name = "IndexCacheCreateHobLeavesItsPointerOnce",
       .after_dispatch =
           [](Simulator& s) { s.FakeNextCreateHob(peisim::FakeHob::kPointerUntouched); },
       .cache_creations = 2},
      // Every lookup that reaches flash tries again, and searches flash anyway.
      {.name = "IndexCacheCreateHobAlwaysFails",
       .after_dispatch =
           [](Simulator& s) { s.FailCreateHobOfLength(kCacheHobBytes, kOutOfResources); },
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
       .asserts = Times(kFlashPpiMissing, 6),
       .breakpoints = 6},
      // One report for the primary type; the fallback type's store is then known.
      {.name = "QueryAreaFailsForThePrimaryType",
       .before_dispatch =
           [](Simulator& s) {
             Answers(s, Answer(kDeviceError, {}), Answer(kSuccess, {kStoreEntry}));
           },
       .asserts = {kQueryFailed},
       .breakpoints = 1},
      {.name = "QueryAreaFailsForTheFallbackType",
       .before_dispatch =
           [](Simulator& s) { Answers(s, Answer(kSuccess, {}), Answer(kDeviceError, {})); },
       .first_get = kNotFound,
       .second_get = kNotFound,
       .asserts = Times(kQueryFailed, 6),
       .breakpoints = 6},
      // A provider that answers an error for a type it has no area of, in
      // place of no entries: the report comes at the first lookup of every
      // boot, before the fallback type's store is found.
      {.name = "QueryAreaAnswersNotFoundForATypeItDoesNotServe",
       .before_dispatch =
           [](Simulator& s) {
             Answers(s, Answer(kNotFound, {}), Answer(kSuccess, {kStoreEntry}));
           },
       .asserts = {kQueryFailed},
       .breakpoints = 1},
      {.name = "QueryAreaFailsButWritesItsOutputs",
       .before_dispatch =
           [](Simulator& s) {
             Answers(s, Answer(kDeviceError, {kStoreEntry}, true), Answer(kSuccess, {}));
           },
       .first_get = kNotFound,
       .second_get = kNotFound,
       .asserts = Times(kQueryFailed, 6),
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
       .asserts = Times(kFlashPpiMissing, 6),
       .breakpoints = 0},
      {.name = "DebugAgentAnswersAWarning",
       .before_dispatch =
           [](Simulator& s) {
             s.SetFlashAreaPpiInstalled(false);
             s.SetAgentStatus(1);
           },
       .first_get = kNotFound,
       .second_get = kNotFound,
       .asserts = Times(kFlashPpiMissing, 6),
       .breakpoints = 6},
  };
  return rows;
}

// Guest memory as it was, region by region, to compare with afterwards.
struct MemoryImage {
  std::vector<std::pair<peisim::Region, std::vector<uint8_t>>> regions;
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
    for (const peisim::Region& r : sim_->machine().Regions()) {
      if (r.kind == peisim::RegionKind::kStack || r.kind == peisim::RegionKind::kHostCode ||
          r.kind == peisim::RegionKind::kHostScratch)
        continue;
      m.regions.push_back({r, *sim_->Read(uint32_t(r.base), size_t(r.size))});
    }
    return m;
  }

  // Ranges the module and the platform's bookkeeping may change: the HOBs
  // created for the module, the end HOB that moved behind them, the handoff
  // HOB's end-of-list fields, and the caller's output buffers.
  std::vector<peisim::Range> Changeable() const {
    std::vector<peisim::Range> ok = outputs_;
    const auto hobs = sim_->Hobs();
    for (const auto& h : hobs)
      if (h.requested_length) ok.push_back({h.address, h.length});
    ok.push_back({hobs.back().address, 8});
    ok.push_back({Simulator::HobRange().base + peisim::efi::phit::kFreeMemoryBottom, 16});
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
    return CallMember(guids::kVarServicePpi, 1, {c.name, c.guid, c.attributes, c.size, c.data}).eax;
  }

  std::vector<peisim::Range> outputs_;
};

TEST_P(PlatformFailure, AnswersAsItsRowSaysAndChangesNothingButItsOwnHobs) {
  const Row& row = std::get<1>(GetParam());
  vss::RecordDesc lang;
  lang.name = u"Lang";
  lang.guid = kVendorA;
  lang.data = {'e', 'n', 'g', 0};
  vss::StoreDesc store;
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
        CallMember(guids::kVarServicePpi, 0, {new_name, new_guid, 7, 4, new_data}).eax;
    EXPECT_EQ(StatusName(set), StatusName(row.set));
  }
  std::vector<uint32_t> lines;
  for (const auto& a : sim_->Asserts()) {
    EXPECT_EQ(a.file, kVariableFile);
    EXPECT_EQ(a.expression, kStatusText);
    lines.push_back(a.line);
  }
  EXPECT_EQ(lines, image().reports ? row.asserts : std::vector<uint32_t>{});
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
