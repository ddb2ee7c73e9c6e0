// The harness's own pieces: which flash bytes a call may read, what the
// interference step does to the HOB store on both sides, what earlier
// answers teach the caller, and the runs it declines to judge. Each oracle
// answering is shown by the front ends' tests, through their own runs, with
// the table of breakages.h.
#include <gtest/gtest.h>

#include "address_space.h"
#include "run.h"
#include "store_format.h"
#include "store_image.h"

namespace kiv::agreement {
namespace {

using simulator::Range;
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
  store::StoreDesc desc;
  desc.data_size = 0x100;
  desc.records = {{.name = u"Lang", .guid = VendorA(), .data = {1, 2, 3, 4}}};
  auto built = store::BuildStore(desc);
  EXPECT_TRUE(built) << built.error;
  Platform p;
  p.flash = {{kFlashBase, built.value->bytes}};
  p.areas[FLASH_AREA_TYPE_PRIMARY] =
      AreaAnswer(efi::kSuccess, {{kFlashBase, area ? area : built.value->bytes.size()}});
  p.known_sizes[{u"Lang", VendorA()}] = 4;
  return p;
}

// The flash part of every call's policy: one entry of an answer that
// succeeded, over mapped flash, up to the header's Size or the area's end.
TEST(ReadableStores, AreTheAnsweredStoresUpToTheirSizeOrTheirArea) {
  constexpr uint64_t kStore = store::kStoreHeaderBytes + 0x100;
  constexpr uint32_t kOk = efi::kSuccess;
  struct Case {
    const char* what;
    simulator::QueryAreaAnswer answer;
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
      {"wrapping past 4 GiB", AreaAnswer(kOk, {{kFlashBase, kAddressSpaceEnd - kFlashBase + 1}}), {}},
      {"no flash there", AreaAnswer(kOk, {{kFlashBase - 0x1000, kStore}}), {}},
  };
  for (const Case& c : cases) {
    Platform p = OneFlashVariable();
    p.areas[FLASH_AREA_TYPE_PRIMARY] = c.answer;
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
       [](Bytes& b) { store::PutLe32(b, offsetof(VAR_STORE_HEADER, Size), 0x10000000); }, Crc::kLeft,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.asked));
    EXPECT_EQ(run.WriteHobStore(c.edit, c.asked), c.done);
    const auto image = HobStore(run.sim());
    ASSERT_TRUE(image && run.model().HobStore());
    EXPECT_TRUE(std::equal(image->begin(), image->end(), run.model().HobStore()->begin()));
    EXPECT_EQ(store::CheckStoreHeader(*image).verdict == store::Verdict::Valid, c.checks_out);
    if (c.done == Crc::kZeroed) {
      EXPECT_EQ(store::GetLe32(*image, offsetof(VAR_STORE_HEADER, Crc32)), 0u);
    }
    Agrees(run.Get({.name = u"Lang", .guid = VendorA(), .data_size = 4}));
    run.WriteHobStore(
        [](Bytes& b) {
          const auto fresh = store::FreshHobStore();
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

// The harness's enumeration walks the store to its end, its calls judged
// like any other, and leaves what the caller had learned as it was.
TEST_F(StartedRun, EnumeratesToTheEndAndLeavesWhatTheCallerLearned) {
  Agrees(run.Set({.name = u"Mode", .guid = VendorA(), .attributes = 7, .data = {9}}));
  Agrees(run.Set({.name = u"Boot", .guid = VendorGuids()[1], .attributes = 7, .data = {8}}));
  Agrees(run.Get({.name = u"Lang", .guid = VendorA(), .data_size = 1}));
  const Learned before = run.learned();
  const EnumerationOutcome e = run.Enumerate();
  EXPECT_FALSE(e.failure) << *e.failure;
  EXPECT_EQ(e.stopped, "");
  // The walk stays in the HOB store, which holds a live record.
  EXPECT_EQ(e.answers, "\"Mode\" A, \"Boot\" B, then EFI_NOT_FOUND");
  EXPECT_EQ(e.calls.size(), 3u);
  EXPECT_EQ(e.records, 3u);  // two in the HOB store, one in flash
  EXPECT_EQ(run.learned().needed, before.needed);
  EXPECT_EQ(run.learned().cursor, before.cursor);
  EXPECT_EQ(run.enumeration_calls(), 0u);
  EXPECT_FALSE(e.cut_short);

  // With a limit its first call reaches, it stops there without a verdict
  // on where it ends.
  const EnumerationOutcome cut = run.Enumerate(simulator::VariablePpi::kVarService, 1);
  EXPECT_FALSE(cut.failure);
  EXPECT_TRUE(cut.cut_short);
  EXPECT_EQ(cut.calls.size(), 1u);
  EXPECT_EQ(cut.answers.rfind("\"Mode\" A, then cut short after ", 0), 0u) << cut.answers;
}

// The oracle's other two answers: an empty name, which fed back starts the
// walk again, and a walk longer than the stores' records, here because
// another module adds a record, on both sides, after every call of it.
TEST(Enumeration, FailsOnAnEmptyNameAndOnMoreAnswersThanTheStoresHold) {
  auto answer_as_given = [](agreement::Run& r) {
    const auto at = r.sim().Symbol("_GetNextVariableName");
    ASSERT_TRUE(at);
    ASSERT_TRUE(r.sim().Write(*at, Bytes{0x31, 0xC0, 0xC3}));  // xor eax, eax; ret
  };
  int added = 0;
  auto add_a_record = [&added](agreement::Run& r) {
    if (!r.enumeration_calls()) return;
    const std::u16string name = u"N" + std::u16string(1, char16_t(u'a' + added++));
    r.WriteHobStore(
        [&](Bytes& b) {
          const uint64_t end = store::WalkStore(b, {}).stop.offset;
          const Bytes rec = store::EncodeLiveRecord(store::NameBytes(name), VendorA(), 7, Bytes{1});
          std::copy(rec.begin(), rec.end(), b.begin() + ptrdiff_t(end));
        },
        Crc::kRecomputed);
  };
  struct Case {
    const char* what;
    std::function<void(agreement::Run&)> before, after_call;
    std::string failure;
  } cases[] = {
      {"GetNextVariableName answers what it is given", answer_as_given, {},
       "call 1, GetNextVariableName(*VariableNameSize 2048, \"\" in 2048 bytes, "
       "00000000-0000-0000-0000-000000000000): enumeration: the empty name answered"},
      {"a record more after each call", {}, add_a_record,
       "call 3, GetNextVariableName(*VariableNameSize 2048, \"Na\" in 2048 bytes, A): "
       "enumeration: \"Nb\" under A answered after as many answers as the 2 records"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    agreement::Run run(OneFlashVariable(), {.on_block = {}, .after_call = c.after_call});
    ASSERT_FALSE(run.Start().failure);
    ASSERT_FALSE(run.Set({.name = u"S", .guid = VendorA(), .attributes = 7, .data = {1}}).failure);
    if (c.before) c.before(run);
    const EnumerationOutcome e = run.Enumerate();
    ASSERT_TRUE(e.failure) << e.answers;
    EXPECT_EQ(e.failure->rfind(c.failure, 0), 0u) << *e.failure;
  }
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
