// Cost of the module, measured on the shipped image in the simulator:
// image and firmware file bytes, instructions and stack bytes per call, and
// flash bytes read. Every figure is an exact count, so two runs print the
// same table.
//
//   benchmark [--image TE] [--map MAP] [--ffs FFS] [--csv FILE] [--plot FILE.png]
//             [--markdown FILE.md]
//
// The table goes to stdout unless an output is "-" (standard output). Every
// output is written in full or not at all: a fault is one line naming the
// file and exit status 1, with nothing written.
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "file_io.h"
#include "guid.h"
#include "simulator.h"
#include "service_client.h"
#include "text.h"
#include "store_image.h"
#include "version.h"

namespace kiv::bench {
namespace {

using simulator::CallResult;
using simulator::Simulator;

const Guid kVendor = GuidOf("11111111-2222-3333-4444-555555555555");
const Guid kOtherVendor = GuidOf("99999999-2222-3333-4444-555555555555");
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
    simulator::QueryAreaAnswer answer;
    answer.entries.push_back(simulator::AreaEntry(kFlashBase, bytes.size()));
    Done s = sim->MapFlash(kFlashBase, bytes);
    if (s) s = sim->SetQueryArea(FLASH_AREA_TYPE_PRIMARY, answer);
    if (!s) {
      std::cerr << "benchmark: the flash store: " << s.error << "\n";
      std::exit(1);
    }
  }
  // A service call through VAR_SERVICE_PPI; a call that cannot be made or
  // faults ends the run.
  simulator::ServiceResult Served(Result<simulator::ServiceResult> r, const char* what) {
    if (!r) {
      std::cerr << "benchmark: " << what << ": " << r.error << "\n";
      std::exit(1);
    }
    Checked(r->call, what);
    return std::move(*r);
  }
  CallResult Get(std::u16string_view name, const Guid& guid = kVendor) {
    return Served(simulator::ServiceClient(*sim).GetVariable(
                      {.name = std::u16string(name), .guid = guid, .data_size = 64}),
                  "GetVariable")
        .call;
  }
  CallResult Set(std::u16string_view name, uint32_t data_size) {
    return Served(simulator::ServiceClient(*sim).SetVariable(
                      {.name = std::u16string(name),
                       .guid = kVendor,
                       .attributes = 7,
                       .data = std::vector<uint8_t>(data_size, 0x5A)}),
                  "SetVariable")
        .call;
  }
  simulator::ServiceResult Next(std::u16string_view name, const Guid& guid) {
    return Served(simulator::ServiceClient(*sim).GetNextVariableName(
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
  store::StoreDesc desc{.data_size = 0x4000};
  for (int i = 0; i < records; ++i)
    desc.records.push_back({.name = Name(i), .guid = kVendor, .data = {1, 2, 3, 4}});
  auto built = store::BuildStore(desc);
  if (!built) {
    std::cerr << "benchmark: " << built.error << "\n";
    std::exit(1);
  }
  return built.value->bytes;
}

struct Row {
  std::string figure;
  double value;
  double bound;       // 0: none stated
  std::string kind;   // "floor" (no call can cost less) or "goal" (a target)
  std::string unit;
};

struct Growth {
  int records;
  uint64_t first, cached;
  uint32_t first_stack, cached_stack;
};

struct Fill {
  uint32_t used;  // bytes of records before the write
  uint64_t instructions;
  uint32_t stack;
};

struct Measures {
  std::vector<Row> rows;
  std::vector<Growth> growth;
  std::vector<Fill> fill;
  std::vector<uint64_t> next;  // GetNextVariableName over the full store, call by call
};

Measures Measure(const std::string& te, const std::string& map, uint64_t te_bytes,
                 uint64_t ffs_bytes) {
  Measures m;
  std::vector<Row>& rows = m.rows;
  auto& growth = m.growth;
  auto& fill = m.fill;
  auto& next = m.next;
  uint32_t deepest = 0;

  // Image bytes: the TE image, and the firmware file it ships in, which
  // should fit one 4 KiB flash sector.
  rows.push_back({"TE image bytes", double(te_bytes), 0, "", "bytes"});
  // The RELEASE build of the same module, without the assertion channel,
  // which the build makes in release/ beside the image.
  const auto release = std::filesystem::path(te).parent_path() / "release" /
                       std::filesystem::path(te).filename();
  if (auto read = kiv::ReadRegularFile(release.string(), uint64_t(16) << 20))
    rows.push_back({"TE image bytes, RELEASE build (no assertion reports)", double(read->size()),
                    0, "", "bytes"});
  rows.push_back({"FFS file bytes (one 4 KiB flash sector)", double(ffs_bytes), 4096, "goal",
                  "bytes"});

  // The CRC-32 loop: the difference between two lengths is the loop alone.
  {
    Harness h = Harness::Load(te, map);
    auto entry = h.Dispatch();
    rows.push_back({"entry point instructions", double(entry.instructions), 0, "", "instructions"});
    rows.push_back({"entry point stack", double(entry.stack_bytes), 0, "", "bytes"});
    // The loop itself, with the register arguments the link gives it.
    auto crc_symbol = h.sim->Symbol("_Crc32Of");
    if (!crc_symbol) {
      std::cerr << "benchmark: " << map << ": no _Crc32Of in the map\n";
      std::exit(1);
    }
    const uint32_t crc = *crc_symbol;
    std::vector<uint8_t> data(2 * KIV_HOB_VARIABLE_STORE_RECORD_BYTES, 0xFF);
    uint32_t at = h.sim->AllocBytes(data);
    auto one = h.Checked(h.sim->CallWithRegisters(crc, at, KIV_HOB_VARIABLE_STORE_RECORD_BYTES), "CRC");
    auto two = h.Checked(h.sim->CallWithRegisters(crc, at, 2 * KIV_HOB_VARIABLE_STORE_RECORD_BYTES), "CRC");
    rows.push_back({"CRC-32 loop instructions per byte",
                    double(two.instructions - one.instructions) / KIV_HOB_VARIABLE_STORE_RECORD_BYTES, 4,
                    "floor", "instructions/byte"});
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
    // Its floor: the CRC-32 over the HOB store, once a call, and over the
    // variable's 4 bytes of data.
    rows.push_back({"steady GetVariable, 4-byte HOB variable", double(steady.instructions),
                    (KIV_HOB_VARIABLE_STORE_RECORD_BYTES + 4) * 4, "floor", "instructions"});
    rows.push_back({"  its stack", double(steady.stack_bytes), 0, "", "bytes"});
    // A lookup answered from the cache reads the first GUID word of each
    // cached entry, and nothing more when no GUID matches.
    h.sim->ClearLogs();
    h.Get(u"Absent", kOtherVendor);
    uint32_t bytes = 0;
    for (auto& r : h.sim->FlashReads()) bytes += r.size;
    rows.push_back({"flash bytes read, absent GUID, 3 cached entries (gate + lookup)",
                    double(bytes), 2 * 3 * 4, "floor", "bytes"});
    deepest = std::max(deepest, h.deepest_stack);
  }

  // GetVariable as the flash store grows, the last record the target.
  for (int n : {1, 10, 50, 100, int(VAR_INDEX_CAPACITY), 200}) {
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
  {
    Harness h = Harness::Load(te, map);
    h.Dispatch();
    uint32_t used = 0;
    for (int i = 0;; ++i) {
      auto r = h.Set(Name(i), 40);  // 36 + name + 40 bytes
      if (r.eax != 0) break;
      fill.push_back({used, r.instructions, r.stack_bytes});
      used += uint32_t(store::RecordTotalSize(VAR_ATTR_DATA_CRC,
                                                 uint32_t(store::NameBytes(Name(i)).size()), 40));
    }
    std::u16string name;
    Guid guid = kVendor;
    for (;;) {
      auto r = h.Next(name, guid);
      next.push_back(r.call.instructions);
      if (r.status != efi::kSuccess) break;
      name = r.name, guid = r.guid;
    }
    deepest = std::max(deepest, h.deepest_stack);
  }
  auto half = std::find_if(fill.begin(), fill.end(), [](auto& f) { return f.used >= 496; });
  if (half != fill.end()) {
    // Its floor: the CRC-32 over the HOB store, once a call, over the new
    // record's 40 bytes of data, and over the store again to bring its
    // checksum up to date.
    rows.push_back({"SetVariable into a half-full HOB store", double(half->instructions),
                    (2 * KIV_HOB_VARIABLE_STORE_RECORD_BYTES + 40) * 4, "floor", "instructions"});
    rows.push_back({"  its stack", double(half->stack), 0, "", "bytes"});
  }
  for (const char* call : {"the entry point", "GetVariable", "GetNextVariableName", "SetVariable"})
    rows.push_back(
        {std::string("deepest stack, ") + call, double(g_deepest[call]), 0, "", "bytes"});
  rows.push_back({"deepest stack of any call measured", double(deepest), 0, "", "bytes"});

  return m;
}

// Counts print as integers; only a ratio of counts has a fraction.
std::string Number(double v) {
  return v == double(uint64_t(v)) ? Format("%llu", static_cast<unsigned long long>(v))
                                  : Format("%.2f", v);
}

std::string Bound(const Row& r) { return r.bound > 0 ? Number(r.bound) + " " + r.kind : "-"; }

std::string Ratio(const Row& r) {
  return r.bound > 0 ? Format("%.3f", r.value / r.bound) : "-";
}

std::string SetTitle(const Measures& m) {
  return Format("SetVariable as the HOB store fills (%zu writes of 40 data bytes)",
                     m.fill.size());
}

std::string NextLine(const Measures& m) {
  return Format("GetNextVariableName over the full store: %zu calls, %llu to %llu "
                     "instructions",
                     m.next.size(),
                     (unsigned long long)*std::min_element(m.next.begin(), m.next.end()),
                     (unsigned long long)*std::max_element(m.next.begin(), m.next.end()));
}

const char* const kGrowthTitle = "GetVariable of the last flash record, by flash store size";

std::string TextTable(const Measures& m) {
  std::string out = Format("%-64s %12s %12s %7s\n", "figure", "value", "bound", "ratio");
  for (const Row& r : m.rows)
    out += Format("%-64s %12s %12s %7s  %s\n", r.figure.c_str(), Number(r.value).c_str(),
                       Bound(r).c_str(), Ratio(r).c_str(), r.unit.c_str());
  out += Format("\n%s\n%8s %14s %8s %14s %8s\n", kGrowthTitle, "records", "first call",
                     "stack", "cached call", "stack");
  for (const Growth& g : m.growth)
    out += Format("%8d %14llu %8u %14llu %8u\n", g.records, (unsigned long long)g.first,
                       g.first_stack, (unsigned long long)g.cached, g.cached_stack);
  out += "\n" + SetTitle(m) + "\n" + Format("%12s %14s %8s\n", "bytes used", "instructions", "stack");
  for (const Fill& f : m.fill)
    out += Format("%12u %14llu %8u\n", f.used, (unsigned long long)f.instructions, f.stack);
  out += "\n" + NextLine(m) + "\n";
  return out;
}

std::string Csv(const Measures& m) {
  std::string csv = "series,x,instructions\n";
  for (const Growth& g : m.growth) csv += Format("get_first,%d,%llu\n", g.records, (unsigned long long)g.first);
  for (const Growth& g : m.growth) csv += Format("get_cached,%d,%llu\n", g.records, (unsigned long long)g.cached);
  for (const Fill& f : m.fill) csv += Format("set_fill,%u,%llu\n", f.used, (unsigned long long)f.instructions);
  for (size_t i = 0; i < m.next.size(); ++i)
    csv += Format("next_full,%zu,%llu\n", i, (unsigned long long)m.next[i]);
  for (const Row& r : m.rows) csv += "figure:" + r.figure + ",," + Number(r.value) + "\n";
  return csv;
}

// The cost document: the same tables as the text, as markdown, with the
// command that wrote it, so that the document is the benchmark's output.
std::string Markdown(const Measures& m, const std::string& command, const std::string& te,
                     const std::string& ffs, const std::string& chart) {
  std::string md =
      "# Cost\n\n"
      "Written by the benchmark (`bench/bench.cpp`) with this command, which "
      "`bash scripts/bench.sh` runs; run it again rather than edit this file:\n\n"
      "```\n" + command + "\n```\n\n"
      "Every figure is an exact count, the same on every run and every machine: instructions "
      "and stack bytes from the simulator running `" + te + "`, and the bytes of `" + te +
      "` and `" + ffs + "`. A floor is the least a call can cost (four instructions a byte for "
      "each CRC-32 it needs: over the HOB store once a call, over the data read or written, and "
      "over the store again after a write); a goal is a target (the firmware file in one 4 KiB "
      "flash sector).\n\n"
      "| figure | value | bound | ratio | unit |\n|---|--:|--:|--:|---|\n";
  auto cell = [](std::string text) {
    // Markdown drops leading blanks: an indented figure belongs to the one above.
    size_t blanks = text.find_first_not_of(' ');
    return blanks == 0 || blanks == std::string::npos ? text : "... " + text.substr(blanks);
  };
  for (const Row& r : m.rows)
    md += "| " + cell(r.figure) + " | " + Number(r.value) + " | " + Bound(r) + " | " + Ratio(r) +
          " | " + r.unit + " |\n";
  md += std::string("\n## ") + kGrowthTitle +
        "\n\n| records | first call | stack | cached call | stack |\n|--:|--:|--:|--:|--:|\n";
  for (const Growth& g : m.growth)
    md += Format("| %d | %llu | %u | %llu | %u |\n", g.records, (unsigned long long)g.first,
                      g.first_stack, (unsigned long long)g.cached, g.cached_stack);
  md += "\n## " + SetTitle(m) + "\n\n| bytes used | instructions | stack |\n|--:|--:|--:|\n";
  for (const Fill& f : m.fill)
    md += Format("| %u | %llu | %u |\n", f.used, (unsigned long long)f.instructions, f.stack);
  md += "\n" + NextLine(m) + ".\n";
  if (!chart.empty()) md += "\n![GetVariable and SetVariable costs](" + chart + ")\n";
  return md;
}

// A gnuplot string: single quotes, each quote inside doubled.
std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// The chart as PNG bytes: gnuplot gets the data inline, so that it needs no
// file beside the chart, and writes the chart to a temporary file that is
// read back and removed.
Result<std::vector<uint8_t>> Chart(const Measures& m) {
  std::string temp = (std::filesystem::temp_directory_path() / "kiv-bench-chart-XXXXXX").string();
  const int fd = mkstemp(temp.data());
  if (fd < 0) return Fail(std::string("cannot make a temporary file: ") + std::strerror(errno));
  close(fd);
  std::string script = "set terminal pngcairo size 1100,420 font ',10'\nset output " +
                       Quoted(temp) + "\n$growth << EOD\n";
  for (const Growth& g : m.growth)
    script += Format("%d %llu %llu\n", g.records, (unsigned long long)g.first,
                          (unsigned long long)g.cached);
  script += "EOD\n$fill << EOD\n";
  for (const Fill& f : m.fill)
    script += Format("%u %llu\n", f.used, (unsigned long long)f.instructions);
  script +=
      "EOD\nset multiplot layout 1,2\n"
      "set title 'GetVariable of the last flash record'\n"
      "set xlabel 'records in the flash store'\nset ylabel 'instructions'\nset key left\n"
      "plot $growth using 1:2 with linespoints title 'first call (walks and caches)', "
      "$growth using 1:3 with linespoints title 'cached call'\n"
      "set title 'SetVariable as the HOB store fills'\n"
      "set xlabel 'bytes of records already in the store'\n"
      "plot $fill using 1:2 with linespoints title 'SetVariable'\n"
      "unset multiplot\n";
  // What gnuplot says would land among the outputs: its exit status tells.
  // A gnuplot that gives up early closes its end of the pipe: the write must
  // then fail with EPIPE rather than end the benchmark with SIGPIPE.
  void (*previous)(int) = std::signal(SIGPIPE, SIG_IGN);
  FILE* gnuplot = popen("gnuplot >/dev/null 2>&1", "w");
  int status = -1;
  if (gnuplot) {
    std::fwrite(script.data(), 1, script.size(), gnuplot);
    status = pclose(gnuplot);
  }
  std::signal(SIGPIPE, previous);
  auto png = ReadRegularFile(temp, 64 << 20);
  std::remove(temp.c_str());
  if (status != 0 || !png || png->empty())
    return Fail(Format("gnuplot did not draw the chart (exit status %d; is gnuplot "
                                 "installed?)",
                                 WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  return png;
}

int Fault(const std::string& where, const std::string& what) {
  std::cerr << "benchmark: " << (where.empty() ? "" : where + ": ") << what << "\n";
  return 1;
}

// The inputs are read only as regular files no larger than this.
constexpr uint64_t kMaxInputBytes = uint64_t(16) << 20;

}  // namespace

// The options, then the measurements and the outputs they ask for.
int Main(int argc, char** argv) {
  std::string te = "build/VariablePei.te", map = "build/VariablePei.map", ffs;
  std::string csv_path, plot_path, md_path;
  CLI::App app{"Measures the shipped image's costs in the simulator: bytes, instructions and "
               "stack per call",
               "benchmark"};
  app.set_version_flag("--version", VersionText("benchmark"), "Show the version and exit");
  app.add_option("--image", te, "the TE image (default build/VariablePei.te)")->type_name("TE");
  app.add_option("--map", map, "its linker map (default build/VariablePei.map)")->type_name("MAP");
  app.add_option("--ffs", ffs, "its firmware file (default: the image's name with .ffs)")
      ->type_name("FFS");
  app.add_option("--csv", csv_path, "write the series and figures as CSV (- for stdout)")
      ->type_name("FILE");
  app.add_option("--plot", plot_path, "draw the chart as PNG with gnuplot (- for stdout)")
      ->type_name("FILE.png");
  app.add_option("--markdown", md_path, "write the cost document (- for stdout)")
      ->type_name("FILE.md");
  // A later option overrides an earlier one, as in a script that adds to a
  // default command line.
  for (CLI::Option* o : app.get_options())
    if (o->get_name() != "--help" && o->get_name() != "--version")
      o->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.footer("The table goes to stdout unless an output is -. Nothing is written when any "
             "output cannot be.");
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return Fault("", e.what());
  }
  if (ffs.empty()) ffs = std::filesystem::path(te).replace_extension(".ffs").string();
  const std::vector<std::pair<std::string, std::string>> outputs = {
      {"--csv", csv_path}, {"--plot", plot_path}, {"--markdown", md_path}};
  int to_stdout = 0;
  for (const auto& [option, path] : outputs) to_stdout += IsStandardOutput(path);
  if (to_stdout > 1) return Fault("", "only one output can be standard output (-)");

  uint64_t te_bytes = 0, map_bytes = 0, ffs_bytes = 0;
  for (const auto& [path, bytes] : {std::pair{te, &te_bytes}, std::pair{map, &map_bytes},
                                    std::pair{ffs, &ffs_bytes}}) {
    auto read = ReadRegularFile(path, kMaxInputBytes);
    if (!read) return Fault(path, read.error);
    *bytes = read->size();
  }

  const Measures m = Measure(te, map, te_bytes, ffs_bytes);

  // Every output is made and staged before any is put in place.
  std::vector<std::pair<std::string, std::vector<uint8_t>>> made;
  auto bytes_of = [](const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); };
  if (!csv_path.empty()) made.push_back({csv_path, bytes_of(Csv(m))});
  if (!plot_path.empty()) {
    auto png = Chart(m);
    if (!png) return Fault(plot_path, png.error);
    made.push_back({plot_path, std::move(*png)});
  }
  if (!md_path.empty()) {
    std::string command;
    for (int i = 0; i < argc; ++i) command += (i ? " " : "") + std::string(argv[i]);
    std::string chart;
    if (!plot_path.empty() && !IsStandardOutput(plot_path) && !IsStandardOutput(md_path))
      chart = std::filesystem::path(plot_path)
                  .lexically_relative(std::filesystem::path(md_path).parent_path())
                  .string();
    made.push_back({md_path, bytes_of(Markdown(m, command, te, ffs, chart))});
  }
  std::vector<StagedFile> staged;
  for (const auto& [path, bytes] : made) {
    auto file = StageFile(path, bytes);
    if (!file) {
      for (StagedFile& f : staged) DiscardFile(f);
      return Fault(path, file.error);
    }
    staged.push_back(std::move(*file));
  }
  // Standard output last, after the files are in place.
  std::stable_partition(staged.begin(), staged.end(),
                        [](const StagedFile& f) { return !IsStandardOutput(f.path); });
  for (size_t i = 0; i < staged.size(); ++i) {
    if (auto done = CommitFile(staged[i]); !done) {
      for (size_t j = i + 1; j < staged.size(); ++j) DiscardFile(staged[j]);
      return Fault(staged[i].path, done.error);
    }
  }

  if (to_stdout == 0) std::fputs(TextTable(m).c_str(), stdout);
  FILE* notes = to_stdout ? stderr : stdout;
  bool first = to_stdout == 0;
  for (const auto& [option, path] : outputs)
    if (!path.empty() && !IsStandardOutput(path))
      std::fprintf(notes, "%s%s written to %s\n", std::exchange(first, false) ? "\n" : "",
                   option == "--csv" ? "CSV" : option == "--plot" ? "chart" : "cost document",
                   path.c_str());
  return 0;
}

}  // namespace kiv::bench

int main(int argc, char** argv) { return kiv::bench::Main(argc, argv); }
