// Symbols of the linked module, from the linker's map file, so that tests
// and tools can call or name internal functions. Lines of interest:
//
//    Preferred load address is 00000000fff7feb0
//    0001:00000040       _ComputeCrc32              00000000fff800f0     Foo.obj
//
// The third column of a symbol line is its absolute address at the linked
// base; the first occurrence of a name wins. The section table at the top
// says which input sections went where, also when the link merged several
// into one output section:
//
//    0001:00000000 00000b0fH .text                   CODE
//    0001:00000b10 000004a8H .rdata                  CODE
//
// and the entry point's place, which tells one build's map from another's:
//
//    entry point at         0001:0000013a
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "machine.h"

namespace kiv::simulator {

class SymbolMap {
 public:
  // One line of the section table: Length bytes of the input sections Name
  // at Offset in output section Section (numbered from 1).
  struct Piece {
    uint32_t section = 0;
    uint32_t offset = 0;
    uint32_t length = 0;
    std::string name;
  };

  // Longest map read from a file: far more than any image's map takes.
  static constexpr uint64_t kMaxFileBytes = 16 << 20;

  static Result<SymbolMap> Parse(std::string_view text);
  static Result<SymbolMap> Load(const std::string& path);

  uint64_t preferred_load_address() const { return preferred_; }
  // The address at the linked base.
  std::optional<uint64_t> Address(std::string_view name) const;
  // The name at exactly this linked address, if any.
  std::optional<std::string> NameAt(uint64_t address) const;
  // "_Name+0x12" for the nearest symbol at or below the address, if any.
  std::optional<std::string> Locate(uint64_t address) const;
  size_t size() const { return by_name_.size(); }
  const std::vector<Piece>& pieces() const { return pieces_; }
  // The entry point's section (from 1) and offset in it, if the map says.
  struct Place {
    uint32_t section = 0;
    uint32_t offset = 0;
  };
  const std::optional<Place>& entry_point() const { return entry_point_; }

 private:
  uint64_t preferred_ = 0;
  std::optional<Place> entry_point_;
  std::map<std::string, uint64_t, std::less<>> by_name_;
  std::map<uint64_t, std::string> by_address_;
  std::vector<Piece> pieces_;
};

}  // namespace kiv::simulator
