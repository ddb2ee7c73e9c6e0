// peisim: runs the module's TE image on the simulated PEI platform and prints
// what it did.
//
//   peisim --image build/VariablePei.te [--map build/VariablePei.map] [dispatch]
//
// Every command works on a Session: the simulator with the image loaded (and
// the symbol map, if given). A command is a function that prints its report
// and returns the exit status; add one by registering it in main().
#include <CLI/CLI.hpp>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include "peisim.h"

namespace {

using peisim::Simulator;

struct Session {
  std::string image_path;
  std::unique_ptr<Simulator> sim;
};

std::string Hex32(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%08llx", (unsigned long long)v);
  return buf;
}

std::string Named(const Session& s, uint32_t address) {
  auto name = s.sim->SymbolAt(address);
  return name ? Hex32(address) + " " + *name : Hex32(address);
}

void PrintFault(const Session& s, const peisim::Fault& fault, const std::string& call) {
  auto where = s.sim->SymbolNear(fault.pc);
  std::cout << "fault during " << call << ": " << fault.what << "\n"
            << "  address " << Hex32(fault.address) << ", instruction at " << Hex32(fault.pc)
            << (where ? " (" + *where + ")" : "") << ": " << fault.instruction << "\n";
}

// A PPI's member table has no stated length: members are listed while they
// point into the image's code.
void PrintPpi(const Session& s, const peisim::InstalledPpi& p) {
  std::cout << "  " << kiv::FormatGuid(p.guid) << "  flags " << Hex32(p.flags) << "  descriptor "
            << Hex32(p.descriptor) << "  table " << Hex32(p.ppi) << "\n";
  const uint64_t image_end = uint64_t(s.sim->ImageAddress()) + s.sim->ImageSize();
  for (uint32_t i = 0; i < 32; ++i) {
    auto member = s.sim->ReadU32(p.ppi + 4 * i);
    if (!member || *member < s.sim->ImageAddress() || *member >= image_end) break;
    std::cout << "    member " << i << ": " << Named(s, *member) << "\n";
  }
}

// The 16-byte header of the variable store the module keeps in a HOB.
void PrintHobStore(const Session& s, uint32_t data) {
  auto header = s.sim->Read(data, 16);
  auto start_id = s.sim->ReadU16(data + 16);
  if (!header || !start_id) {
    std::cout << "    store header at " << Hex32(data) << " is not readable\n";
    return;
  }
  auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, header->data() + at, 4);
    return v;
  };
  std::string text;
  for (size_t i = 0; i < 4; ++i) {
    char c = char((*header)[i]);
    text += (c >= 0x20 && c < 0x7F) ? c : '.';
  }
  char line[256];
  std::snprintf(line, sizeof line,
                "    store at %s: Signature \"%s\" (0x%08x) Size 0x%x Format 0x%02x State 0x%02x "
                "Flags 0x%02x Reserved 0x%02x Crc32 0x%08x\n"
                "    first StartId 0x%04x\n",
                Hex32(data).c_str(), text.c_str(), u32(0), u32(4), (*header)[8], (*header)[9],
                (*header)[10], (*header)[11], u32(12), *start_id);
  std::cout << line;
}

void PrintHobs(const Session& s) {
  std::cout << "HOBs created:\n";
  for (const peisim::HobInfo& h : s.sim->Hobs()) {
    if (!h.requested_length) continue;
    char line[128];
    std::snprintf(line, sizeof line, "  %s  type 0x%04x  length asked %u, given %u\n",
                  Hex32(h.address).c_str(), h.type, *h.requested_length, h.length);
    std::cout << line;
    if (h.type != peisim::efi::kHobTypeGuidExtension || h.length < peisim::efi::guid_hob::kData)
      continue;
    auto name = s.sim->ReadGuid(h.address + peisim::efi::guid_hob::kName);
    if (!name) continue;
    std::cout << "    name " << kiv::FormatGuid(*name) << "\n";
    if (*name == kiv::guids::kHobVariableStore)
      PrintHobStore(s, h.address + peisim::efi::guid_hob::kData);
  }
}

int Dispatch(Session& s) {
  Simulator& sim = *s.sim;
  std::cout << "image: " << s.image_path << ", " << sim.ImageSize() << " bytes, TE header at "
            << Hex32(sim.ImageAddress()) << ", entry point " << Named(s, sim.EntryPoint()) << "\n";
  peisim::CallResult r = sim.Dispatch();
  std::cout << "entry point: "
            << (r.fault ? std::string("faulted")
                        : peisim::efi::StatusName(r.eax) + " (" + Hex32(r.eax) + ")")
            << ", " << r.instructions << " instructions, " << r.stack_bytes << " stack bytes\n";

  std::cout << "PPIs installed:\n";
  for (const peisim::InstalledPpi& p : sim.InstalledPpis())
    if (p.ppi != sim.FlashAreaPpi()) PrintPpi(s, p);
  PrintHobs(s);

  if (auto mm7 = sim.ReadMm7())
    std::cout << "MM7: " << Hex32(*mm7)
              << (*mm7 == sim.PeiServicesPointer() ? " (the services pointer passed)"
                                                   : " (not the services pointer passed, " +
                                                         Hex32(sim.PeiServicesPointer()) + ")")
              << "\n";
  else
    std::cout << "MM7: not readable\n";

  for (const peisim::AssertReport& a : sim.Asserts())
    std::cout << "assert: " << a.file << "(" << a.line << "): " << a.expression << "\n";
  if (r.fault) {
    PrintFault(s, *r.fault, "dispatch of the entry point " + Hex32(sim.EntryPoint()));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Runs the module's TE image on a simulated PEI platform and reports what it did"};
  std::string image_path, map_path;
  app.add_option("--image", image_path, "TE image to run")->required();
  app.add_option("--map", map_path, "linker map of the image, to name its symbols");
  app.require_subcommand(0, 1);

  using Command = std::function<int(Session&)>;
  Command command = Dispatch;
  app.add_subcommand("dispatch", "call the entry point as the PEI Foundation does (default)")
      ->callback([&] { command = Dispatch; });

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }

  Session session{image_path, nullptr};
  auto sim = Simulator::Load(image_path);
  if (!sim) {
    std::cerr << "peisim: " << sim.error << "\n";
    return 1;
  }
  session.sim = std::move(*sim.value);
  if (!map_path.empty())
    if (peisim::Status st = session.sim->LoadSymbolMap(map_path); !st) {
      std::cerr << "peisim: " << st.error << "\n";
      return 1;
    }
  return command(session);
}
