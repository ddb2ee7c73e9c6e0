// Booting from firmware volumes, as a platform does: the volumes lie at
// their flash bases, read-only; the PEIMs of the file system volumes are
// dispatched in place, in volume order, each once its dependency expression
// holds against the PPIs installed so far; the NV-data volume's body is the
// variable store area that the flash-area service answers.
//
//   auto boot = Boot::Open(volumes);          // checks every volume and file
//   boot->Map(*sim);                           // a platform made with CreatePlatform
//   Dispatcher d(*sim, *boot, module_guid);
//   while (auto step = d.Next()) ...           // one PEIM dispatched (or refused) a step
//   d.Pending();                               // those whose expression never held
//
// The dispatcher walks the PEIMs in order and dispatches the first whose
// expression holds; after each dispatch it walks again from the start, and
// it stops when a walk dispatches nothing. A PEIM without an expression
// depends on nothing. Each PEIM runs once, where its TE image lies: one that
// would not run there is refused, and so is one whose expression cannot be
// evaluated.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "depex.h"
#include "guid.h"
#include "simulator.h"

namespace kiv::simulator {

// A volume as given: where it came from, where it lies in flash, its bytes.
struct FlashVolume {
  std::string source;  // for messages: "build/boot.fv", "rom.bin at offset 0x70000"
  uint32_t base = 0;
  std::vector<uint8_t> bytes;
};

// The volumes of a flash image that ends at 4 GiB, each at its place: found
// by their signature, as mkte lays them out. Fails if the image holds none,
// or one that cannot be read.
Result<std::vector<FlashVolume>> VolumesOfRom(const std::string& source,
                                                   const std::vector<uint8_t>& rom);

// A PEIM file of a boot volume.
struct Peim {
  size_t volume = 0;     // index in Boot::Volumes()
  uint32_t address = 0;  // of the file in flash
  Guid name{};
  std::string ui_name;  // the user interface section's text, ASCII; "" without one
  // Its dependency expression; none when it has no dependency section.
  std::optional<std::vector<kiv::firmware::DepexInstruction>> depex;
  std::string depex_error;  // one that cannot be decoded
  uint32_t te_address = 0;  // its TE image, when te_error is empty
  uint32_t te_size = 0;
  std::string te_error;

  // "13A120D0-22B2-4779-9329-115D03329127 VariablePei".
  std::string Label() const;
};

class Boot {
 public:
  // Reads every volume and refuses any that is damaged (header, block map,
  // a file's checksums or sections, a byte after the files not erased), that
  // is longer or shorter than its bytes, or that does not fit below 4 GiB;
  // finds the PEIMs and the NV-data volume. Two NV-data volumes are refused:
  // the flash-area service answers one store.
  static Result<Boot> Open(std::vector<FlashVolume> volumes);

  // Maps each volume at its base, read-only: a file system volume so that
  // its PEIMs run where they lie, an NV-data volume as a flash area.
  Done Map(Simulator& sim) const;

  const std::vector<FlashVolume>& Volumes() const { return volumes_; }
  const std::vector<Peim>& Peims() const { return peims_; }
  // The first PEIM of this name, if any.
  const Peim* Find(const Guid& name) const;
  // A PEIM's TE image as it lies in its volume; empty without one.
  std::span<const uint8_t> TeBytes(const Peim& peim) const;
  // Whether a volume holds files (a boot volume) rather than a store.
  bool HoldsFiles(size_t volume) const { return holds_files_[volume]; }
  // The NV-data volume, if any: its index, and its body, which holds the
  // store from its start.
  struct StoreArea {
    size_t volume = 0;
    uint32_t base = 0;
    uint32_t length = 0;
    Guid file_system{};
  };
  const std::optional<StoreArea>& Store() const { return store_; }

 private:
  std::vector<FlashVolume> volumes_;
  std::vector<bool> holds_files_;
  std::vector<Peim> peims_;
  std::optional<StoreArea> store_;
};

class Dispatcher {
 public:
  // The PEIM named `module` becomes the simulator's module image when it is
  // placed; the others run as other PEIMs do.
  Dispatcher(Simulator& sim, const Boot& boot, const Guid& module)
      : sim_(sim), boot_(boot), module_(module), done_(boot.Peims().size(), false) {}

  struct Step {
    size_t peim = 0;      // index in Boot::Peims()
    std::string refusal;  // why it was not called; empty when it was
    uint32_t entry = 0;   // the entry point called
    CallResult call;
  };
  // Dispatches (or refuses) the next PEIM; nothing once a walk dispatches
  // nothing.
  std::optional<Step> Next();
  // The PEIMs not dispatched, in order: their expression never held.
  std::vector<size_t> Pending() const;

 private:
  Simulator& sim_;
  const Boot& boot_;
  Guid module_;
  std::vector<bool> done_;
  size_t cursor_ = 0;
  bool dispatched_in_walk_ = false;
};

}  // namespace kiv::simulator
