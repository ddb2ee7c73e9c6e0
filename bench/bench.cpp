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
#include "service_client.h"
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
    peisim::QueryAreaAnswer answer;
    answer.entries.push_back({.base = kFlashBase, .length = bytes.size()});
    peisim::Status s = sim->MapFlash(kFlashBase, bytes);
    if (s) s = sim->SetQueryArea(11, answer);
    if (!s) {
      std::cerr << "benchmark: the flash store: " << s.error << "\n";
      std::exit(1);
    }
  }
  // A service call through VAR_SERVICE_PPI; a call that cannot be made or
  // faults ends the run.
  peisim::ServiceResult Served(kiv::Result<peisim::ServiceResult> r, const char* what) {
    if (!r) {
      std::cerr << "benchmark: " << what << ": " << r.error << "\n";
      std::exit(1);
    }
    Checked(r->call, what);
    return std::move(*r);
  }
  CallResult Get(std::u16string_view name, const Guid& guid = kVendor) {
    return Served(peisim::ServiceClient(*sim).GetVariable(
                      {.name = std::u16string(name), .guid = guid, .data_size = 64}),
                  "GetVariable")
        .call;
  }
  CallResult Set(std::u16string_view name, uint32_t data_size) {
    return Served(peisim::ServiceClient(*sim).SetVariable(
                      {.name = std::u16string(name),
                       .guid = kVendor,
                       .attributes = 7,
                       .data = std::vector<uint8_t>(data_size, 0x5A)}),
                  "SetVariable")
        .call;
  }
  peisim::ServiceResult Next(std::u16string_view name, const Guid& guid) {
    return Served(peisim::ServiceClient(*sim).GetNextVariableName(
                      {.name = std::u16string(name), .guid = guid, .name_size = 256}),
                  "GetNextVariableName");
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
    auto crc_symbol = h.sim->Symbol("_ComputeCrc32");
    if (!crc_symbol) {
      std::cerr << "benchmark: " << map << " has no _ComputeCrc32\n";
      return 1;
    }
    const uint32_t crc = *crc_symbol;
    std::vector<uint8_t> data(2 * kiv::vss::kHobStoreSize, 0xFF);
    uint32_t at = h.sim->AllocBytes(data), out = h.sim->Alloc(4);
    auto one = h.Checked(h.sim->Call(crc, {at, kiv::vss::kHobStoreSize, out}), "CRC");
    auto two = h.Checked(h.sim->Call(crc, {at, 2 * kiv::vss::kHobStoreSize, out}), "CRC");
    rows.push_back({"CRC-32 loop instructions per byte",
                    double(two.instructions - one.instructions) / kiv::vss::kHobStoreSize, 4,
                    "instructions/byte"});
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
                    (2 * kiv::vss::kHobStoreSize + 4) * 4, "instructions"});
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
  for (int n : {1, 10, 50, 100, int(kiv::vss::kIndexCacheCapacity), 200}) {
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
      used += uint32_t(kiv::vss::RecordTotalSize(kiv::vss::kAttrDataCrc,
                                                 uint32_t(kiv::vss::NameBytes(Name(i)).size()), 40));
    }
    std::u16string name;
    Guid guid = kVendor;
    for (;;) {
      auto r = h.Next(name, guid);
      next.push_back(r.call.instructions);
      if (r.status != kiv::efi::kSuccess) break;
      name = r.name, guid = r.guid;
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
