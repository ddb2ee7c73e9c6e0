// The basic blocks of the image's code, found by disassembling its code
// sections, and which of them runs have entered. A block starts at a
// section's start, at the target of a direct jump or call, and after every
// jump, call, return or interrupt; so a block is what the CPU runs straight
// through, the same unit the simulator reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kiv::simulator {
class Simulator;
}

namespace kiv::fuzz {

struct ImageBlocks {
  std::vector<uint32_t> starts;  // run addresses, ascending
  std::string error;             // why the code could not be read
};

ImageBlocks FindImageBlocks(const simulator::Simulator& sim);
// The same for the image every fuzz run loads.
const ImageBlocks& TheImageBlocks();

class BlockCoverage {
 public:
  explicit BlockCoverage(std::vector<uint32_t> starts);
  // A block the simulator reports, [address, address + size): every static
  // block that starts inside it has run. The simulator enters thousands a
  // run, nearly all seen before: those return at once.
  void Enter(uint32_t address, uint32_t size);
  size_t Covered() const { return covered_count_; }
  size_t Total() const { return starts_.size(); }
  std::vector<uint32_t> Uncovered() const;

 private:
  std::vector<uint32_t> starts_;
  std::vector<bool> covered_;
  size_t covered_count_ = 0;
  // Per address from the first start: the longest block entered there.
  std::vector<uint32_t> entered_length_;
};

}  // namespace kiv::fuzz
