// The module rebased far from the address it was linked for (mkte convert,
// made by the build) runs its start-up, reads, writes and assertion reports
// exactly as the shipped image does at its own address: same statuses,
// outputs, costs, reports and HOB store bytes, each call held to an access
// policy. Only one image is mapped, so an address the converter failed to
// move points at nothing and faults.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "module_fixture.h"
#include "text.h"
#include "tool_test_support.h"

namespace kiv::test {
namespace {

using simulator::AccessPolicy;
using simulator::Machine;
using simulator::VariablePpi;
using test::ReadAll;

constexpr uint32_t kStoreBase = 0xFFD00000;  // below both images
const Guid kSampleVendor = GuidOf("6F2B9C41-7D3E-4A58-B1C6-2E9F0A4D7B35");

// The caller's buffers, the HOB list and the services may be touched, and
// the flash store read; nothing else but the image and the stack.
AccessPolicy Policy() {
  const simulator::Range buffers{Machine::kBufferBase, Machine::kBufferLimit - Machine::kBufferBase};
  AccessPolicy policy;
  policy.read = {Simulator::HobRange(), Simulator::ServicesRange(), buffers, {kStoreBase, 0x1000}};
  policy.write = {Simulator::HobRange(), buffers};
  return policy;
}

// What a call did, in words that do not depend on where the image lies.
std::string Outcome(const Simulator& sim, const CallResult& r) {
  std::string text = Format("%s, %llu instructions, %u stack bytes", StatusName(r.eax).c_str(),
                            static_cast<unsigned long long>(r.instructions), r.stack_bytes);
  if (r.fault) text += ", FAULT " + r.fault->ToString();
  for (const AssertReport& a : sim.Asserts()) text += ", assert " + FormatReport(a);
  text += Format(", %llu breakpoints", static_cast<unsigned long long>(sim.Breakpoints()));
  for (const simulator::TracedRead& read : sim.FlashReads())
    text += Format(", flash +0x%x:%u", read.address - kStoreBase, read.size);
  return text;
}

std::string Outputs(const simulator::ServiceResult& r) {
  return Format(", attributes 0x%x, data size %u, data ", r.attributes, r.data_size) +
         HexBytes(std::span(r.data).first(std::min<size_t>(r.data_size, r.data.size()))) +
         ", name size " + std::to_string(r.name_size) + " " + store::Utf8FromUtf16(r.name);
}

// A boot of the image at te_path: the platform set up, the start-up, then
// the calls, each line what one did; and the HOB store after them.
struct Boot {
  std::vector<std::string> calls;
  std::vector<uint8_t> hob_store;
};
using Platform = std::function<void(Simulator&)>;
// Makes the calls, handing each result to the record.
using Record = std::function<void(const std::string&, const Result<simulator::ServiceResult>&)>;
using Calls = std::function<void(simulator::ServiceClient&, const Record&)>;

Boot BootOf(const std::string& te_path, const Platform& platform, const Calls& calls) {
  Boot boot;
  auto loaded = Simulator::Load(te_path);
  EXPECT_TRUE(loaded) << loaded.error;
  if (!loaded) return boot;
  Simulator& sim = **loaded.value;
  platform(sim);
  sim.SetAccessPolicy(Policy());
  sim.ClearLogs();
  CallResult entry = sim.Dispatch();
  boot.calls.push_back("entry point: " + Outcome(sim, entry));
  // Every PPI the module installed, and its members, lie in the image where
  // it runs.
  const uint64_t begin = sim.ImageAddress(), end = begin + sim.ImageSize();
  for (const simulator::InstalledPpi& p : sim.InstalledPpis()) {
    if (p.ppi == sim.FlashAreaPpi()) continue;
    EXPECT_TRUE(p.descriptor >= begin && p.descriptor < end && p.ppi >= begin && p.ppi < end)
        << FormatGuid(p.guid) << " at " << Hex(p.ppi) << ", the image at " << Hex(begin);
    for (uint32_t i = 0; i < 2; ++i) {
      const uint32_t member = sim.ReadU32(p.ppi + 4 * i).value_or(0);
      EXPECT_TRUE(member >= begin && member < end) << FormatGuid(p.guid) << " member " << i;
    }
  }
  sim.ClearLogs();
  simulator::ServiceClient client(sim);
  calls(client, [&](const std::string& what, const Result<simulator::ServiceResult>& r) {
    if (!r) {
      ADD_FAILURE() << what << ": " << r.error;
      return;
    }
    boot.calls.push_back(what + ": " + Outcome(sim, r->call) + Outputs(*r));
    sim.ClearLogs();
  });
  sim.SetAccessPolicy(std::nullopt);
  if (auto hob = sim.FindGuidHob(guids::kHobVariableStore))
    boot.hob_store =
        sim.Read(*hob + store::kGuidHobDataOffset, KIV_HOB_VARIABLE_STORE_SIZE).value_or(std::vector<uint8_t>{});
  return boot;
}

// The sample store below the image, answered for the primary area type.
void SampleStore(Simulator& sim) {
  const std::vector<uint8_t> store = ReadAll(KIV_SAMPLE_FLASH);
  ASSERT_TRUE(sim.MapFlash(kStoreBase, store));
  simulator::QueryAreaAnswer answer;
  answer.entries.push_back(simulator::AreaEntry(kStoreBase, store.size()));
  ASSERT_TRUE(sim.SetQueryArea(FLASH_AREA_TYPE_PRIMARY, answer));
}

// Every query fails, so each lookup that misses the HOB store reports it.
void FailingQueries(Simulator& sim) {
  ASSERT_TRUE(sim.SetQueryAreaForEveryType({.status = efi::kDeviceError, .entries = {}}));
}

// No flash-area service at all, which each lookup reports too.
void NoFlashAreaService(Simulator& sim) { sim.SetFlashAreaPpiInstalled(false); }

TEST(RebasedModule, CarriesNoRelocationAndMovedOnlyAddressesByTheDelta) {
  const std::vector<uint8_t> shipped = ReadAll(KIV_TE_PATH), moved = ReadAll(KIV_REBASED_TE);
  auto info = kiv::firmware::ParseTe(moved);
  ASSERT_TRUE(info) << info.error;
  EXPECT_EQ(info.value->XipAddress(), KIV_REBASED_ADDRESS);
  EXPECT_EQ(info.value->reloc_size, 0u) << "no relocation is left to apply";
  ASSERT_EQ(moved.size(), shipped.size());
  // Every byte that differs belongs to a 32-bit word moved by exactly the
  // distance between the two addresses (the header's ImageBase among them).
  const uint32_t delta =
      uint32_t(KIV_REBASED_ADDRESS - kiv::firmware::ParseTe(shipped).value->XipAddress());
  size_t words = 0;
  for (size_t i = 0; i < shipped.size();) {
    if (shipped[i] == moved[i]) {
      ++i;
      continue;
    }
    bool found = false;
    for (size_t start = i >= 3 ? i - 3 : 0; start <= i && start + 4 <= shipped.size(); ++start) {
      uint32_t a, b;
      std::memcpy(&a, &shipped[start], 4);
      std::memcpy(&b, &moved[start], 4);
      if (b - a == delta) {
        found = true;
        i = start + 4;
        break;
      }
    }
    ASSERT_TRUE(found) << "byte " << Hex(i) << " changed, but no word moved by the delta holds it";
    ++words;
  }
  EXPECT_GT(words, 1u);
}

TEST(RebasedModule, ReadsAndWritesAsTheShippedImageDoes) {
  auto calls = [](simulator::ServiceClient& client, const Record& record) {
    record("get Lang",
           client.GetVariable({.name = u"Lang", .guid = kSampleVendor, .data_size = 16}));
    record("get Timeout, read-only",
           client.GetVariable({.name = u"Timeout", .guid = kSampleVendor, .data_size = 16},
                              VariablePpi::kReadOnly));
    // Three bytes, so that the data CRC's loop takes its tail as well.
    record("set Counter",
           client.SetVariable(
               {.name = u"Counter", .guid = kVendorA, .attributes = 7, .data = {1, 2, 3}}));
    record("get Counter",
           client.GetVariable({.name = u"Counter", .guid = kVendorA, .data_size = 16}));
    record("next from Counter",
           client.GetNextVariableName({.name = u"Counter", .guid = kVendorA, .name_size = 64}));
    record("next from Lang, read-only",
           client.GetNextVariableName({.name = u"Lang", .guid = kSampleVendor, .name_size = 64},
                                      VariablePpi::kReadOnly));
  };
  const Boot shipped = BootOf(KIV_TE_PATH, SampleStore, calls);
  const Boot moved = BootOf(KIV_REBASED_TE, SampleStore, calls);
  ASSERT_EQ(shipped.calls.size(), 7u);
  EXPECT_EQ(moved.calls, shipped.calls);
  EXPECT_EQ(moved.hob_store, shipped.hob_store);
  EXPECT_NE(shipped.calls[1].find("data 65 6e 67"), std::string::npos) << shipped.calls[1];
  EXPECT_NE(shipped.calls[4].find("data 01 02 03"), std::string::npos) << shipped.calls[4];
}

// The reports name their file and expression through the image's own
// strings, which move with it: a failed query, a missing flash-area
// service, a write the HOB store has no room for.
TEST(RebasedModule, ReportsAsTheShippedImageDoes) {
  auto calls = [](simulator::ServiceClient& client, const Record& record) {
    record("get Lang",
           client.GetVariable({.name = u"Lang", .guid = kSampleVendor, .data_size = 16}));
    record("set Big", client.SetVariable({.name = u"Big",
                                          .guid = kVendorA,
                                          .attributes = 7,
                                          .data = std::vector<uint8_t>(1000, 0xAB)}));
  };
  for (const Platform& platform : {Platform(FailingQueries), Platform(NoFlashAreaService)}) {
    const Boot shipped = BootOf(KIV_TE_PATH, platform, calls);
    const Boot moved = BootOf(KIV_REBASED_TE, platform, calls);
    ASSERT_EQ(shipped.calls.size(), 3u);
    EXPECT_EQ(moved.calls, shipped.calls);
    EXPECT_NE(shipped.calls[1].find(std::string(", assert ") + KIV_REPORT_FILE_VARIABLE), std::string::npos)
        << shipped.calls[1];
    EXPECT_NE(shipped.calls[2].find(std::string("): ") + KIV_REPORT_TEXT_UNREACHABLE), std::string::npos)
        << shipped.calls[2];
  }
}

}  // namespace
}  // namespace kiv::test
