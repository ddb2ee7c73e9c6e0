// Cost of the module, measured on the shipped image in the simulator:
// image bytes, instructions and stack bytes per call, and flash bytes read.
// Every figure is an exact count, so two runs print the same table.
//
//   benchmark [--image TE] [--map MAP] [--csv FILE] [--plot FILE.png]
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "guid.h"
#include "peisim.h"
#include "varstore.h"

namespace {

using kiv::Guid;
using peisim::CallResult;
using peisim::Simulator;

const Guid kVendor = kiv::GuidOf("11111111-2222-3333-4444-555555555555");
const Guid kOtherVendor = kiv::GuidOf("99999999-2222-3333-4444-555555555555");
constexpr uint32_t kFlashBase = 0xFFF00000;

// The deepest stack each kind of call reached, over the whole run.
std::map<std::string, uint32_t> g_deepest;

struct Harness {
  std::unique_ptr<Simulator> sim;
  uint32_t deepest_stack = 0;

  static Harness Load(const std::string& te, const std::string& map) {
    auto loaded = Simulator::Load(te);
    if (!loaded) {
      std::cerr << "benchmark: " << te << ": " << loaded.error << "\n";
      std::exit(1);
    }
    Harness h{std::move(*loaded.value)};
    if (auto s = h.sim->LoadSymbolMap(map); !s) {
      std::cerr << "benchmark: " << map << ": " << s.error << "\n";
      std::exit(1);
    }
    return h;
  }
  CallResult Checked(CallResult r, const char* what) {
    if (!r.ok()) {
      std::cerr << "benchmark: " << what << " faulted: " << r.fault->ToString() << "\n";
      std::exit(1);
    }
    deepest_stack = std::max(deepest_stack, r.stack_bytes);
    g_deepest[what] = std::max(g_deepest[what], r.stack_bytes);
    return r;
  }
  CallResult Dispatch() { return Checked(sim->Dispatch(), "the entry point"); }
  void Flash(const std::vector<uint8_t>& bytes) {
    sim->MapFlash(kFlashBase, bytes);
    peisim::QueryAreaAnswer answer;
    answer.entries.push_back({.base = kFlashBase, .length = bytes.size()});
    sim->SetQueryArea(11, answer);
  }
  CallResult Member(const Guid& ppi, uint32_t index, std::vector<uint32_t> args) {
    args.insert(args.begin(), sim->PeiServicesPointer());
    static const char* kNames[] = {"SetVariable", "GetVariable", "GetNextVariableName"};
    return Checked(sim->Call(*sim->ReadPpiMember(ppi, index), args), kNames[index]);
  }
  CallResult Get(std::u16string_view name, const Guid& guid = kVendor) {
    uint32_t size = sim->Alloc(4);
    sim->WriteU32(size, 64);
    auto r = Member(kiv::guids::kVarServicePpi, 1,
                    {sim->AllocString(name), sim->AllocGuid(guid), sim->Alloc(4), size,
                     sim->Alloc(64)});
    return r;
  }
  CallResult Set(std::u16string_view name, uint32_t data_size) {
    std::vector<uint8_t> data(data_size, 0x5A);
    return Member(kiv::guids::kVarServicePpi, 0,
                  {sim->AllocString(name), sim->AllocGuid(kVendor), 7, data_size,
                   data_size ? sim->AllocBytes(data) : 0});
  }
  CallResult Next(std::u16string_view name, const Guid& guid, uint32_t* status,
                  std::u16string* next, Guid* next_guid) {
    uint32_t size = sim->Alloc(4);
    sim->WriteU32(size, 256);
    uint32_t name_at = sim->Alloc(256);
    std::u16string text(name);
    text.push_back(0);
    sim->Write(name_at, {reinterpret_cast<const uint8_t*>(text.data()), 2 * text.size()});
    uint32_t guid_at = sim->AllocGuid(guid);
    auto r = Member(kiv::guids::kVarServicePpi, 2, {size, name_at, guid_at});
    *status = r.eax;
    next->clear();
    for (uint32_t at = name_at;; at += 2) {
      auto c = sim->ReadU16(at);
      if (!c || !*c) break;
      next->push_back(char16_t(*c));
    }
    *next_guid = sim->ReadGuid(guid_at).value_or(Guid{});
    return r;
  }
};

std::u16string Name(int i) {
  std::u16string n = u"Var";
  for (char c : std::to_string(i)) n.push_back(char16_t(c));
  return n;
}

std::vector<uint8_t> FlashStore(int records) {
  kiv::vss::StoreDesc desc{.data_size = 0x4000};
  for (int i = 0; i < records; ++i)
    desc.records.push_back({.name = Name(i), .guid = kVendor, .data = {1, 2, 3, 4}});
  auto built = kiv::vss::BuildStore(desc);
  if (!built) {
    std::cerr << "benchmark: " << built.error << "\n";
    std::exit(1);
  }
  return built.value->bytes;
}

struct Row {
  std::string figure;
  double value;
  double floor;  // 0: no floor stated
  std::string unit;
};

void PrintRows(const std::vector<Row>& rows) {
  std::printf("%-64s %12s %12s %7s\n", "figure", "value", "floor", "ratio");
  for (const Row& r : rows) {
    if (r.floor > 0)
      std::printf("%-64s %12.2f %12.2f %7.3f  %s\n", r.figure.c_str(), r.value, r.floor,
                  r.value / r.floor, r.unit.c_str());
    else
      std::printf("%-64s %12.2f %12s %7s  %s\n", r.figure.c_str(), r.value, "-", "-",
                  r.unit.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string te = "build/VariablePei.te", map = "build/VariablePei.map";
  std::string csv_path, plot_path;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "benchmark: " << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--image") te = value();
    else if (a == "--map") map = value();
    else if (a == "--csv") csv_path = value();
    else if (a == "--plot") plot_path = value();
    else {
      std::cerr << "benchmark: unknown argument " << a << "\n";
      return 2;
    }
  }

  std::vector<Row> rows;
  uint32_t deepest = 0;

  // Image bytes.
  std::ifstream image(te, std::ios::binary | std::ios::ate);
  rows.push_back({"TE image bytes", double(image.tellg()), 0, "bytes"});

  // The CRC-32 loop: the difference between two lengths is the loop alone.
  {
    Harness h = Harness::Load(te, map);
    auto entry = h.Dispatch();
    rows.push_back({"entry point instructions", double(entry.instructions), 0, "instructions"});
    rows.push_back({"entry point stack", double(entry.stack_bytes), 0, "bytes"});
    // The loop itself, with the register arguments the link gives it.
    uint32_t crc = *h.sim->Symbol("_Crc32Of");
    std::vector<uint8_t> data(2016, 0xFF);
    uint32_t at = h.sim->AllocBytes(data);
    auto one = h.Checked(h.sim->CallWithRegisters(crc, at, 1008), "CRC");
    auto two = h.Checked(h.sim->CallWithRegisters(crc, at, 2016), "CRC");
    rows.push_back({"CRC-32 loop instructions per byte",
                    double(two.instructions - one.instructions) / 1008, 4, "instructions/byte"});
    deepest = std::max(deepest, h.deepest_stack);
  }

  // A steady GetVariable of a 4-byte HOB variable, the flash store known.
  {
    Harness h = Harness::Load(te, map);
    h.Flash(FlashStore(3));
    h.Dispatch();
    h.Set(u"Hob", 4);
    h.Get(u"Hob");
    auto steady = h.Get(u"Hob");
    rows.push_back({"steady GetVariable, 4-byte HOB variable", double(steady.instructions),
                    (2 * 1008 + 4) * 4, "instructions"});
    rows.push_back({"  its stack", double(steady.stack_bytes), 0, "bytes"});
    // A lookup answered from the cache reads the first GUID word of each
    // cached entry, and nothing more when no GUID matches.
    h.sim->ClearLogs();
    h.Get(u"Absent", kOtherVendor);
    uint32_t bytes = 0;
    for (auto& r : h.sim->FlashReads()) bytes += r.size;
    rows.push_back({"flash bytes read, absent GUID, 3 cached entries (gate + lookup)",
                    double(bytes), 2 * 3 * 4, "bytes"});
    deepest = std::max(deepest, h.deepest_stack);
  }

  // GetVariable as the flash store grows, the last record the target.
  struct Growth {
    int records;
    uint64_t first, cached;
    uint32_t first_stack, cached_stack;
  };
  std::vector<Growth> growth;
  for (int n : {1, 10, 50, 100, 122, 200}) {
    Harness h = Harness::Load(te, map);
    h.Flash(FlashStore(n));
    h.Dispatch();
    auto first = h.Get(Name(n - 1));
    auto cached = h.Get(Name(n - 1));
    growth.push_back({n, first.instructions, cached.instructions, first.stack_bytes,
                      cached.stack_bytes});
    deepest = std::max(deepest, h.deepest_stack);
  }

  // SetVariable as the HOB store fills, and GetNextVariableName over it full.
  struct Fill {
    uint32_t used;  // bytes of records before the write
    uint64_t instructions;
    uint32_t stack;
  };
  std::vector<Fill> fill;
  std::vector<uint64_t> next;
  {
    Harness h = Harness::Load(te, map);
    h.Dispatch();
    uint32_t used = 0;
    for (int i = 0;; ++i) {
      auto r = h.Set(Name(i), 40);  // 36 + name + 40 bytes
      if (r.eax != 0) break;
      fill.push_back({used, r.instructions, r.stack_bytes});
      used += 36 + 2 * uint32_t(Name(i).size() + 1) + 40;
    }
    std::u16string name;
    Guid guid = kVendor;
    for (;;) {
      uint32_t status;
      std::u16string next_name;
      Guid next_guid;
      auto r = h.Next(name, guid, &status, &next_name, &next_guid);
      next.push_back(r.instructions);
      if (status != 0) break;
      name = next_name, guid = next_guid;
    }
    deepest = std::max(deepest, h.deepest_stack);
  }
  auto half = std::find_if(fill.begin(), fill.end(), [](auto& f) { return f.used >= 496; });
  if (half != fill.end()) {
    rows.push_back({"SetVariable into a half-full HOB store", double(half->instructions), 0,
                    "instructions"});
    rows.push_back({"  its stack", double(half->stack), 0, "bytes"});
  }
  for (const char* call : {"the entry point", "GetVariable", "GetNextVariableName", "SetVariable"})
    rows.push_back({std::string("deepest stack, ") + call, double(g_deepest[call]), 0, "bytes"});
  rows.push_back({"deepest stack of any call measured", double(deepest), 0, "bytes"});

  PrintRows(rows);
  std::printf("\nGetVariable of the last flash record, by flash store size\n");
  std::printf("%8s %14s %8s %14s %8s\n", "records", "first call", "stack", "cached call",
              "stack");
  for (auto& g : growth)
    std::printf("%8d %14llu %8u %14llu %8u\n", g.records, (unsigned long long)g.first,
                g.first_stack, (unsigned long long)g.cached, g.cached_stack);
  std::printf("\nSetVariable as the HOB store fills (%zu writes of 40 data bytes)\n", fill.size());
  std::printf("%12s %14s %8s\n", "bytes used", "instructions", "stack");
  for (auto& f : fill)
    std::printf("%12u %14llu %8u\n", f.used, (unsigned long long)f.instructions, f.stack);
  std::printf("\nGetNextVariableName over the full store: %zu calls, %llu to %llu instructions\n",
              next.size(), (unsigned long long)*std::min_element(next.begin(), next.end()),
              (unsigned long long)*std::max_element(next.begin(), next.end()));

  if (!csv_path.empty()) {
    std::ofstream csv(csv_path);
    csv << "series,x,instructions\n";
    for (auto& g : growth) csv << "get_first," << g.records << "," << g.first << "\n";
    for (auto& g : growth) csv << "get_cached," << g.records << "," << g.cached << "\n";
    for (auto& f : fill) csv << "set_fill," << f.used << "," << f.instructions << "\n";
    for (size_t i = 0; i < next.size(); ++i) csv << "next_full," << i << "," << next[i] << "\n";
    for (auto& r : rows) csv << "figure:" << r.figure << ",," << r.value << "\n";
    std::printf("\nCSV written to %s\n", csv_path.c_str());
  }
  if (!plot_path.empty() && !csv_path.empty()) {
    std::string script = csv_path + ".gp";
    std::ofstream gp(script);
    gp << "set terminal pngcairo size 1100,420 font ',10'\n"
       << "set output '" << plot_path << "'\n"
       << "set datafile separator ','\n"
       << "set multiplot layout 1,2\n"
       << "set title 'GetVariable of the last flash record'\n"
       << "set xlabel 'records in the flash store'\nset ylabel 'instructions'\nset key left\n"
       << "plot '" << csv_path << "' using ($0 < 6 ? $2 : 1/0):3 every ::1::6 with linespoints"
       << " title 'first call (walks and caches)', '' using 2:3 every ::7::12 with linespoints"
       << " title 'cached call'\n"
       << "set title 'SetVariable as the HOB store fills'\n"
       << "set xlabel 'bytes of records already in the store'\n"
       << "plot '" << csv_path << "' using 2:(strcol(1) eq 'set_fill' ? $3 : 1/0) with linespoints"
       << " title 'SetVariable'\n"
       << "unset multiplot\n";
    gp.close();
    int rc = std::system(("gnuplot " + script).c_str());
    if (rc != 0) {
      std::cerr << "benchmark: gnuplot failed (is gnuplot installed?)\n";
      return 1;
    }
    std::printf("chart written to %s\n", plot_path.c_str());
  }
  return 0;
}
