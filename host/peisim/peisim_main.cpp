// peisim: runs the module's TE image on the simulated PEI platform, as a
// scripted boot: it dispatches the image, then runs the commands that follow
// the options against the module's services and prints what it did.
//
//   peisim --image build/VariablePei.te [--map build/VariablePei.map]
//          [--flash store.bin [--flash-base ADDR] [--area-type 11|14] [--allow-bad-flash]]
//          [--boot-mode N] [--fail-create-hob] [--agent-status S] [COMMAND...]
//
// Bad input gives one line on stderr naming the input and the fault, and
// exit status 1; so does a fault of the module, after its report.
#include <CLI/CLI.hpp>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include "efi_status.h"
#include "peisim.h"
#include "session.h"
#include "text.h"
#include "varstore.h"

namespace {

using peisim::Simulator;
namespace cli = peisim::cli;

constexpr const char* kFooter = R"(COMMAND... follow the options, each a keyword and its arguments:
  get NAME GUID              GetVariable: status, attributes, data size, data
  set NAME GUID ATTRS DATA   SetVariable; ATTRS a number, DATA 0x0a0b, text:abc, utf16:abc or ""
  list                       GetNextVariableName from an empty name until an error status
  dump [--out FILE]          the HOB store's records; FILE gets its 1024 bytes
  reset-request              SetVariable of ResetNVRam (7C436110-AB2A-4BBB-A880-FE41995C9F82)
Without commands (or with `dispatch`) the whole start-up report is printed.
The flash area is placed so that it ends where the image's TE header begins
(0xFFF80000 by default), unless --flash-base says otherwise; the flash-area
service answers it for --area-type (default 11) and no area for other types.
Numbers are decimal or 0x hex. The exit status is 0 unless an input is bad
or the module faults; statuses the module answers do not change it.)";

struct Options {
  std::string image, map, flash, flash_base, area_type = "11", boot_mode, agent_status;
  bool fail_create_hob = false, allow_bad_flash = false;
};

int Error(const std::string& message) {
  std::cerr << "peisim: " << message << "\n";
  return 1;
}

// Maps the flash file and has the flash-area service answer it for the area
// type; an empty string when it worked, else the one-line error. `note`
// gets the line that tells where the area went.
std::string InstallFlash(Simulator& sim, const Options& o, std::string& note) {
  std::ifstream in(o.flash, std::ios::binary);
  if (!in) return "--flash: cannot read '" + o.flash + "': " + std::strerror(errno);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  if (bytes.empty()) return o.flash + ": the flash file is empty";

  const kiv::vss::ParsedStore store = kiv::vss::ParseStore(bytes);
  if (!store.flash_acceptable && !o.allow_bad_flash)
    return o.flash + ": not acceptable as the flash store: " + store.flash_reason +
           " (--allow-bad-flash maps it anyway)";

  auto area_type = kiv::ParseNumber(o.area_type, 0xFF);
  if (!area_type) return "--area-type: " + area_type.error;
  if (*area_type.value != 11 && *area_type.value != 14)
    return "--area-type: " + o.area_type + " is not an area type the module asks for (11 or 14)";

  uint64_t base = 0;
  if (o.flash_base.empty()) {
    if (bytes.size() > sim.ImageAddress())
      return o.flash + ": " + std::to_string(bytes.size()) + " bytes do not fit below the image";
    base = sim.ImageAddress() - bytes.size();
  } else {
    auto parsed = kiv::ParseNumber(o.flash_base, UINT32_MAX);
    if (!parsed) return "--flash-base: " + parsed.error;
    base = *parsed.value;
    if (base == 0) return "--flash-base: 0 is no flash address (the module refuses a null base)";
    if (base + bytes.size() > peisim::kAddressSpaceEnd)
      return "--flash-base: " + o.flash_base + ": the " + std::to_string(bytes.size()) +
             "-byte area does not fit below 4 GiB";
  }
  if (peisim::Status s = sim.MapFlash(uint32_t(base), bytes); !s)
    return "--flash-base: cannot map " + o.flash + " there: " + s.error;
  peisim::QueryAreaAnswer answer;
  answer.entries.push_back({.attributes = 0, .base = base, .length = bytes.size()});
  if (peisim::Status s = sim.SetQueryArea(uint32_t(*area_type.value), answer); !s) return s.error;

  note = "flash: " + o.flash +
         kiv::Format(", %zu bytes at 0x%08llx, answered for area type %u", bytes.size(),
                     (unsigned long long)base, unsigned(*area_type.value));
  return {};
}

std::string SetKnobs(Simulator& sim, const Options& o) {
  if (!o.boot_mode.empty()) {
    auto mode = kiv::ParseNumber(o.boot_mode, UINT32_MAX);
    if (!mode) return "--boot-mode: " + mode.error;
    sim.SetBootMode(uint32_t(*mode.value));
  }
  if (!o.agent_status.empty()) {
    auto status = kiv::efi::ParseStatus(o.agent_status);
    if (!status) return "--agent-status: " + status.error;
    sim.SetAgentStatus(*status.value);
  }
  if (o.fail_create_hob) sim.FailNextCreateHob(kiv::efi::kOutOfResources);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Runs the module's TE image on a simulated PEI platform: dispatches it, then "
               "runs the commands that follow the options"};
  app.footer(kFooter);
  Options o;
  app.add_option("--image", o.image, "TE image to run")->required()->type_name("FILE");
  app.add_option("--map", o.map, "linker map of the image, to name its symbols")
      ->type_name("FILE");
  app.add_option("--flash", o.flash, "flash variable store image, the whole flash area")
      ->type_name("FILE");
  app.add_option("--flash-base", o.flash_base, "address of the flash area")->type_name("ADDR");
  app.add_option("--area-type", o.area_type, "area type the flash area is answered for (11, 14)")
      ->type_name("TYPE");
  app.add_flag("--allow-bad-flash", o.allow_bad_flash,
               "map a flash store the module would refuse, to watch it refuse it");
  app.add_option("--boot-mode", o.boot_mode, "boot mode GetBootMode answers (4: defaults)")
      ->type_name("N");
  app.add_flag("--fail-create-hob", o.fail_create_hob,
               "the first CreateHob answers EFI_OUT_OF_RESOURCES");
  app.add_option("--agent-status", o.agent_status,
                 "status the debug agent answers each assertion with (name or number)")
      ->type_name("S");
  // The first word that is not an option starts the script.
  app.prefix_command();

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return Error(e.what());
  }
  if (o.flash.empty() && (!o.flash_base.empty() || o.allow_bad_flash))
    return Error("--flash-base and --allow-bad-flash need --flash");

  std::vector<std::string> words = app.remaining();
  const bool full = words.empty() || (words.size() == 1 && words[0] == "dispatch");
  if (full) words.clear();
  auto script = cli::ParseScript(words);
  if (!script) return Error(script.error);

  auto sim = Simulator::Load(o.image);
  if (!sim) return Error(sim.error);
  Simulator& s = **sim.value;
  if (!o.map.empty())
    if (peisim::Status st = s.LoadSymbolMap(o.map); !st) return Error(st.error);
  if (std::string e = SetKnobs(s, o); !e.empty()) return Error(e);
  std::string flash_note;
  if (!o.flash.empty())
    if (std::string e = InstallFlash(s, o, flash_note); !e.empty()) return Error(e);

  cli::Session session(s, o.image, std::cout);
  session.SetPlatformNote(flash_note);
  if (!session.Dispatch(full ? cli::Summary::kFull : cli::Summary::kShort)) return 1;
  for (const cli::Step& step : *script.value)
    if (!session.Run(step)) return 1;
  return 0;
}
