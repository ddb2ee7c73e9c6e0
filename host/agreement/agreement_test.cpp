// The harness's own pieces: which flash bytes a call may read, what the
// interference step does to the HOB store on both sides, what earlier
// answers teach the caller, and the runs it declines to judge. Each oracle
// answering is shown by the front ends' tests, through their own runs, with
// the table of breakages.h.
#include <gtest/gtest.h>

#include "run.h"
#include "store_format.h"
#include "varstore.h"

namespace kiv::agreement {
namespace {

using peisim::Range;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kFlashBase = 0xFFE00000;
const Guid& VendorA() { return VendorGuids()[0]; }

std::vector<std::pair<uint64_t, uint64_t>> Pairs(const std::vector<Range>& ranges) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const Range& r : ranges) out.push_back({r.base, r.size});
  return out;
}

// A flash store of one variable, "Lang" = {1, 2, 3, 4} under vendor A, in
// an area of `area` bytes answered for the primary type.
Platform OneFlashVariable(uint64_t area = 0) {
  vss::StoreDesc desc;
  desc.data_size = 0x100;
  desc.records = {{.name = u"Lang", .guid = VendorA(), .data = {1, 2, 3, 4}}};
  auto built = vss::BuildStore(desc);
  EXPECT_TRUE(built) << built.error;
  Platform p;
  p.flash = {{kFlashBase, built.value->bytes}};
  p.areas[varmodel::kAreaTypePrimary] =
      AreaAnswer(efi::kSuccess, {{kFlashBase, area ? area : built.value->bytes.size()}});
  p.known_sizes[{u"Lang", VendorA()}] = 4;
  return p;
}

// The flash part of every call's policy: one entry of an answer that
// succeeded, over mapped flash, up to the header's Size or the area's end.
TEST(ReadableStores, AreTheAnsweredStoresUpToTheirSizeOrTheirArea) {
  constexpr uint64_t kStore = 16 + 0x100;
  constexpr uint32_t kOk = efi::kSuccess;
  struct Case {
    const char* what;
    peisim::QueryAreaAnswer answer;
    std::vector<std::pair<uint64_t, uint64_t>> readable;
  };
  const Case cases[] = {
      {"the store's own area", AreaAnswer(kOk, {{kFlashBase, kStore}}), {{kFlashBase, kStore}}},
      {"an area past Size", AreaAnswer(kOk, {{kFlashBase, kStore + 0x40}}), {{kFlashBase, kStore}}},
      {"an area short of Size", AreaAnswer(kOk, {{kFlashBase, 0x80}}), {{kFlashBase, 0x80}}},
      {"only the low 32 bits of the base count",
       AreaAnswer(kOk, {{kFlashBase | 1ull << 32, kStore}}),
       {{kFlashBase, kStore}}},
      {"an error", AreaAnswer(efi::kDeviceError, {{kFlashBase, kStore}}), {}},
      {"two entries", AreaAnswer(kOk, {{kFlashBase, kStore}, {kFlashBase, kStore}}), {}},
      {"no room for a header", AreaAnswer(kOk, {{kFlashBase, 15}}), {}},
      {"base 0", AreaAnswer(kOk, {{0, kStore}}), {}},
      {"wrapping past 4 GiB", AreaAnswer(kOk, {{kFlashBase, (1ull << 32) - kFlashBase + 1}}), {}},
      {"no flash there", AreaAnswer(kOk, {{kFlashBase - 0x1000, kStore}}), {}},
  };
  for (const Case& c : cases) {
    Platform p = OneFlashVariable();
    p.areas[varmodel::kAreaTypePrimary] = c.answer;
    EXPECT_EQ(Pairs(ReadableStores(p)), c.readable) << c.what;
  }
}

class StartedRun : public ::testing::Test {
 protected:
  void SetUp() override {
    const Verdict v = run.Start();
    ASSERT_FALSE(v.failure) << *v.failure;
    ASSERT_EQ(v.stopped, "");
  }
  // A call that must agree with the model and pass every oracle.
  void Agrees(const CallOutcome& o) {
    EXPECT_TRUE(o.called) << o.call;
    EXPECT_FALSE(o.failure) << o.call << ": " << *o.failure;
    EXPECT_EQ(o.stopped, "") << o.call;
  }
  agreement::Run run{OneFlashVariable()};
};

// Another module's write reaches both sides alike, and the Crc32 is what
// was asked for: a later call still agrees with the model.
TEST_F(StartedRun, WritesTheHobStoreAlikeOnBothSides) {
  auto flip = [](Bytes& b) { b[40] ^= 0x5A; };
  struct Case {
    Crc asked;
    std::function<void(Bytes&)> edit;
    Crc done;
    bool checks_out;
  };
  const Case cases[] = {
      {Crc::kLeft, flip, Crc::kLeft, false},
      {Crc::kRecomputed, flip, Crc::kRecomputed, true},
      {Crc::kZeroed, flip, Crc::kZeroed, true},  // a Crc32 of 0 is not checked
      // A Size past the HOB list leaves nothing to compute the Crc32 over.
      {Crc::kRecomputed,
       [](Bytes& b) { vss::PutLe32(b, offsetof(vss::StoreHeader, size), 0x10000000); }, Crc::kLeft,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.asked));
    EXPECT_EQ(run.WriteHobStore(c.edit, c.asked), c.done);
    const auto image = HobStore(run.sim());
    ASSERT_TRUE(image && run.model().HobStore());
    EXPECT_TRUE(std::equal(image->begin(), image->end(), run.model().HobStore()->begin()));
    EXPECT_EQ(vss::CheckStoreHeader(*image).verdict == vss::Verdict::Valid, c.checks_out);
    if (c.done == Crc::kZeroed) {
      EXPECT_EQ(vss::GetLe32(*image, offsetof(vss::StoreHeader, crc32)), 0u);
    }
    Agrees(run.Get({.name = u"Lang", .guid = VendorA(), .data_size = 4}));
    run.WriteHobStore(
        [](Bytes& b) {
          const auto fresh = vss::FreshHobStore();
          b.assign(fresh.begin(), fresh.end());
        },
        Crc::kLeft);
  }
}

TEST_F(StartedRun, LearnsSizesAndTheEnumerationCursorFromAnswers) {
  Agrees(run.Get({.name = u"Lang", .guid = VendorA(), .data_size = 1}));
  EXPECT_EQ(run.learned().needed, 4u);
  Agrees(run.Set({.name = u"Mode", .guid = VendorA(), .attributes = 7, .data = {9, 9}}));
  EXPECT_EQ((run.learned().sizes[{u"Mode", VendorA()}]), 2u);
  Agrees(run.Next({.name = u"", .name_size = 2}));
  EXPECT_EQ(run.learned().needed, 10u);  // "Mode" and its NUL
  Agrees(run.Next({.name = u"", .name_size = 64}));
  ASSERT_TRUE(run.learned().cursor);
  EXPECT_EQ(run.learned().cursor->first, u"Mode");
  EXPECT_EQ(run.learned().cursor->second, VendorA());
}

// A buffer smaller than the size the caller claims: the image is not called.
TEST_F(StartedRun, StopsWithoutCallingOnACallTheCallerGotWrong) {
  const CallOutcome o =
      run.Get({.name = u"Lang", .guid = VendorA(), .data_size = 64, .data_buffer = 2});
  EXPECT_FALSE(o.called);
  EXPECT_FALSE(o.failure);
  EXPECT_EQ(o.stopped.rfind("ill-formed call: ", 0), 0u) << o.stopped;
}

TEST(Start, StopsOnAPlatformWhoseAnsweredAreaIsNotMapped) {
  Platform p = OneFlashVariable();
  p.flash.clear();
  agreement::Run run(p);
  const Verdict v = run.Start();
  EXPECT_FALSE(v.failure);
  EXPECT_EQ(v.stopped.rfind("the platform cannot be run: ", 0), 0u) << v.stopped;
}

}  // namespace
}  // namespace kiv::agreement
