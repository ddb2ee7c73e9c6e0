#include <gtest/gtest.h>

#include <string>

#include "efi_status.h"
#include "guid.h"
#include "guids.h"
#include "result.h"
#include "text.h"

namespace kiv {
namespace {

Result<int> Half(int n) {
  if (n % 2) return Fail(std::to_string(n) + " is odd");
  return n / 2;
}

Done Check(bool good) {
  if (!good) return Fail("not good");
  return {};
}

TEST(Result, CarriesTheValueOrTheFault) {
  auto half = Half(8);
  ASSERT_TRUE(half);
  EXPECT_EQ(*half, 4);
  EXPECT_TRUE(half.error.empty());
  auto odd = Half(7);
  EXPECT_FALSE(odd);
  EXPECT_EQ(odd.error, "7 is odd");
  EXPECT_TRUE(Check(true));
  EXPECT_EQ(Check(false).error, "not good");
  EXPECT_FALSE(Check(false));
}

TEST(Format, IsNeverCutShort) {
  const std::string long_text(3000, 'x');
  EXPECT_EQ(Format("<%s>", long_text.c_str()).size(), 3002u);
  EXPECT_EQ(Format("%d-%s", 7, "a"), "7-a");
  EXPECT_EQ(Format("%s", ""), "");
}

TEST(Hex, WidthAndCase) {
  EXPECT_EQ(Hex(0x3F0), "0x3F0");
  EXPECT_EQ(Hex(0x3F0, 8), "0x000003F0");
  EXPECT_EQ(Hex(0x200050, 8, HexCase::kLower), "0x00200050");
  EXPECT_EQ(Hex(0x1FFFFFFFFull, 8), "0x1FFFFFFFF");
  const uint8_t bytes[] = {0x65, 0x6e, 0x0a};
  EXPECT_EQ(HexBytes(bytes), "65 6e 0a");
  EXPECT_EQ(HexBytes(bytes, ""), "656e0a");
  EXPECT_EQ(HexBytes(bytes, ", "), "65, 6e, 0a");
  EXPECT_EQ(HexBytes({}), "");
}

TEST(ParseNumber, AcceptsDecimalAndHexAndNamesEachFault) {
  struct Row {
    const char* text;
    uint64_t max;
    uint64_t value;  // when error is empty
    const char* error;
  };
  const Row rows[] = {
      {"0", 10, 0, ""},
      {"4096", UINT64_MAX, 4096, ""},
      {"0x1F", UINT64_MAX, 31, ""},
      {"0XfF", 255, 255, ""},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX, ""},
      {"", 10, 0, "'' is not a number"},
      {"0x", 10, 0, "'0x' is not a number"},
      {"12a", 1000, 0, "'12a' is not a number (decimal, or hex after 0x)"},
      {"0x1G", 1000, 0, "'0x1G' is not a number (decimal, or hex after 0x)"},
      {"-1", 1000, 0, "'-1' is not a number (decimal, or hex after 0x)"},
      {"256", 255, 0, "'256' is out of range (at most 255)"},
      {"0x100", 255, 0, "'0x100' is out of range (at most 0xFF)"},
      {"18446744073709551616", UINT64_MAX, 0,
       "'18446744073709551616' is out of range (at most 18446744073709551615)"},
      // A runaway text is quoted as its first 57 characters.
      {"1234567890123456789012345678901234567890123456789012345678901234567890x", 1000, 0,
       "'123456789012345678901234567890123456789012345678901234567...' is not a number (decimal, or hex after 0x)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto n = ParseNumber(row.text, row.max);
    if (*row.error) {
      EXPECT_FALSE(n);
      EXPECT_EQ(n.error, row.error);
    } else {
      ASSERT_TRUE(n) << n.error;
      EXPECT_EQ(*n, row.value);
    }
  }
}

TEST(Count, SingularOnlyForOne) {
  EXPECT_EQ(Count(1, "record", "records"), "1 record");
  EXPECT_EQ(Count(0, "record", "records"), "0 records");
  EXPECT_EQ(Count(2, "entry", "entries"), "2 entries");
}

TEST(PrefixLines, EveryLineEndsWithANewlineTheLastToo) {
  EXPECT_EQ(PrefixLines("> ", ""), "");
  EXPECT_EQ(PrefixLines("> ", "a\nb\n"), "> a\n> b\n");
  EXPECT_EQ(PrefixLines("> ", "a\n\nb"), "> a\n> \n> b\n");
}

TEST(EfiStatus, NamesRoundTripAndUnknownValuesShowAsHex) {
  for (uint32_t s : {efi::kSuccess, efi::kNotFound, efi::kBufferTooSmall,
                     EFI_CRC_ERROR}) {
    auto back = efi::ParseStatus(efi::StatusName(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(efi::StatusName(0x80000042), "0x80000042");
  EXPECT_EQ(efi::StatusName(1), "0x00000001");
  EXPECT_EQ(*efi::ParseStatus("0x80000007"), efi::kDeviceError);
  EXPECT_EQ(efi::ParseStatus("EFI_NOPE").error, "'EFI_NOPE' is not a status name");
  EXPECT_FALSE(efi::ParseStatus("0x100000000"));
  EXPECT_TRUE(efi::IsError(efi::kNotFound));
  EXPECT_FALSE(efi::IsError(1));
}

TEST(Guid, TextFormRoundTripsAndBadFormsAreRefused) {
  const char* text = "6F2B9C41-7D3E-4A58-B1C6-2E9F0A4D7B35";
  auto g = ParseGuid(text);
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)[0], 0x41);  // Data1 little-endian
  EXPECT_EQ((*g)[8], 0xB1);  // Data4 as written
  EXPECT_EQ(FormatGuid(*g), text);
  // An initialiser as the public headers give one lies in the same bytes.
  EXPECT_EQ(GuidBytes(EFI_GUID{0x6F2B9C41u, 0x7D3E, 0x4A58,
                                    {0xB1, 0xC6, 0x2E, 0x9F, 0x0A, 0x4D, 0x7B, 0x35}}),
            *g);
  EXPECT_EQ(GuidBytes(EfiGuid(*g)), *g);
  for (const char* bad : {"6F2B9C41-7D3E-4A58-B1C6", "6F2B9C41x7D3E-4A58-B1C6-2E9F0A4D7B35",
                          "6F2B9C41-7D3E-4A58-B1C6-2E9F0A4D7B3G", ""})
    EXPECT_FALSE(ParseGuid(bad)) << bad;
}

}  // namespace
}  // namespace kiv
