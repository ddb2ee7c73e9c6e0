#include "image_blocks.h"

#include <capstone/capstone.h>

#include <algorithm>
#include <set>

#include "check.h"
#include "simulator.h"

namespace kiv::fuzz {
namespace {

constexpr uint32_t kScnCode = 0x00000020;
constexpr uint32_t kScnMemExecute = 0x20000000;

// What the second pass needs of a decoded instruction. A conditional jump has both ends_block and
// falls_through set, a plain jmp only the first, a mov only the second.
struct Insn {
  uint32_t address = 0;
  bool ends_block = false;    // control may leave the straight line after it
  bool falls_through = true;  // the next instruction may run after it
  bool int3 = false;
};

bool InGroup(csh cs, const cs_insn& insn, std::initializer_list<cs_group_type> groups) {
  for (cs_group_type g : groups)
    if (cs_insn_group(cs, &insn, g)) return true;
  return false;
}

// The image's code: the input .text sections where the map tells them apart
// from the constants the link merged into the same section, else every
// executable section whole.
std::vector<std::pair<uint32_t, uint32_t>> CodeRanges(const simulator::Simulator& sim) {
  std::vector<std::pair<uint32_t, uint32_t>> code;
  const auto& sections = sim.Image().sections;
  // Section numbers count from 1, as in the map.
  auto executable = [&](size_t number) {
    return number >= 1 && number <= sections.size() &&
           (sections[number - 1].characteristics & (kScnCode | kScnMemExecute)) != 0;
  };
  auto add = [&](size_t number, uint32_t offset, uint32_t length) {
    const uint32_t begin = sim.RvaAddress(sections[number - 1].virtual_address + offset);
    code.push_back({begin, begin + length});
  };
  if (const simulator::SymbolMap* map = sim.Symbols()) {
    for (const auto& piece : map->pieces())
      if (piece.name == ".text" && piece.length != 0 && executable(piece.section))
        add(piece.section, piece.offset, piece.length);
  }
  if (!code.empty()) return code;
  for (size_t n = 1; n <= sections.size(); ++n) {
    const auto& s = sections[n - 1];
    if (executable(n)) add(n, 0, s.virtual_size ? s.virtual_size : s.raw_size);
  }
  return code;
}

}  // namespace

ImageBlocks FindImageBlocks(const simulator::Simulator& sim) {
  ImageBlocks out;
  csh cs = 0;
  if (cs_open(CS_ARCH_X86, CS_MODE_32, &cs) != CS_ERR_OK) {
    out.error = "cannot open the IA-32 disassembler";
    return out;
  }
  cs_option(cs, CS_OPT_DETAIL, CS_OPT_ON);
  std::vector<std::pair<uint32_t, uint32_t>> code = CodeRanges(sim);  // [begin, end)
  auto in_code = [&](uint64_t a) {
    return std::any_of(code.begin(), code.end(),
                       [&](auto& c) { return a >= c.first && a < c.second; });
  };
  std::set<uint32_t> targets, leaders;
  std::vector<std::vector<Insn>> sections;
  for (auto [begin, end] : code) {
    auto bytes = sim.Read(begin, end - begin);
    if (!bytes) {
      out.error = "the image's code is not readable";
      break;
    }
    std::vector<Insn>& insns = sections.emplace_back();
    const uint8_t* p = bytes->data();
    size_t left = bytes->size();
    uint64_t pc = begin;
    cs_insn* insn = cs_malloc(cs);
    while (left > 0) {
      const uint32_t at = uint32_t(pc);
      if (!cs_disasm_iter(cs, &p, &left, &pc, insn)) {
        // An undecodable byte: step over it; whatever follows starts afresh.
        ++p, --left, ++pc;
        insns.push_back({at, true, true, false});
        continue;
      }
      Insn i{at};
      i.int3 = insn->id == X86_INS_INT3;
      i.ends_block =
          i.int3 || insn->id == X86_INS_HLT || insn->id == X86_INS_UD2 ||
          InGroup(cs, *insn, {CS_GRP_JUMP, CS_GRP_CALL, CS_GRP_RET, CS_GRP_INT, CS_GRP_IRET});
      i.falls_through =
          !(insn->id == X86_INS_JMP || insn->id == X86_INS_LJMP || insn->id == X86_INS_HLT ||
            insn->id == X86_INS_UD2 || InGroup(cs, *insn, {CS_GRP_RET, CS_GRP_IRET}));
      const cs_x86& x86 = insn->detail->x86;
      if (InGroup(cs, *insn, {CS_GRP_JUMP, CS_GRP_CALL}) && x86.op_count == 1 &&
          x86.operands[0].type == X86_OP_IMM && in_code(uint64_t(x86.operands[0].imm)))
        targets.insert(uint32_t(x86.operands[0].imm));
      insns.push_back(i);
    }
    cs_free(insn, 1);
  }
  cs_close(&cs);
  // Blocks start at each section's first instruction, at each target and
  // after each block end; int3 bytes that nothing reaches (the padding
  // between functions) are no code at all.
  for (const auto& insns : sections) {
    bool reachable = true, leader = true;
    for (const Insn& i : insns) {
      const bool target = targets.count(i.address) != 0;
      if (i.int3 && !reachable && !target) continue;
      if (leader || target) leaders.insert(i.address);
      reachable = i.falls_through;
      leader = i.ends_block;
    }
  }
  out.starts.assign(leaders.begin(), leaders.end());
  return out;
}

const ImageBlocks& TheImageBlocks() {
  static const ImageBlocks blocks = [] {
    std::string error;
    auto sim = agreement::LoadImage(&error);
    if (!sim) return ImageBlocks{{}, error};
    return FindImageBlocks(*sim);
  }();
  return blocks;
}

// starts_ is declared first and so initialised first; the other members must read it, not the
// moved-from parameter.
BlockCoverage::BlockCoverage(std::vector<uint32_t> starts)
    : starts_(std::move(starts)),
      covered_(starts_.size(), false),
      entered_length_(starts_.empty() ? 0 : starts_.back() - starts_.front() + 1, 0) {}

// With starts 0x100, 0x104 and 0x110, Enter(0x100, 8) marks the first two. Repeating it returns
// early, while a size of 0x14 searches again and adds 0x110.
void BlockCoverage::Enter(uint32_t address, uint32_t size) {
  if (!starts_.empty()) {
    // An address below the first start wraps to a huge index, fails the bound and goes straight to
    // the search.
    const uint64_t i = uint64_t(address) - starts_.front();
    if (i < entered_length_.size()) {
      if (size <= entered_length_[i]) return;
      entered_length_[i] = size;
    }
  }
  auto it = std::lower_bound(starts_.begin(), starts_.end(), address);
  // The 64-bit sum keeps a block that ends at 4 GiB from wrapping to 0.
  for (; it != starts_.end() && *it < uint64_t(address) + size; ++it) {
    const size_t i = size_t(it - starts_.begin());
    if (!covered_[i]) covered_[i] = true, ++covered_count_;
  }
}

std::vector<uint32_t> BlockCoverage::Uncovered() const {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < starts_.size(); ++i)
    if (!covered_[i]) out.push_back(starts_[i]);
  return out;
}

}  // namespace kiv::fuzz
