// The linker map loader, and calls by symbol through it.
#include <gtest/gtest.h>

#include "test_image.h"

namespace kiv::simulator {
namespace {

// As the linker writes it, for an image linked at a base 0x10000 below the
// one the test image runs at.
constexpr const char* kMap = R"( VariablePei

 Timestamp is 00000000 (Thu Jan  1 00:00:00 1970)

 Preferred load address is 00000000fff6feb0

 Start         Length     Name                   Class
 0001:00000000 0000017aH .text                   CODE
 0001:0000017c 00000020H .rdata                  CODE

  Address         Publics by Value              Rva+Base               Lib:Object

 0000:00000000       ___ImageBase               00000000fff6feb0     <linker-defined>
 0001:00000000       _Add                       00000000fff70050     Lib.obj
 0001:00000036       _SumTwo                    00000000fff70086 f   Lib.obj

 entry point at        0001:000000e8
)";

TEST(SymbolMap, ParsesSymbolsAndPreferredAddress) {
  auto map = SymbolMap::Parse(kMap);
  ASSERT_TRUE(map) << map.error;
  EXPECT_EQ(map.value->preferred_load_address(), 0xfff6feb0u);
  EXPECT_EQ(map.value->Address("_Add"), 0xfff70050u);
  EXPECT_EQ(map.value->Address("_SumTwo"), 0xfff70086u);
  EXPECT_EQ(map.value->Address("___ImageBase"), 0xfff6feb0u);
  EXPECT_EQ(map.value->Address(".text"), std::nullopt);
  EXPECT_EQ(map.value->size(), 3u);
  // The section table: what of the merged section is code and what constants.
  ASSERT_EQ(map.value->pieces().size(), 2u);
  const auto& text = map.value->pieces()[0];
  const auto& rdata = map.value->pieces()[1];
  EXPECT_EQ(std::tie(text.section, text.offset, text.length, text.name),
            std::make_tuple(1u, 0u, 0x17au, std::string(".text")));
  EXPECT_EQ(std::tie(rdata.section, rdata.offset, rdata.length, rdata.name),
            std::make_tuple(1u, 0x17cu, 0x20u, std::string(".rdata")));
}

TEST(SymbolMap, RefusesMapWithoutPreferredAddressOrSymbols) {
  EXPECT_FALSE(SymbolMap::Parse(" 0001:00000000       _Add     00000000fff70050     Lib.obj\n"));
  EXPECT_FALSE(SymbolMap::Parse(" Preferred load address is 00000000fff6feb0\n"));
  EXPECT_FALSE(
      SymbolMap::Parse(" Preferred load address is zz\n 0001:00000000 _A 0000000000001000 x\n"));
  auto missing = SymbolMap::Load("/nonexistent/VariablePei.map");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error.find("/nonexistent/VariablePei.map"), std::string::npos);
}

TEST(SymbolMap, SymbolsResolveToRunAddressesAndCanBeCalled) {
  auto sim = MakeSimulator();
  EXPECT_EQ(sim->Symbol("_Add"), std::nullopt);  // no map yet
  sim->SetSymbolMap(*SymbolMap::Parse(kMap).value);
  EXPECT_EQ(sim->Symbol("_Add"), At(kAdd));
  EXPECT_EQ(sim->SymbolAt(At(kSumTwo)), "_SumTwo");
  EXPECT_EQ(sim->Symbol("_Missing"), std::nullopt);
  EXPECT_EQ(sim->Call(*sim->Symbol("_Add"), {20, 22}).eax, 42u);
}

}  // namespace
}  // namespace kiv::simulator
