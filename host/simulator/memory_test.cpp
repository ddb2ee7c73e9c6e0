// The memory map: caller buffers, exact flash areas, the flash read trace
// and the access policy.
#include <gtest/gtest.h>

#include "test_image.h"

namespace kiv::simulator {
namespace {

class NoFlashMapped : public ::testing::Test {
 protected:
  std::unique_ptr<Simulator> sim = MakeSimulator();

  CallResult ReadByte(uint32_t base, uint32_t index) {
    return sim->Call(At(kReadByteAt), {base, index});
  }
};

TEST_F(NoFlashMapped, AllocBufferEndsRightBeforeUnmappedPage) {
  uint32_t buffer = sim->Alloc(16);
  CallResult last = ReadByte(buffer, 15);
  ASSERT_TRUE(last.ok()) << last.fault->ToString();
  EXPECT_EQ(last.eax, Simulator::kBufferFill);

  CallResult past = ReadByte(buffer, 16);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.fault->kind, FaultKind::kUnmapped);
  EXPECT_EQ(past.fault->address, buffer + 16);
  EXPECT_EQ(past.fault->size, 1u);
  // Where the access went, in the words a reader looks for.
  EXPECT_NE(past.fault->what.find("past the end of buffer"), std::string::npos) << past.fault->what;
  EXPECT_EQ(past.fault->instruction, "movzx eax, byte ptr [ecx + eax]");

  CallResult write = sim->Call(At(kWriteByteAt), {buffer, 16});
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.fault->kind, FaultKind::kUnmapped);
  EXPECT_EQ(write.fault->address, buffer + 16);
  EXPECT_TRUE(sim->Call(At(kWriteByteAt), {buffer, 15}).ok());
  EXPECT_EQ(sim->ReadU8(buffer + 15), 1);
}

struct FlashCase {
  const char* name;
  uint32_t base;
  uint32_t length;
  uint32_t offset;  // from base, may be negative as a 32-bit wrap
  bool dword;       // a 4-byte read, else 1 byte
  bool ok;
};

TEST_F(NoFlashMapped, FlashReadsStayInsideExactArea) {
  // Areas whose ends fall inside a page, one of them ending at 4 GiB.
  const FlashCase cases[] = {
      {"last byte", 0xFFE00010, 0x30, 0x2F, false, true},
      {"byte past the end", 0xFFE00010, 0x30, 0x30, false, false},
      {"dword over the end", 0xFFE00010, 0x30, 0x2D, true, false},
      {"last dword", 0xFFE00010, 0x30, 0x2C, true, true},
      {"byte before the start", 0xFFE00010, 0x30, uint32_t(-1), false, false},
      {"last byte below 4 GiB", 0xFFFFFF00, 0x100, 0xFF, false, true},
      {"last dword below 4 GiB", 0xFFFFFF00, 0x100, 0xFC, true, true},
      {"dword over 4 GiB", 0xFFFFFF00, 0x100, 0xFE, true, false},
  };
  for (const FlashCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto sim = MakeSimulator();
    std::vector<uint8_t> bytes(c.length);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i);
    Done mapped = sim->MapFlash(c.base, bytes);
    ASSERT_TRUE(mapped) << mapped.error;
    CallResult r =
        sim->Call(At(c.dword ? kReadDwordAt : kReadByteAt), {c.base, c.offset});
    EXPECT_EQ(r.ok(), c.ok) << (r.fault ? r.fault->ToString() : "no fault");
    if (c.ok) {
      EXPECT_EQ(r.eax & 0xFF, c.offset & 0xFF);
      EXPECT_EQ(sim->FlashReads(),
                (std::vector<TracedRead>{{c.base + c.offset, c.dword ? 4u : 1u}}));
    } else if (r.fault) {
      EXPECT_EQ(r.fault->kind, FaultKind::kUnmapped) << r.fault->what;
      EXPECT_EQ(r.fault->address, uint64_t(c.base) + int32_t(c.offset));
    }
  }
}

TEST_F(NoFlashMapped, FlashReadTraceIsPerCall) {
  std::vector<uint8_t> bytes(0x40, 0);
  bytes[0] = 5;
  bytes[8] = 7;
  ASSERT_TRUE(sim->MapFlash(0xFFF00000, bytes));
  CallResult r = sim->Call(At(kSumTwo), {0xFFF00000});
  ASSERT_TRUE(r.ok()) << r.fault->ToString();
  EXPECT_EQ(r.eax, 12u);
  EXPECT_EQ(sim->FlashReads(), (std::vector<TracedRead>{{0xFFF00000, 4}, {0xFFF00008, 4}}));
  // Reads elsewhere are not flash reads, and each call starts a new trace.
  ASSERT_TRUE(sim->Call(At(kSumTwo), {sim->Alloc(12)}).ok());
  EXPECT_TRUE(sim->FlashReads().empty());
}

TEST_F(NoFlashMapped, FlashIsReadOnlyAndMapsOnlyOnce) {
  ASSERT_TRUE(sim->MapFlash(0xFFF00000, std::vector<uint8_t>(0x20, 0xFF)));
  CallResult w = sim->Call(At(kWriteByteAt), {0xFFF00000, 3});
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.fault->kind, FaultKind::kProtection) << w.fault->what;
  EXPECT_EQ(w.fault->address, 0xFFF00003u);
  // An area sharing a page with a mapped one, or with the image, is refused.
  EXPECT_FALSE(sim->MapFlash(0xFFF00800, std::vector<uint8_t>(0x20)));
  EXPECT_FALSE(sim->MapFlash(kTeAddress + 0x100, std::vector<uint8_t>(0x20)));
  EXPECT_FALSE(sim->MapFlash(0xFFF10000, {}));
}

TEST_F(NoFlashMapped, AccessPolicyFaultsAccessOutsideItsRanges) {
  uint32_t allowed = sim->Alloc(16), other = sim->Alloc(16);
  sim->SetAccessPolicy(AccessPolicy{{{allowed, 16}}, {}});
  EXPECT_TRUE(ReadByte(allowed, 3).ok());

  CallResult read = ReadByte(other, 3);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.fault->kind, FaultKind::kAccessPolicy) << read.fault->what;
  EXPECT_EQ(read.fault->address, other + 3);
  CallResult write = sim->Call(At(kWriteByteAt), {allowed, 3});
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.fault->kind, FaultKind::kAccessPolicy) << write.fault->what;
  EXPECT_EQ(write.fault->address, allowed + 3);
  // The image may always be read, as the stack is (arguments lie there).
  EXPECT_TRUE(ReadByte(kCodeAddress, 0).ok());

  sim->SetAccessPolicy(std::nullopt);
  EXPECT_TRUE(ReadByte(other, 3).ok());
  EXPECT_TRUE(sim->Call(At(kWriteByteAt), {allowed, 3}).ok());
}

}  // namespace
}  // namespace kiv::simulator
