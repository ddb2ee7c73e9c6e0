#include "session.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>

#include "text.h"
#include "varstore.h"

namespace peisim::cli {
namespace {

using kiv::Fail;
using kiv::Format;

// Words as a reader would retype them: an empty one shows as "".
std::string Quoted(const std::string& word) { return word.empty() ? "\"\"" : word; }

std::string StatusText(uint32_t status) {
  return kiv::efi::StatusName(status) + " (" + AddressText(status) + ")";
}

std::string CostText(const CallResult& r) {
  return std::to_string(r.instructions) + " instructions, " + std::to_string(r.stack_bytes) +
         " stack bytes";
}

constexpr uint32_t kDataBuffer = 4096;  // above any record the module walks
constexpr uint32_t kNameBuffer = 4096;
constexpr uint32_t kMaxListed = 4096;   // GetNextVariableName calls in one `list`
constexpr uint32_t kResetRequestAttributes = 7;

kiv::Result<std::u16string> ParseName(const std::string& command, const std::string& text) {
  auto name = kiv::vss::Utf16FromUtf8(text);
  if (!name) return Fail(command + ": NAME '" + text + "': " + name.error);
  if (name.value->find(u'\0') != std::u16string::npos) return Fail(command + ": NAME holds a NUL");
  return std::move(*name.value);
}

kiv::Result<kiv::Guid> ParseGuidWord(const std::string& command, const std::string& text) {
  if (auto g = kiv::ParseGuid(text)) return *g;
  return Fail(command + ": '" + text +
              "' is not a GUID (expected XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX)");
}

kiv::Result<std::vector<uint8_t>> ParseData(const std::string& command, const std::string& text) {
  std::vector<uint8_t> out;
  if (text.empty()) return out;
  if (text.starts_with("text:")) {
    const std::string body = text.substr(5);
    if (auto checked = kiv::vss::Utf16FromUtf8(body); !checked)
      return Fail(command + ": DATA '" + text + "': " + checked.error);
    return std::vector<uint8_t>(body.begin(), body.end());
  }
  if (text.starts_with("utf16:")) {
    auto units = kiv::vss::Utf16FromUtf8(text.substr(6));
    if (!units) return Fail(command + ": DATA '" + text + "': " + units.error);
    for (char16_t c : *units.value) out.insert(out.end(), {uint8_t(c), uint8_t(c >> 8)});
    return out;
  }
  const std::string usage = " (DATA is 0x and hex digits, text:..., utf16:... or \"\")";
  if (!text.starts_with("0x") && !text.starts_with("0X"))
    return Fail(command + ": DATA '" + text + "' is not data" + usage);
  const std::string digits = text.substr(2);
  if (digits.empty() || digits.size() % 2)
    return Fail(command + ": DATA '" + text + "' needs two hex digits per byte" + usage);
  for (size_t i = 0; i < digits.size(); i += 2) {
    unsigned byte = 0;
    char rest = 0;
    const std::string pair = digits.substr(i, 2);
    if (!std::isxdigit(uint8_t(pair[0])) || !std::isxdigit(uint8_t(pair[1])) ||
        std::sscanf(pair.c_str(), "%2x%c", &byte, &rest) != 1)
      return Fail(command + ": DATA '" + text + "': '" + pair + "' is not a hex byte" + usage);
    out.push_back(uint8_t(byte));
  }
  return out;
}

struct Syntax {
  const char* keyword;
  std::vector<const char*> args;
};
const Syntax kSyntax[] = {
    {"get", {"NAME", "GUID"}},
    {"set", {"NAME", "GUID", "ATTRS", "DATA"}},
    {"list", {}},
    {"dump", {}},
    {"reset-request", {}},
};

std::string Usage(const Syntax& s) {
  std::string out = s.keyword;
  for (const char* a : s.args) out += std::string(" ") + a;
  if (std::string_view(s.keyword) == "dump") out += " [--out FILE]";
  return out;
}

kiv::Result<Command> ParseCommand(const Syntax& s, std::span<const std::string> a) {
  const std::string k = s.keyword;
  if (k == "get") {
    auto name = ParseName(k, a[0]);
    if (!name) return Fail(name.error);
    auto guid = ParseGuidWord(k, a[1]);
    if (!guid) return Fail(guid.error);
    return Command(GetCommand{*name, *guid});
  }
  if (k == "set") {
    auto name = ParseName(k, a[0]);
    if (!name) return Fail(name.error);
    auto guid = ParseGuidWord(k, a[1]);
    if (!guid) return Fail(guid.error);
    auto attributes = kiv::ParseNumber(a[2], UINT32_MAX);
    if (!attributes) return Fail(k + ": ATTRS: " + attributes.error);
    auto data = ParseData(k, a[3]);
    if (!data) return Fail(data.error);
    return Command(SetCommand{*name, *guid, uint32_t(*attributes), *data});
  }
  if (k == "list") return Command(ListCommand{});
  if (k == "reset-request") return Command(ResetRequestCommand{});
  return Command(DumpCommand{});
}

}  // namespace

kiv::Result<std::vector<Step>> ParseScript(std::span<const std::string> words) {
  std::vector<Step> steps;
  size_t i = 0;
  while (i < words.size()) {
    const std::string& word = words[i];
    const Syntax* syntax = nullptr;
    for (const Syntax& s : kSyntax)
      if (word == s.keyword) syntax = &s;
    if (!syntax) {
      std::string known;
      for (const Syntax& s : kSyntax) known += (known.empty() ? "" : ", ") + Usage(s);
      return Fail(word.starts_with("-")
                      ? "'" + word + "' is not an option here (options come before the commands)"
                      : "unknown command '" + Quoted(word) + "' (commands: " + known + ")");
    }
    const size_t n = syntax->args.size(), available = words.size() - i - 1;
    if (available < n)
      return Fail(word + ": missing " + syntax->args[available] + " (usage: " + Usage(*syntax) +
                  ")");
    auto args = words.subspan(i + 1, n);
    auto command = ParseCommand(*syntax, args);
    if (!command) return Fail(command.error);
    Step step{word, std::move(*command)};
    for (const std::string& a : args) step.text += " " + Quoted(a);
    i += 1 + n;
    if (auto* dump = std::get_if<DumpCommand>(&step.command);
        dump && i < words.size() && words[i] == "--out") {
      if (i + 1 >= words.size())
        return Fail("dump: --out needs a FILE (usage: " + Usage(*syntax) + ")");
      dump->out = words[i + 1];
      step.text += " --out " + words[i + 1];
      i += 2;
    }
    steps.push_back(std::move(step));
  }
  return steps;
}

// ---- Start-up report ----

std::string Session::Named(uint32_t address) const {
  auto name = sim_.SymbolAt(address);
  return name ? AddressText(address) + " " + *name : AddressText(address);
}

void Session::PrintFault(const Fault& fault, const std::string& call) {
  auto where = sim_.SymbolNear(fault.pc);
  out_ << "fault during " << call << ": " << fault.what << "\n"
       << "  address " << AddressText(fault.address) << ", instruction at " << AddressText(fault.pc)
       << (where ? " (" + *where + ")" : "") << ": " << fault.instruction << "\n";
}

void Session::PrintNewAsserts() {
  const auto& asserts = sim_.Asserts();
  for (; asserts_seen_ < asserts.size(); ++asserts_seen_) {
    out_ << "assert: " << kiv::FormatReport(asserts[asserts_seen_]) << "\n";
  }
}

// A PPI's member table has no stated length: members are listed while they
// point into the image's code.
void Session::PrintPpi(const InstalledPpi& p) {
  out_ << "  " << kiv::FormatGuid(p.guid) << "  flags " << AddressText(p.flags) << "  descriptor "
       << AddressText(p.descriptor) << "  table " << AddressText(p.ppi) << "\n";
  const uint64_t image_end = uint64_t(sim_.ImageAddress()) + sim_.ImageSize();
  for (uint32_t i = 0; i < 32; ++i) {
    auto member = sim_.ReadU32(p.ppi + 4 * i);
    if (!member || *member < sim_.ImageAddress() || *member >= image_end) break;
    out_ << "    member " << i << ": " << Named(*member) << "\n";
  }
}

// The 16-byte header of the variable store the module keeps in a HOB.
void Session::PrintHobStore(uint32_t data) {
  auto header = sim_.Read(data, 16);
  auto start_id = sim_.ReadU16(data + 16);
  if (!header || !start_id) {
    out_ << "    store header at " << AddressText(data) << " is not readable\n";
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
  out_ << Format(
      "    store at %s: Signature \"%s\" (0x%08x) Size 0x%x Format 0x%02x State 0x%02x "
      "Flags 0x%02x Reserved 0x%02x Crc32 0x%08x\n"
      "    first StartId 0x%04x\n",
      AddressText(data).c_str(), text.c_str(), u32(0), u32(4), (*header)[8], (*header)[9],
      (*header)[10], (*header)[11], u32(12), *start_id);
}

void Session::PrintHobs() {
  out_ << "HOBs created:\n";
  for (const HobInfo& h : sim_.Hobs()) {
    if (!h.requested_length) continue;
    out_ << Format("  %s  type 0x%04x  length asked %u, given %u\n", AddressText(h.address).c_str(),
                   h.type, *h.requested_length, h.length);
    if (h.type != efi::kHobTypeGuidExtension || h.length < efi::guid_hob::kData) continue;
    auto name = sim_.ReadGuid(h.address + efi::guid_hob::kName);
    if (!name) continue;
    out_ << "    name " << kiv::FormatGuid(*name) << "\n";
    if (*name == kiv::guids::kHobVariableStore) PrintHobStore(h.address + efi::guid_hob::kData);
  }
}

bool Session::Dispatch(Summary summary) {
  out_ << "image: " << image_path_ << ", " << sim_.ImageSize() << " bytes, TE header at "
       << AddressText(sim_.ImageAddress()) << ", entry point " << Named(sim_.EntryPoint()) << "\n";
  if (!note_.empty()) out_ << note_ << "\n";
  CallResult r = sim_.Dispatch();
  out_ << "entry point: " << (r.fault ? std::string("faulted") : StatusText(r.eax)) << ", "
       << CostText(r) << "\n";

  out_ << "PPIs installed:\n";
  for (const InstalledPpi& p : sim_.InstalledPpis()) {
    if (p.ppi == sim_.FlashAreaPpi()) continue;
    if (summary == Summary::kFull)
      PrintPpi(p);
    else
      out_ << "  " << kiv::FormatGuid(p.guid) << "  table " << AddressText(p.ppi) << "\n";
  }
  if (summary == Summary::kFull) {
    PrintHobs();
  } else if (auto hob = sim_.FindGuidHob(kiv::guids::kHobVariableStore)) {
    out_ << "HOB store:\n";
    PrintHobStore(*hob + efi::guid_hob::kData);
  } else {
    out_ << "HOB store: none created\n";
  }

  if (auto mm7 = sim_.ReadMm7())
    out_ << "MM7: " << AddressText(*mm7)
         << (*mm7 == sim_.PeiServicesPointer() ? " (the services pointer passed)"
                                               : " (not the services pointer passed, " +
                                                     AddressText(sim_.PeiServicesPointer()) + ")")
         << "\n";
  else
    out_ << "MM7: not readable\n";

  PrintNewAsserts();
  if (r.fault) {
    PrintFault(*r.fault, "dispatch of the entry point " + AddressText(sim_.EntryPoint()));
    return false;
  }
  return true;
}

// ---- Commands ----

bool Session::Called(const Step& step, VariableService service,
                     const kiv::Result<ServiceResult>& r) {
  if (!r) {
    out_ << "peisim: " << step.text << ": " << r.error << "\n";
    return false;
  }
  if (!r->call.fault) return true;
  PrintNewAsserts();
  PrintFault(*r->call.fault, std::string(ServiceName(service)) + " (" + PpiName(kPpi) + " member " +
                                 std::to_string(*MemberIndex(kPpi, service)) + " at " +
                                 Named(r->member) + ") for '" + step.text + "'");
  return false;
}

void Session::Report(const std::string& prefix, const CallResult& r, const std::string& detail) {
  out_ << prefix << StatusText(r.eax) << ", " << CostText(r) << detail << "\n";
  PrintNewAsserts();
}

namespace {

// 16 bytes a line: offset, hex, and the printable ASCII.
void HexDump(std::ostream& out, std::span<const uint8_t> bytes) {
  for (size_t at = 0; at < bytes.size(); at += 16) {
    const auto line = bytes.subspan(at, std::min<size_t>(16, bytes.size() - at));
    std::string ascii;
    for (uint8_t b : line) ascii += (b >= 0x20 && b < 0x7F) ? char(b) : '.';
    out << Format("    %04zx  ", at) << kiv::HexBytes(line)
        << std::string(3 * (16 - line.size()), ' ') << "  " << ascii << "\n";
  }
}

// Names come from guest memory: keep control characters off the terminal.
std::string NameText(const std::u16string& name) {
  if (name.empty()) return "(empty name)";
  std::string out;
  for (char c : kiv::vss::Utf8FromUtf16(name))
    out += (uint8_t(c) < 0x20 || c == 0x7F) ? Format("\\x%02X", uint8_t(c)) : std::string(1, c);
  return out;
}

}  // namespace

bool Session::Get(const Step& step, const GetCommand& c) {
  auto r = client_.GetVariable({.name = c.name, .guid = c.guid, .data_size = kDataBuffer});
  if (!Called(step, VariableService::kGetVariable, r)) return false;
  Report("  GetVariable: ", r->call);
  if (r->status == kiv::efi::kSuccess) {
    out_ << "  attributes " << AddressText(r->attributes) << ", data size " << r->data_size << "\n";
    HexDump(out_, std::span(r->data).first(std::min<size_t>(r->data_size, r->data.size())));
  } else if (r->status == kiv::efi::kBufferTooSmall) {
    out_ << "  data size needed " << r->data_size << "\n";
  }
  return true;
}

bool Session::Set(const Step& step, const std::u16string& name, const kiv::Guid& guid,
                  uint32_t attributes, const std::vector<uint8_t>& data) {
  auto r =
      client_.SetVariable({.name = name, .guid = guid, .attributes = attributes, .data = data});
  if (!Called(step, VariableService::kSetVariable, r)) return false;
  Report("  SetVariable: ", r->call);
  return true;
}

// Each answer feeds the next call, as a caller enumerating would do; the
// module's answers are printed as they come, whichever store they walk.
bool Session::List(const Step& step) {
  std::u16string name;
  kiv::Guid guid{};
  std::set<std::pair<std::u16string, kiv::Guid>> seen;
  out_ << "  GetNextVariableName, from an empty name:\n";
  for (uint32_t calls = 0; calls < kMaxListed; ++calls) {
    auto r = client_.GetNextVariableName({.name = name, .guid = guid, .name_size = kNameBuffer});
    if (!Called(step, VariableService::kGetNextVariableName, r)) return false;
    if (r->status != kiv::efi::kSuccess) {
      Report("    ", r->call,
             r->status == kiv::efi::kBufferTooSmall
                 ? ": name size needed " + std::to_string(r->name_size)
                 : std::string());
      return true;
    }
    Report("    ", r->call,
           ": " + kiv::FormatGuid(r->guid) + "  " + NameText(r->name) + " (name size " +
               std::to_string(r->name_size) + ")");
    if (!seen.insert({r->name, r->guid}).second) {
      out_ << "  the module answered this variable before; the list stops here\n";
      return true;
    }
    name = r->name;
    guid = r->guid;
  }
  out_ << "  stopped after " << kMaxListed << " calls\n";
  return true;
}

bool Session::Dump(const Step& step, const DumpCommand& c) {
  auto hob = sim_.FindGuidHob(kiv::guids::kHobVariableStore);
  if (!hob) {
    out_ << "  no HOB variable store\n";
    if (!c.out.empty()) out_ << "peisim: " << step.text << ": no HOB store to write\n";
    return c.out.empty();
  }
  const uint32_t data = *hob + efi::guid_hob::kData;
  auto bytes = sim_.Read(data, kiv::vss::store_header::kBytes + kiv::vss::kHobStoreDataSize);
  if (!bytes) {
    out_ << "peisim: " << step.text << ": the HOB store at " << AddressText(data)
         << " is not readable\n";
    return false;
  }
  out_ << "  HOB store at " << AddressText(data) << ", " << bytes->size() << " bytes:\n";
  std::string table = kiv::vss::RenderStore(kiv::vss::ParseStore(*bytes, data));
  for (size_t at = 0; at < table.size();) {
    size_t end = table.find('\n', at);
    out_ << "  " << table.substr(at, end - at) << "\n";
    at = end == std::string::npos ? table.size() : end + 1;
  }
  if (c.out.empty()) return true;
  std::ofstream file(c.out, std::ios::binary | std::ios::trunc);
  if (file) file.write(reinterpret_cast<const char*>(bytes->data()), std::streamsize(bytes->size()));
  if (file) file.close();
  if (!file) {
    out_ << "peisim: " << step.text << ": cannot write '" << c.out << "': " << std::strerror(errno)
         << "\n";
    return false;
  }
  out_ << "  wrote " << bytes->size() << " bytes to " << c.out << "\n";
  return true;
}

bool Session::Run(const Step& step) {
  out_ << "> " << step.text << "\n";
  return std::visit(
      [&](const auto& c) -> bool {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, GetCommand>) return Get(step, c);
        if constexpr (std::is_same_v<T, SetCommand>)
          return Set(step, c.name, c.guid, c.attributes, c.data);
        if constexpr (std::is_same_v<T, ListCommand>) return List(step);
        if constexpr (std::is_same_v<T, DumpCommand>) return Dump(step, c);
        if constexpr (std::is_same_v<T, ResetRequestCommand>)
          return Set(step, u"ResetNVRam", kiv::guids::kResetRequestVar, kResetRequestAttributes,
                     {});
      },
      step.command);
}

}  // namespace peisim::cli
