#include "boot.h"

#include "ffs.h"
#include "text.h"
#include "volume.h"

namespace kiv::simulator {
namespace {


// The first line of a list of faults, with a count of the rest.
std::string FirstFault(const std::string& faults) {
  const size_t end = faults.find('\n');
  size_t more = 0;
  for (size_t at = end; at != std::string::npos && at + 1 < faults.size();
       at = faults.find('\n', at + 1))
    ++more;
  return faults.substr(0, end) +
         (more ? " (and " + Count(more, "more fault", "more faults") + ")" : "");
}

// A user interface section holds UTF-16; the name shows in ASCII, any other
// character as '?'.
std::string UiName(std::span<const uint8_t> file, const kiv::firmware::FileInfo& info) {
  for (const kiv::firmware::SectionInfo& s : info.sections) {
    if (s.type != EFI_SECTION_USER_INTERFACE) continue;
    std::string name;
    for (uint32_t at = s.DataOffset(); at + 1 < s.offset + s.size; at += 2) {
      const uint16_t c = uint16_t(file[at] | file[at + 1] << 8);
      if (c == 0) break;
      name += c >= 0x20 && c < 0x7F ? char(c) : '?';
    }
    return name;
  }
  return "";
}

Peim PeimOf(size_t volume, uint32_t base, const kiv::firmware::FileEntry& f) {
  Peim p;
  p.volume = volume;
  p.address = base + f.offset;
  p.name = f.info.name;
  p.ui_name = UiName(f.bytes, f.info);
  if (!f.info.depex_error.empty())
    p.depex_error = f.info.depex_error;
  else if (!f.info.depex.empty())
    p.depex = f.info.depex_program;
  if (!f.info.te_offset || !f.info.te) {
    p.te_error = f.info.te_error.empty() ? "no TE section" : f.info.te_error;
    return p;
  }
  for (const kiv::firmware::SectionInfo& s : f.info.sections)
    if (s.DataOffset() == *f.info.te_offset) p.te_size = s.DataSize();
  p.te_address = p.address + *f.info.te_offset;
  return p;
}

}  // namespace

std::string Peim::Label() const {
  return FormatGuid(name) + (ui_name.empty() ? "" : " " + ui_name);
}

Result<std::vector<FlashVolume>> VolumesOfRom(const std::string& source,
                                                   const std::vector<uint8_t>& rom) {
  if (rom.empty() || rom.size() > kAddressSpaceEnd) return Fail(source + ": not a flash image below 4 GiB");
  auto found = kiv::firmware::FindVolumes(rom);
  if (!found) return Fail(source + ": " + found.error);
  if (found->empty()) return Fail(source + ": no firmware volume in the flash image");
  const uint64_t base = kAddressSpaceEnd - rom.size();
  // A volume header inside another volume's bytes would be a second volume
  // laid over the first: refused, as the QEMU platform's search refuses it.
  for (const kiv::firmware::LocatedVolume& l : *found)
    if (auto at = kiv::firmware::VolumeHeaderInside(rom, l))
      return Fail(source + ": volume at " + AddressText(uint32_t(base + *at)) +
                  ": it begins inside the volume at " + AddressText(uint32_t(base + l.offset)) +
                  ", which runs to " +
                  AddressText(uint32_t(base + l.offset + l.volume.bytes.size() - 1)) +
                  ": the two overlap");
  std::vector<FlashVolume> volumes;
  for (const kiv::firmware::LocatedVolume& l : *found) {
    const auto& bytes = l.volume.bytes;
    volumes.push_back({source + " at offset " + Hex(l.offset, 0, HexCase::kLower),
                       uint32_t(base + l.offset),
                       std::vector<uint8_t>(bytes.begin(), bytes.end())});
  }
  return volumes;
}

Result<Boot> Boot::Open(std::vector<FlashVolume> volumes) {
  Boot boot;
  for (size_t i = 0; i < volumes.size(); ++i) {
    const FlashVolume& v = volumes[i];
    auto read = kiv::firmware::ReadVolume(v.bytes);
    if (!read) return Fail(v.source + ": not a firmware volume: " + read.error);
    const kiv::firmware::Volume& volume = *read;
    if (volume.header.length != v.bytes.size())
      return Fail(v.source + ": the volume's header gives it " + Hex(volume.header.length) +
                  " bytes, the file has " + Hex(v.bytes.size()));
    if (uint64_t(v.base) + v.bytes.size() > kAddressSpaceEnd)
      return Fail(v.source + ": " + Hex(v.bytes.size()) + " bytes at " + AddressText(v.base) +
                  " do not fit below 4 GiB");
    if (v.base < Machine::kBufferLimit)
      return Fail(v.source + ": at " + AddressText(v.base) +
                  " it would lie in the simulator's memory, below " +
                  AddressText(Machine::kBufferLimit) + "; flash lies above it");
    if (std::string faults = volume.Faults(); !faults.empty())
      return Fail(v.source + ": " + FirstFault(faults));
    if (volume.header.HoldsFiles()) {
      for (const kiv::firmware::FileEntry& f : volume.files)
        if (f.info.type == EFI_FV_FILETYPE_PEIM) boot.peims_.push_back(PeimOf(i, v.base, f));
    } else if (volume.header.HoldsNvData()) {
      if (boot.store_)
        return Fail(v.source + ": a second NV-data volume (the first is " +
                    volumes[boot.store_->volume].source +
                    "): the flash-area service answers one store");
      const uint32_t body = volume.header.body_offset;
      boot.store_ =
          StoreArea{i, v.base + body, uint32_t(v.bytes.size() - body), volume.header.file_system};
    } else {
      return Fail(v.source + ": its file system " + FormatGuid(volume.header.file_system) +
                  " is neither firmware files (FFS2) nor NV data");
    }
    boot.holds_files_.push_back(volume.header.HoldsFiles());
  }
  boot.volumes_ = std::move(volumes);
  return boot;
}

const Peim* Boot::Find(const Guid& name) const {
  for (const Peim& p : peims_)
    if (p.name == name) return &p;
  return nullptr;
}

std::span<const uint8_t> Boot::TeBytes(const Peim& peim) const {
  if (!peim.te_error.empty()) return {};
  const FlashVolume& v = volumes_[peim.volume];
  return std::span(v.bytes).subspan(peim.te_address - v.base, peim.te_size);
}

Done Boot::Map(Simulator& sim) const {
  for (size_t i = 0; i < volumes_.size(); ++i) {
    const FlashVolume& v = volumes_[i];
    const std::string name = (holds_files_[i] ? "boot volume " : "NV-data volume ") + v.source;
    if (Done s = sim.MapVolume(name, v.base, v.bytes, holds_files_[i]); !s)
      return Fail(v.source + ": " + s.error);
  }
  return {};
}

std::optional<Dispatcher::Step> Dispatcher::Next() {
  const std::vector<Peim>& peims = boot_.Peims();
  for (;;) {
    if (cursor_ == peims.size()) {
      if (!dispatched_in_walk_) return std::nullopt;
      cursor_ = 0;
      dispatched_in_walk_ = false;
    }
    const size_t i = cursor_++;
    if (done_[i]) continue;
    const Peim& p = peims[i];
    Step step;
    step.peim = i;
    if (!p.depex_error.empty()) {
      done_[i] = true;
      step.refusal = "its dependency expression is malformed: " + p.depex_error;
      return step;
    }
    if (p.depex) {
      auto holds = firmware::EvaluateDepex(
          *p.depex, [this](const Guid& ppi) { return sim_.LocatePpi(ppi).has_value(); });
      if (!holds) {
        done_[i] = true;
        step.refusal = "its dependency expression cannot be evaluated: " + holds.error;
        return step;
      }
      if (!*holds) continue;
    }
    // It runs now, or never: each later walk starts from the beginning.
    done_[i] = true;
    cursor_ = 0;
    dispatched_in_walk_ = false;
    if (!p.te_error.empty()) {
      step.refusal = "no TE image to run: " + p.te_error;
      return step;
    }
    auto entry = sim_.PlaceImage(p.te_address, p.te_size, p.name == module_);
    if (!entry) {
      step.refusal = entry.error;
      return step;
    }
    step.entry = *entry.value;
    step.call = sim_.Dispatch(step.entry, p.address);
    return step;
  }
}

std::vector<size_t> Dispatcher::Pending() const {
  std::vector<size_t> pending;
  for (size_t i = 0; i < done_.size(); ++i)
    if (!done_[i]) pending.push_back(i);
  return pending;
}

}  // namespace kiv::simulator
