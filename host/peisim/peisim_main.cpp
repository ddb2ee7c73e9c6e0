// peisim: runs the module's TE image on the simulated PEI platform, as a
// scripted boot: it dispatches the image, alone or with the other PEIMs of
// the firmware volumes it boots from, then runs the commands that follow the
// options against the module's services and prints what it did.
//
//   peisim --image build/VariablePei.te [--map build/VariablePei.map]
//          [--flash store.bin [--flash-base ADDR]] [PLATFORM...] [COMMAND...]
//   peisim --fv build/boot.fv@0xFFF70000 --fv build/nv.fv@0xFFF00000
//          [--map build/VariablePei.map] [--module GUID] [PLATFORM...] [COMMAND...]
//   peisim --rom rom.bin [--module GUID] [--transcript] [PLATFORM...]
//
//   PLATFORM: [--area-type 11|14] [--allow-bad-flash] [--boot-mode N]
//             [--flash-query ok|fail] [--fail-create-hob] [--agent-status S]
//
// Bad input gives one line on stderr naming the input and the fault, and
// exit status 1; so does a fault of the module, after its report.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <memory>
#include <string>
#include <variant>

#include "boot.h"
#include "efi_status.h"
#include "file_io.h"
#include "guids.h"
#include "simulator.h"
#include "session.h"
#include "text.h"
#include "store_image.h"
#include "version.h"

#ifndef PEISIM_MODULE_GUID
// Used when the build defines no GUID of its own; --module replaces either at run time.
#define PEISIM_MODULE_GUID "13A120D0-22B2-4779-9329-115D03329127"
#endif

namespace kiv::peisim {
namespace {

using simulator::Simulator;

// The help's end: the commands, then how a run is set up.
std::string Footer() {
  return R"(COMMAND... follow the options, each a keyword, its arguments and its options:
  get NAME GUID [--size N]   GetVariable into an N-byte buffer (4096 by default)
  next NAME GUID [--size N]  one GetNextVariableName from NAME and GUID
  set NAME GUID ATTRS DATA   SetVariable; ATTRS a number, DATA 0x0a0b, text:abc, utf16:abc or ""
  list                       GetNextVariableName from an empty name until an error status
  dump [--out FILE]          the HOB store's records; FILE ("-": standard output) gets its 1024 bytes
  reset-request              SetVariable of ResetNVRam ()" +
         FormatGuid(guids::kResetRequestVar) + R"()
Without commands (or with `dispatch`) the whole start-up report is printed.

With --image the module runs alone; the flash area (--flash) is placed so
that it ends where the image's TE header begins, unless --flash-base says
otherwise. With --fv (each volume at its flash base, FILE@ADDR) or --rom (a
flash image that ends at 4 GiB), the boot is a platform's: the volumes lie
read-only at their bases, every PEIM of the file system volumes runs in
place once its dependency expression holds, and the NV-data volume's body is
the flash area. The flash-area service answers it for --area-type (default
)" + std::to_string(FLASH_AREA_TYPE_PRIMARY) +
         R"() and no area for other types. --transcript prints the boot as a debug
console shows it, with the end report. Numbers are decimal or 0x hex. The
exit status is 0 unless an input is bad or a PEIM faults (with --transcript:
unless a PEIM was not dispatched or did not return EFI_SUCCESS); statuses the
module answers do not change it.)";
}

struct Options {
  std::string image, map, flash, flash_base, rom, boot_mode, agent_status;
  std::string area_type = std::to_string(FLASH_AREA_TYPE_PRIMARY);
  std::string flash_query = "ok", module = PEISIM_MODULE_GUID;
  std::vector<std::string> volumes;
  bool fail_create_hob = false, allow_bad_flash = false, transcript = false;
};

// Returns the exit status, so a caller can report and leave with a single return statement.
int Error(const std::string& message) {
  std::cerr << "peisim: " << message << "\n";
  return 1;
}

// The area types the module asks for, in its order: "11, 14".
std::string AreaTypes(const std::string& separator) {
  return std::to_string(FLASH_AREA_TYPE_PRIMARY) + separator +
         std::to_string(FLASH_AREA_TYPE_FALLBACK);
}

Result<uint32_t> AreaType(const Options& o) {
  auto area_type = ParseNumber(o.area_type, 0xFF);
  if (!area_type) return Fail("--area-type: " + area_type.error);
  if (*area_type != FLASH_AREA_TYPE_PRIMARY && *area_type != FLASH_AREA_TYPE_FALLBACK)
    return Fail("--area-type: " + o.area_type + " is not an area type the module asks for (" +
                     AreaTypes(" or ") + ")");
  return uint32_t(*area_type);
}

// Refuses a store the module would not accept, unless asked to map it anyway.
Done CheckStore(const Options& o, const std::string& what, std::span<const uint8_t> bytes) {
  const store::FlashCheck flash = store::CheckFlashStore(bytes, bytes.size());
  if (!flash.acceptable() && !o.allow_bad_flash)
    return Fail(what + ": not acceptable as the flash store: " + flash.Reason() +
                " (--allow-bad-flash maps it anyway)");
  return {};
}

// The answer for the area type: the area, or with --flash-query fail an
// error for every type.
Done Answer(Simulator& sim, const Options& o, uint32_t area_type, uint64_t base,
                 uint64_t length, const Guid& file_system) {
  if (o.flash_query == "fail")
    return sim.SetQueryAreaForEveryType({.status = efi::kDeviceError, .entries = {}});
  simulator::QueryAreaAnswer answer;
  answer.entries.push_back(simulator::AreaEntry(base, length, 0, file_system));
  return sim.SetQueryArea(area_type, answer);
}

std::string AnswerNote(const Options& o, uint32_t area_type) {
  return o.flash_query == "fail" ? ", but every query fails (EFI_DEVICE_ERROR)"
                                 : Format(", answered for area type %u", area_type);
}

// Maps the flash file below the image (or at --flash-base) and has the
// flash-area service answer it; gives the line that tells where the area
// went.
Result<std::string> InstallFlash(Simulator& sim, const Options& o) {
  auto area_type = AreaType(o);
  if (!area_type) return Fail(area_type.error);
  auto bytes = ReadRegularFile(o.flash, kMaxFlashBytes, kMaxFlashReason);
  if (!bytes) return Fail("--flash: " + o.flash + ": " + bytes.error);
  if (bytes->empty()) return Fail(o.flash + ": the flash file is empty");
  if (auto acceptable = CheckStore(o, o.flash, *bytes); !acceptable)
    return Fail(acceptable.error);

  uint64_t base = 0;
  if (o.flash_base.empty()) {
    if (bytes->size() > sim.ImageAddress())
      return Fail(o.flash + ": " + std::to_string(bytes->size()) +
                       " bytes do not fit below the image");
    base = sim.ImageAddress() - bytes->size();
  } else {
    auto parsed = ParseNumber(o.flash_base, UINT32_MAX);
    if (!parsed) return Fail("--flash-base: " + parsed.error);
    base = *parsed;
    if (base == 0)
      return Fail("--flash-base: 0 is no flash address (the module refuses a null base)");
    if (base + bytes->size() > kAddressSpaceEnd)
      return Fail("--flash-base: " + o.flash_base + ": the " + std::to_string(bytes->size()) +
                       "-byte area does not fit below 4 GiB");
  }
  if (Done s = sim.MapFlash(uint32_t(base), *bytes); !s)
    return Fail("--flash-base: cannot map " + o.flash + " there: " + s.error);
  if (Done answered = Answer(sim, o, *area_type, base, bytes->size(), {}); !answered)
    return Fail(answered.error);
  return "flash: " + o.flash +
         Format(", %zu bytes at 0x%08llx", bytes->size(), (unsigned long long)base) +
         AnswerNote(o, *area_type);
}

Done SetKnobs(Simulator& sim, const Options& o) {
  if (!o.boot_mode.empty()) {
    auto mode = ParseNumber(o.boot_mode, UINT32_MAX);
    if (!mode) return Fail("--boot-mode: " + mode.error);
    sim.SetBootMode(uint32_t(*mode));
  }
  if (!o.agent_status.empty()) {
    auto status = efi::ParseStatus(o.agent_status);
    if (!status) return Fail("--agent-status: " + status.error);
    sim.SetAgentStatus(*status.value);
  }
  if (o.fail_create_hob) sim.FailNextCreateHob(efi::kOutOfResources);
  return {};
}

// The volumes the boot reads: each FILE@ADDR of --fv, or those of the ROM.
Result<std::vector<simulator::FlashVolume>> ReadVolumes(const Options& o) {
  if (!o.rom.empty()) {
    auto bytes = ReadRegularFile(o.rom, kMaxFlashBytes, kMaxFlashReason);
    if (!bytes) return Fail("--rom: " + o.rom + ": " + bytes.error);
    return simulator::VolumesOfRom(o.rom, *bytes);
  }
  std::vector<simulator::FlashVolume> volumes;
  for (const std::string& word : o.volumes) {
    const size_t at = word.rfind('@');
    if (at == std::string::npos || at == 0)
      return Fail("--fv: '" + word + "' is not FILE@ADDR (a volume's header holds no base)");
    const std::string path = word.substr(0, at);
    auto base = ParseNumber(word.substr(at + 1), UINT32_MAX);
    if (!base) return Fail("--fv: " + word + ": " + base.error);
    // Within the flash there is, and then within the space from its base
    // to 4 GiB.
    auto bytes = ReadRegularFile(path, kMaxFlashBytes, kMaxFlashReason);
    if (!bytes) return Fail("--fv: " + path + ": " + bytes.error);
    if (bytes->size() > kAddressSpaceEnd - *base)
      return Fail("--fv: " + path + Format(": %zu bytes do not fit in the %llu bytes from ", bytes->size(),
                                           static_cast<unsigned long long>(kAddressSpaceEnd - *base)) +
                  AddressText(uint32_t(*base)) + " to 4 GiB");
    volumes.push_back({path, uint32_t(*base), std::move(*bytes)});
  }
  return volumes;
}

// A boot from volumes: the platform with them mapped, the store answered,
// the map checked against the module's image as it lies in its volume.
int BootFromVolumes(const Options& o, const std::vector<Step>& script, bool full) {
  if (!o.flash.empty() || !o.flash_base.empty())
    return Error("--flash and --flash-base go with --image; a boot's store is its NV-data volume");
  if (o.transcript && !script.empty())
    return Error("--transcript prints the boot alone: give no commands");
  auto module = ParseGuid(o.module);
  if (!module) return Error("--module: '" + o.module + "' is not a GUID");
  auto volumes = ReadVolumes(o);
  if (!volumes) return Error(volumes.error);
  auto boot = simulator::Boot::Open(std::move(*volumes));
  if (!boot) return Error(boot.error);
  const simulator::Peim* peim = boot->Find(*module);
  if (!peim)
    return Error("the volumes hold no PEIM named " + o.module +
                 ", the module (--module names another)");
  auto area_type = AreaType(o);
  if (!area_type) return Error(area_type.error);

  auto made = Simulator::CreatePlatform();
  if (!made) return Error(made.error);
  Simulator& sim = **made.value;
  if (Done s = boot->Map(sim); !s) return Error(s.error);
  if (Done set = SetKnobs(sim, o); !set) return Error(set.error);
  std::string note;
  if (const auto& store = boot->Store()) {
    const simulator::FlashVolume& v = boot->Volumes()[store->volume];
    if (Done acceptable =
            CheckStore(o, v.source, std::span(v.bytes).subspan(store->base - v.base));
        !acceptable)
      return Error(acceptable.error);
    if (Done answered =
            Answer(sim, o, *area_type, store->base, store->length, store->file_system);
        !answered)
      return Error(answered.error);
    note = "flash: the variable store area of " + v.source +
           Format(", 0x%x bytes at 0x%08x", store->length, store->base) +
           AnswerNote(o, *area_type);
  } else if (o.flash_query == "fail") {
    if (Done answered = Answer(sim, o, *area_type, 0, 0, {}); !answered)
      return Error(answered.error);
  }
  if (!o.map.empty()) {
    auto map = simulator::SymbolMap::Load(o.map);
    if (!map) return Error(map.error);
    auto image = kiv::firmware::ParseTe(boot->TeBytes(*peim));
    if (!image) return Error(peim->Label() + ": not a TE image: " + image.error);
    if (Done s = Simulator::MapFits(*map.value, *image.value); !s)
      return Error(o.map + ": " + s.error);
    sim.SetSymbolMap(std::move(*map.value));
  }

  const bool to_stdout = WritesToStandardOutput(script);
  Session session(sim, to_stdout ? std::cerr : std::cout, std::cerr);
  if (o.transcript) {
    const uint32_t mode = o.boot_mode.empty() ? 0 : uint32_t(*ParseNumber(o.boot_mode));
    return session.Transcript(*boot, *module, {mode, o.flash_query == "fail"}) ? 0 : 1;
  }
  if (!note.empty()) session.AddPlatformNote(note);
  if (!session.Boot(*boot, *module, full ? Summary::kFull : Summary::kShort)) return 1;
  for (const Step& step : script)
    if (!session.Run(step)) return 1;
  return 0;
}

int RunImage(const Options& o, const std::vector<Step>& script, bool full) {
  if (o.flash.empty() && !o.flash_base.empty()) return Error("--flash-base needs --flash");
  auto sim = Simulator::Load(o.image);
  if (!sim) return Error(sim.error);
  Simulator& s = **sim.value;
  if (!o.map.empty())
    if (Done st = s.LoadSymbolMap(o.map); !st) return Error(st.error);
  if (Done set = SetKnobs(s, o); !set) return Error(set.error);
  std::string flash_note;
  if (!o.flash.empty()) {
    auto installed = InstallFlash(s, o);
    if (!installed) return Error(installed.error);
    flash_note = std::move(*installed);
  } else if (o.flash_query == "fail") {
    if (Done answered = Answer(s, o, FLASH_AREA_TYPE_PRIMARY, 0, 0, {}); !answered) return Error(answered.error);
  } else if (o.allow_bad_flash) {
    return Error("--allow-bad-flash needs a store: --flash, or an NV-data volume");
  }

  const bool to_stdout = WritesToStandardOutput(script);
  Session session(s, to_stdout ? std::cerr : std::cout, std::cerr);
  if (!flash_note.empty()) session.AddPlatformNote(flash_note);
  if (!session.Dispatch(o.image, full ? Summary::kFull : Summary::kShort)) return 1;
  for (const Step& step : script)
    if (!session.Run(step)) return 1;
  return 0;
}

// A word that looks like an option but is none, with the option it is
// nearest to when one is near: a letter or two off.
std::string UnknownOption(const CLI::App& app, const std::string& word) {
  const std::string name = word.substr(0, word.find('='));
  std::string nearest;
  size_t best = 3;
  for (const CLI::Option* option : app.get_options()) {
    for (const std::string& candidate : option->get_lnames()) {
      const std::string known = "--" + candidate;
      // Edit distance, one row at a time.
      std::vector<size_t> row(known.size() + 1);
      for (size_t j = 0; j <= known.size(); ++j) row[j] = j;
      for (size_t i = 1; i <= name.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= known.size(); ++j) {
          const size_t up = row[j];
          row[j] = std::min({row[j] + 1, row[j - 1] + 1,
                             diagonal + (name[i - 1] == known[j - 1] ? 0 : 1)});
          diagonal = up;
        }
      }
      if (row[known.size()] < best) best = row[known.size()], nearest = known;
    }
  }
  return "unknown option '" + Excerpt(name) + "'" +
         (nearest.empty() ? " (peisim --help lists the options)" : " (did you mean " + nearest + "?)");
}

// Refuses a dump into a file the boot reads: the image, its map, the flash
// store or a volume, under any name.
Done DumpsApart(const Options& o, std::span<const Step> script) {
  InputFiles inputs;
  for (const std::string& path : {o.image, o.map, o.flash, o.rom})
    if (!path.empty()) inputs.Add(path);
  for (const std::string& word : o.volumes) inputs.Add(word.substr(0, word.rfind('@')));
  for (const Step& step : script)
    if (const auto* dump = std::get_if<DumpCommand>(&step.command); dump && !dump->out.empty())
      if (Done apart = inputs.CheckOutput(dump->out); !apart)
        return Fail("dump --out " + dump->out + ": " + apart.error);
  return {};
}

}  // namespace

// The options, then the script of commands that follows them.
int Main(int argc, char** argv) {
  CLI::App app{
      "Runs the module's TE image on a simulated PEI platform, alone or in a boot from "
      "firmware volumes, then runs the commands that follow the options"};
  app.footer(Footer());
  app.set_version_flag("--version", VersionText("peisim"));
  Options o;
  auto* image = app.add_option("--image", o.image, "TE image to run alone")->type_name("FILE");
  auto* fv = app.add_option("--fv", o.volumes, "firmware volume at its flash base, to boot from")
                 ->type_name("FILE@ADDR")
                 ->allow_extra_args(false)
                 ->expected(1)
                 ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  auto* rom =
      app.add_option("--rom", o.rom, "flash image ending at 4 GiB, to boot from its volumes")
          ->type_name("FILE");
  image->excludes(fv)->excludes(rom);
  fv->excludes(rom);
  app.add_option("--map", o.map, "linker map of the module's image, to name its symbols")
      ->type_name("FILE");
  auto* module =
      app.add_option("--module", o.module, "name GUID of the module's PEIM in a boot from volumes")
          ->type_name("GUID");
  app.add_option("--flash", o.flash, "flash variable store image, the whole flash area (--image)")
      ->type_name("FILE");
  app.add_option("--flash-base", o.flash_base, "address of the flash area (--image)")
      ->type_name("ADDR");
  app.add_option("--area-type", o.area_type, "area type the flash area is answered for (" + AreaTypes(", ") + ")")
      ->type_name("TYPE");
  app.add_option("--flash-query", o.flash_query,
                 "ok, or fail: every query of the flash-area service answers EFI_DEVICE_ERROR")
      ->type_name("ok|fail")
      ->check(CLI::IsMember({"ok", "fail"}));
  app.add_flag("--allow-bad-flash", o.allow_bad_flash,
               "map a flash store the module would refuse, to watch it refuse it");
  app.add_option("--boot-mode", o.boot_mode, "boot mode GetBootMode answers (" + std::to_string(BOOT_WITH_DEFAULT_SETTINGS) +
                     ": defaults)")
      ->type_name("N");
  app.add_flag("--fail-create-hob", o.fail_create_hob,
               "the first CreateHob answers EFI_OUT_OF_RESOURCES");
  app.add_option("--agent-status", o.agent_status,
                 "status the debug agent answers each assertion with (name or number)")
      ->type_name("S");
  auto* transcript =
      app.add_flag("--transcript", o.transcript,
                   "print the boot as its debug console shows it, then the end report");
  module->excludes(image);
  transcript->excludes(image);
  // The first word that is not an option starts the script.
  app.prefix_command();

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return Error(e.what());
  }
  std::vector<std::string> words = app.remaining();
  // The first word that is no option starts the script, so a word before it
  // that looks like one is a misspelt option.
  if (!words.empty() && words[0].starts_with("-")) return Error(UnknownOption(app, words[0]));
  if (o.image.empty() && o.volumes.empty() && o.rom.empty())
    return Error(
        "give the image to run (--image FILE) or the volumes to boot from "
        "(--fv FILE@ADDR..., --rom FILE)");

  const bool full = words.empty() || (words.size() == 1 && words[0] == "dispatch");
  if (full) words.clear();
  auto script = ParseScript(words);
  if (!script) return Error(script.error);
  if (Done apart = DumpsApart(o, *script); !apart) return Error(apart.error);
  return o.image.empty() ? BootFromVolumes(o, *script, full) : RunImage(o, *script, full);
}

}  // namespace kiv::peisim

int main(int argc, char** argv) { return kiv::peisim::Main(argc, argv); }
