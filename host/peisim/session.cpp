/*
 * Turns command words into steps, starts a module in the simulator and prints what it answers.
 * ParseScript checks all the words and hands back steps only if every command is well formed.
 * Dispatch, Boot and Transcript are three ways to start up; Transcript also prints an end report.
 * Run then takes one step at a time and calls the module's variable services through client_.
 * Debug events arrive in the middle of guest calls, so they gather in debug_ until FlushDebug
 * places them in the output. For a step, an error status from the module is an answer to print,
 * while a fault makes it return false.
 */
#include "session.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "file_io.h"
#include "guids.h"
#include "text.h"
#include "store_image.h"

namespace kiv::peisim {
namespace {

using simulator::DebugEvent;
using simulator::Dispatcher;
using simulator::FlashVolume;
using simulator::HobInfo;
using simulator::Peim;

// Words as a reader would retype them: an empty one shows as "".
std::string Quoted(const std::string& word) { return word.empty() ? "\"\"" : word; }

std::string StatusText(uint32_t status) {
  return efi::StatusName(status) + " (" + AddressText(status) + ")";
}

std::string CostText(const CallResult& r) {
  return std::to_string(r.instructions) + " instructions, " + std::to_string(r.stack_bytes) +
         " stack bytes";
}

constexpr uint32_t kNameBuffer = 4096;
constexpr uint32_t kMaxListed = 4096;  // GetNextVariableName calls in one `list`
constexpr uint32_t kResetRequestAttributes = 7;

// A NUL is refused because a variable name ends at its first NUL in the guest, so the rest would
// silently be lost. There is no check for an empty text: an empty name is where an enumeration
// starts.
Result<std::u16string> ParseName(const std::string& command, const std::string& text) {
  auto name = store::Utf16FromUtf8(text);
  if (!name) return Fail(command + ": NAME '" + text + "': " + name.error);
  if (name.value->find(u'\0') != std::u16string::npos) return Fail(command + ": NAME holds a NUL");
  return std::move(*name.value);
}

Result<Guid> ParseGuidWord(const std::string& command, const std::string& text) {
  if (auto g = ParseGuid(text)) return *g;
  return Fail(command + ": '" + text +
              "' is not a GUID (expected XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX)");
}

// An empty word gives no bytes, and is the way to write empty data, since a bare 0x is refused.
// Hex digits are taken in pairs in the order written, not as a number: 0x0102 gives 01 then 02.
// After text: the bytes are kept as they stand, with no terminator added.
Result<std::vector<uint8_t>> ParseData(const std::string& command, const std::string& text) {
  std::vector<uint8_t> out;
  if (text.empty()) return out;
  if (text.starts_with("text:")) {
    const std::string body = text.substr(5);
    // The conversion serves only to refuse text that it cannot convert; its result is dropped and
    // the bytes of body are kept.
    if (auto checked = store::Utf16FromUtf8(body); !checked)
      return Fail(command + ": DATA '" + text + "': " + checked.error);
    return std::vector<uint8_t>(body.begin(), body.end());
  }
  if (text.starts_with("utf16:")) {
    auto units = store::Utf16FromUtf8(text.substr(6));
    if (!units) return Fail(command + ": DATA '" + text + "': " + units.error);
    return store::NameBytes(*units.value, false);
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
    // Both characters are checked first because sscanf's %x takes more than digits: it would skip
    // a blank or accept a sign, so "+1" would pass as 01. The uint8_t casts are needed since
    // isxdigit has no defined result for most negative values.
    if (!std::isxdigit(uint8_t(pair[0])) || !std::isxdigit(uint8_t(pair[1])) ||
        std::sscanf(pair.c_str(), "%2x%c", &byte, &rest) != 1)
      return Fail(command + ": DATA '" + text + "': '" + pair + "' is not a hex byte" + usage);
    out.push_back(uint8_t(byte));
  }
  return out;
}

// A command: its keyword, its arguments, and the options that may follow
// them, each with the name of its value.
struct Syntax {
  const char* keyword;
  std::vector<const char*> args;
  std::vector<std::pair<const char*, const char*>> options;
};
// ParseScript matches words, counts arguments and builds its usage texts from this table, and
// ParseCommand reads the arguments by their position here. A new row also needs a branch in
// ParseCommand, which takes a keyword it does not test for as dump.
const Syntax kSyntax[] = {
    {"get", {"NAME", "GUID"}, {{"--size", "N"}}},
    {"next", {"NAME", "GUID"}, {{"--size", "N"}}},
    {"set", {"NAME", "GUID", "ATTRS", "DATA"}, {}},
    {"list", {}, {}},
    {"dump", {}, {{"--out", "FILE"}}},
    {"reset-request", {}, {}},
};

std::string Usage(const Syntax& s) {
  std::string out = s.keyword;
  for (const char* a : s.args) out += std::string(" ") + a;
  for (auto [option, value] : s.options) out += std::string(" [") + option + " " + value + "]";
  return out;
}

Result<uint32_t> ParseSize(const std::string& command, const std::string& text) {
  auto size = ParseNumber(text, kMaxBuffer);
  if (!size) return Fail(command + ": --size: " + size.error);
  return uint32_t(*size);
}

// The command from its arguments and the options given (by name).
Result<Command> ParseCommand(const Syntax& s, std::span<const std::string> a,
                                  const std::map<std::string, std::string>& options) {
  const std::string k = s.keyword;
  auto option = [&](const char* name) -> const std::string* {
    auto it = options.find(name);
    return it == options.end() ? nullptr : &it->second;
  };
  if (k == "get" || k == "next") {
    auto name = ParseName(k, a[0]);
    if (!name) return Fail(name.error);
    auto guid = ParseGuidWord(k, a[1]);
    if (!guid) return Fail(guid.error);
    uint32_t size = kDefaultBuffer;
    if (const std::string* text = option("--size")) {
      auto parsed = ParseSize(k, *text);
      if (!parsed) return Fail(parsed.error);
      size = *parsed;
    }
    if (k == "get") return Command(GetCommand{*name, *guid, size});
    return Command(NextCommand{*name, *guid, size});
  }
  if (k == "set") {
    auto name = ParseName(k, a[0]);
    if (!name) return Fail(name.error);
    auto guid = ParseGuidWord(k, a[1]);
    if (!guid) return Fail(guid.error);
    auto attributes = ParseNumber(a[2], UINT32_MAX);
    if (!attributes) return Fail(k + ": ATTRS: " + attributes.error);
    auto data = ParseData(k, a[3]);
    if (!data) return Fail(data.error);
    return Command(SetCommand{*name, *guid, uint32_t(*attributes), *data});
  }
  if (k == "list") return Command(ListCommand{});
  if (k == "reset-request") return Command(ResetRequestCommand{});
  // dump is the one keyword left by now. An empty DumpCommand::out means no file, so an explicitly
  // empty FILE has to be refused here, or `dump --out ""` would pass for a plain dump.
  const std::string* out = option("--out");
  if (out && out->empty()) return Fail("dump: --out needs a FILE (usage: " + Usage(s) + ")");
  return Command(DumpCommand{out ? *out : ""});
}

}  // namespace

// Gives steps for all the words or an error, with nothing in between, so a mistake in the last
// command is known before the first one can run. At the top of the loop i stands on a word that
// has to be a command's keyword.
Result<std::vector<Step>> ParseScript(std::span<const std::string> words) {
  std::vector<Step> steps;
  const Syntax* previous = nullptr;
  size_t i = 0;
  while (i < words.size()) {
    const std::string& word = words[i];
    const Syntax* syntax = nullptr;
    for (const Syntax& s : kSyntax)
      if (word == s.keyword) syntax = &s;
    if (!syntax) {
      std::string known;
      for (const Syntax& s : kSyntax) known += (known.empty() ? "" : ", ") + Usage(s);
      if (!word.starts_with("-"))
        return Fail("unknown command '" + Excerpt(Quoted(word)) + "' (commands: " + known + ")");
      // After a command: a misspelt option of it, or one of peisim's own
      // given too late.
      return Fail("'" + Excerpt(word) + "' is not an option" +
                  (previous ? " of " + std::string(previous->keyword) + " (usage: " +
                                  Usage(*previous) + ")"
                            : "") +
                  ", and peisim's own options come before the commands");
    }
    previous = syntax;
    // i is below words.size() here, so the subtraction cannot wrap. When words run out,
    // `available` is also the index of the first missing argument: `set X G` leaves 2 words, and
    // args[2] is ATTRS.
    const size_t n = syntax->args.size(), available = words.size() - i - 1;
    if (available < n)
      return Fail(word + ": missing " + syntax->args[available] + " (usage: " + Usage(*syntax) +
                  ")");
    // Arguments are taken by count, whatever they look like, so a variable may be called list or
    // --size.
    auto args = words.subspan(i + 1, n);
    std::string text = word;
    for (const std::string& a : args) text += " " + Quoted(a);
    i += 1 + n;
    // The command's options, each at most once, until a word that is none.
    std::map<std::string, std::string> options;
    // The first word that is no option of this command ends the loop and is read as the next
    // command. An option's value is taken unseen: `dump --out list` names a file called list.
    while (i < words.size()) {
      const std::pair<const char*, const char*>* option = nullptr;
      for (const auto& o : syntax->options)
        if (words[i] == o.first) option = &o;
      if (!option) break;
      if (options.count(option->first))
        return Fail(word + ": " + option->first + " is given twice (usage: " + Usage(*syntax) +
                    ")");
      if (i + 1 >= words.size())
        return Fail(word + ": " + option->first + " needs " + option->second +
                    " (usage: " + Usage(*syntax) + ")");
      options[option->first] = words[i + 1];
      text += std::string(" ") + option->first + " " + Quoted(words[i + 1]);
      i += 2;
    }
    auto command = ParseCommand(*syntax, args, options);
    if (!command) return Fail(command.error);
    steps.push_back(Step{text, std::move(*command)});
  }
  return steps;
}

// Lets a caller learn before the run that dump bytes will go to standard output, where the report
// must then not go; Dump relies on that.
bool WritesToStandardOutput(std::span<const Step> script) {
  for (const Step& step : script)
    if (auto* dump = std::get_if<DumpCommand>(&step.command);
        dump && IsStandardOutput(dump->out))
      return true;
  return false;
}

Session::Session(Simulator& sim, std::ostream& out, std::ostream& err)
    : sim_(sim), client_(sim), out_(out), err_(err) {
  // The listener holds this, so the session has to stay in place for as long as the simulator can
  // raise debug events. It only appends to debug_, because an event comes in the middle of a guest
  // call, before that call's result line can be printed.
  sim_.SetDebugListener([this](const DebugEvent& e) {
    switch (e.kind) {
      case DebugEvent::Kind::kConsole:
        debug_ += char(e.byte);
        break;
      case DebugEvent::Kind::kReport:
        debug_ += "assert: " + FormatReport(sim_.Asserts()[e.report]) + "\n";
        break;
      case DebugEvent::Kind::kBreakpoint:
        debug_ += e.after_report ? "breakpoint (int3) after the report\n"
                                 : "breakpoint (int3) with no report before it\n";
        break;
    }
  });
}

// ---- Start-up report ----

std::string Session::Named(uint32_t address) const {
  auto name = sim_.SymbolAt(address);
  return name ? AddressText(address) + " " + *name : AddressText(address);
}

// Clears what it prints, so a piece of debug text appears once, at the first flush after the call
// that caused it.
void Session::FlushDebug() {
  out_ << debug_;
  debug_.clear();
}

void Session::PrintFault(const Fault& fault, const std::string& call, const std::string& prefix) {
  auto where = sim_.SymbolNear(fault.pc);
  out_ << prefix << "fault during " << call << ": " << fault.what << "\n"
       << prefix << "  address " << AddressText(fault.address) << ", instruction at "
       << AddressText(fault.pc) << (where ? " (" + *where + ")" : "") << ": " << fault.instruction
       << "\n";
}

// A PPI's member table has no stated length: members are listed while they
// point into the image's code.
void Session::PrintPpi(const InstalledPpi& p) {
  out_ << "  " << FormatGuid(p.guid) << "  flags " << AddressText(p.flags) << "  descriptor "
       << AddressText(p.descriptor) << "  table " << AddressText(p.ppi) << "\n";
  // Computed in 64 bits, as an image may end right at 4 GiB: 0xFFF80000 + 0x80000 is 0x100000000,
  // which in 32 bits would be 0 and leave no member below it.
  const uint64_t image_end = uint64_t(sim_.ImageAddress()) + sim_.ImageSize();
  for (uint32_t i = 0; i < 32; ++i) {
    auto member = sim_.ReadU32(p.ppi + 4 * i);
    if (!member || *member < sim_.ImageAddress() || *member >= image_end) break;
    out_ << "    member " << i << ": " << Named(*member) << "\n";
  }
}

// The header of the variable store the module keeps in a HOB, and the
// StartId of its first record.
void Session::PrintHobStore(uint32_t data) {
  auto bytes = sim_.Read(data, store::kStoreHeaderBytes);
  auto start_id = sim_.ReadU16(data + store::kStoreHeaderBytes);
  if (!bytes || !start_id) {
    out_ << "    store header at " << AddressText(data) << " is not readable\n";
    return;
  }
  const VAR_STORE_HEADER h = *store::ReadStoreHeader(*bytes);
  std::string text;
  // Taken from the raw bytes, so the characters come in memory order: a Signature of 0x53535624 is
  // shown as $VSS. Bytes outside printable ASCII become dots, as guest memory may hold any value
  // there.
  for (size_t i = 0; i < sizeof h.Signature; ++i) {
    char c = char((*bytes)[offsetof(VAR_STORE_HEADER, Signature) + i]);
    text += (c >= 0x20 && c < 0x7F) ? c : '.';
  }
  out_ << Format(
      "    store at %s: Signature \"%s\" (0x%08x) Size 0x%x Format 0x%02x State 0x%02x "
      "Flags 0x%02x Reserved 0x%02x Crc32 0x%08x\n"
      "    first StartId 0x%04x\n",
      AddressText(data).c_str(), text.c_str(), h.Signature, h.Size, h.Format, h.State, h.Flags,
      h.Reserved, h.Crc32, *start_id);
}

void Session::PrintHobs() {
  out_ << "HOBs created:\n";
  for (const HobInfo& h : sim_.Hobs()) {
    // HOBs without a requested length, such as the handoff and end-of-list HOBs, were not made by
    // a CreateHob call.
    if (!h.requested_length) continue;
    out_ << Format("  %s  type 0x%04x  length asked %u, given %u\n", AddressText(h.address).c_str(),
                   h.type, *h.requested_length, h.length);
    // Type and length are checked before Name is read; in another kind of HOB, or a shorter one,
    // those 16 bytes would be something else.
    if (h.type != EFI_HOB_TYPE_GUID_EXTENSION || h.length < sizeof(EFI_HOB_GUID_TYPE)) continue;
    auto name = sim_.ReadGuid(h.address + offsetof(EFI_HOB_GUID_TYPE, Name));
    if (!name) continue;
    out_ << "    name " << FormatGuid(*name) << "\n";
    if (*name == guids::kHobVariableStore) PrintHobStore(h.address + sizeof(EFI_HOB_GUID_TYPE));
  }
}

// What the start-up left: the PPIs installed (the platform's own aside),
// the HOBs or the HOB store, and MM7.
void Session::PrintSummary(Summary summary) {
  out_ << "PPIs installed:\n";
  for (const InstalledPpi& p : sim_.InstalledPpis()) {
    // The platform's PPI is told by the address of its table, not by its GUID, so a PPI that a
    // module installs under the same GUID is still listed.
    if (p.ppi == sim_.FlashAreaPpi()) continue;
    if (summary == Summary::kFull)
      PrintPpi(p);
    else
      out_ << "  " << FormatGuid(p.guid) << "  table " << AddressText(p.ppi) << "\n";
  }
  if (summary == Summary::kFull) {
    PrintHobs();
  } else if (auto hob = sim_.FindGuidHob(guids::kHobVariableStore)) {
    out_ << "HOB store:\n";
    PrintHobStore(*hob + sizeof(EFI_HOB_GUID_TYPE));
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
}

// False means a fault and nothing else: an entry point that returns an error status still gives
// true, with the status in the report. On a fault the summary and debug text are printed first,
// which shows how far the module got.
bool Session::Dispatch(const std::string& image_path, Summary summary) {
  out_ << "image: " << image_path << ", " << sim_.ImageSize() << " bytes, TE header at "
       << AddressText(sim_.ImageAddress()) << ", entry point " << Named(sim_.EntryPoint()) << "\n";
  for (const std::string& note : notes_) out_ << note << "\n";
  CallResult r = sim_.Dispatch();
  out_ << "entry point: " << (r.fault ? std::string("faulted") : StatusText(r.eax)) << ", "
       << CostText(r) << "\n";
  PrintSummary(summary);
  FlushDebug();
  if (r.fault) {
    PrintFault(*r.fault, "dispatch of the entry point " + AddressText(sim_.EntryPoint()));
    return false;
  }
  return true;
}

namespace {

// A volume that holds no files is taken to be the NV data, and boot.Store() is dereferenced on the
// strength of that: a Boot with such a volume must have a store.
std::string VolumeLine(const simulator::Boot& boot, size_t i) {
  const FlashVolume& v = boot.Volumes()[i];
  std::string line = "volume: " + v.source + ", " +
                     Hex(v.bytes.size(), 0, HexCase::kLower) + " bytes at " +
                     AddressText(v.base);
  if (!boot.HoldsFiles(i))
    return line + ", NV data: the variable store area from " + AddressText(boot.Store()->base) +
           ", " + Hex(boot.Store()->length, 0, HexCase::kLower) + " bytes";
  size_t peims = 0;
  for (const Peim& p : boot.Peims()) peims += p.volume == i;
  return line + ", firmware files: " + Count(peims, "PEIM", "PEIMs");
}

}  // namespace

// True means the module ran, no PEIM was refused and none faulted. An error status does not count
// against the boot, nor does another PEIM left pending; Transcript is stricter on both.
bool Session::Boot(const simulator::Boot& boot, const Guid& module, Summary summary) {
  for (size_t i = 0; i < boot.Volumes().size(); ++i) out_ << VolumeLine(boot, i) << "\n";
  for (const std::string& note : notes_) out_ << note << "\n";
  Dispatcher dispatcher(sim_, boot, module);
  std::string module_refused, refused;  // the first refusal of the module, of any PEIM
  while (auto step = dispatcher.Next()) {
    const Peim& peim = boot.Peims()[step->peim];
    out_ << "PEIM " << peim.Label() << ": ";
    if (!step->refusal.empty()) {
      out_ << "refused: " << step->refusal << "\n";
      if (peim.name == module && module_refused.empty()) module_refused = step->refusal;
      if (refused.empty()) refused = "PEIM " + peim.Label() + " was refused: " + step->refusal;
      continue;
    }
    out_ << "TE image at " << AddressText(peim.te_address) << ", entry point " << Named(step->entry)
         << "\n";
    const CallResult& r = step->call;
    out_ << "  " << (r.fault ? std::string("faulted") : "returned " + StatusText(r.eax)) << ", "
         << CostText(r) << "\n";
    FlushDebug();
    if (r.fault) {
      PrintFault(*r.fault, "dispatch of " + peim.Label() + " at " + AddressText(step->entry));
      return false;
    }
  }
  for (size_t i : dispatcher.Pending())
    out_ << "PEIM " << boot.Peims()[i].Label()
         << ": not dispatched: its dependency expression never held\n";
  PrintSummary(summary);
  FlushDebug();
  // Asked before the general refusal check, so that when the module itself did not run the message
  // says why: its own refusal, or else a dependency expression that never held.
  if (!sim_.HasModule()) {
    err_ << "peisim: the module " << FormatGuid(module) << " did not run"
         << (module_refused.empty() ? ": its dependency expression never held"
                                    : ": refused: " + module_refused)
         << "\n";
    return false;
  }
  // A boot that refused a PEIM is not the platform's boot: the commands do
  // not run on it.
  if (!refused.empty()) {
    err_ << "peisim: " << refused << "\n";
    return false;
  }
  return true;
}

// ---- The transcript ----

// The HOB store's data, 16 bytes a line, and the tally of the reports: the
// counts, then each distinct report with its count, in the order they came.
void Session::PrintEndReport() {
  constexpr uint32_t kBytes = KIV_HOB_VARIABLE_STORE_SIZE;
  auto hob = sim_.FindGuidHob(guids::kHobVariableStore);
  // HobLength is read from guest memory and may be any value, so the payload size is worked out
  // without wrapping: with a length of 8, 8 - min(8, 24) gives 0 bytes rather than a huge count,
  // and the store is reported as too short.
  auto length = hob ? sim_.ReadU16(*hob + offsetof(EFI_HOB_GENERIC_HEADER, HobLength)) : std::nullopt;
  if (!hob || !length) {
    out_ << "hob-store: none\n";
  } else if (const uint32_t data = *length - std::min<uint32_t>(*length, sizeof(EFI_HOB_GUID_TYPE));
             data < kBytes) {
    out_ << "hob-store: " << data << " bytes, fewer than " << kBytes << "\n";
  } else if (auto bytes = sim_.Read(*hob + sizeof(EFI_HOB_GUID_TYPE), kBytes)) {
    out_ << "hob-store: " << kBytes << " bytes\n";
    // Each line asks subspan for a full 16 bytes, so kBytes has to be a multiple of 16.
    for (uint32_t at = 0; at < kBytes; at += 16)
      out_ << Format("hob-store %04x: ", at) << HexBytes(std::span(*bytes).subspan(at, 16))
           << "\n";
  } else {
    out_ << "hob-store: none (not readable)\n";
  }

  const auto& reports = sim_.Asserts();
  out_ << "reports: " << reports.size() << " assertions, " << sim_.Breakpoints()
       << " breakpoints\n";
  std::vector<std::pair<AssertReport, size_t>> distinct;
  for (const AssertReport& r : reports) {
    auto it =
        std::find_if(distinct.begin(), distinct.end(), [&](const auto& d) { return d.first == r; });
    if (it == distinct.end())
      distinct.push_back({r, 1});
    else
      ++it->second;
  }
  for (const auto& [report, count] : distinct)
    out_ << "report " << count << " x " << FormatReport(report) << "\n";
}

// A refusal, a status other than success or a PEIM left pending makes the boot fail but does not
// stop it; a fault ends it early, without the end report. Lines about the boot start with "# ",
// while the guest's debug text and the end report are printed without that mark.
bool Session::Transcript(const simulator::Boot& boot, const Guid& module,
                         const BootChoices& choices) {
  out_ << "# peisim: boot mode " << choices.boot_mode << ", flash-area query "
       << (choices.flash_query_fails ? "fails" : "answers") << "\n";
  for (size_t i = 0; i < boot.Volumes().size(); ++i)
    out_ << "# peisim: " << VolumeLine(boot, i) << "\n";
  Dispatcher dispatcher(sim_, boot, module);
  bool succeeded = true;
  while (auto step = dispatcher.Next()) {
    const std::string peim = "# PEIM " + boot.Peims()[step->peim].Label() + ": ";
    if (!step->refusal.empty()) {
      out_ << peim << "refused: " << step->refusal << "\n";
      succeeded = false;
      continue;
    }
    out_ << peim << "TE image at " << AddressText(boot.Peims()[step->peim].te_address)
         << ", entry point " << AddressText(step->entry) << "\n";
    // Flushed before the result line, not after it as in Boot, so a PEIM's debug text stands
    // between its entry and its return.
    FlushDebug();
    const CallResult& r = step->call;
    if (r.fault) {
      PrintFault(*r.fault, "dispatch of " + boot.Peims()[step->peim].Label(), "# ");
      out_ << "# peisim: the boot ends here, after a fault\n# peisim: boot failed\n";
      return false;
    }
    out_ << peim << "returned " << efi::StatusName(r.eax) << "\n";
    succeeded &= r.eax == efi::kSuccess;
  }
  for (size_t i : dispatcher.Pending()) {
    out_ << "# PEIM " << boot.Peims()[i].Label()
         << ": not dispatched: its dependency expression never held\n";
    succeeded = false;
  }
  PrintEndReport();
  out_ << "# peisim: boot " << (succeeded ? "succeeded" : "failed") << "\n";
  return succeeded;
}

// ---- Commands ----

bool Session::Called(const Step& step, VariableService service,
                     const Result<ServiceResult>& r) {
  // There are two ways to fail: the client could not make the call, which goes to err_, or the
  // guest faulted in it, which belongs in the transcript. An error status is neither, and the
  // calling command prints it as an answer.
  if (!r) {
    err_ << "peisim: " << step.text << ": " << r.error << "\n";
    return false;
  }
  if (!r->call.fault) return true;
  FlushDebug();
  PrintFault(*r->call.fault, std::string(ServiceName(service)) + " (" + PpiName(kPpi) + " member " +
                                 std::to_string(*MemberIndex(kPpi, service)) + " at " +
                                 Named(r->member) + ") for '" + step.text + "'");
  return false;
}

void Session::Report(const std::string& prefix, const CallResult& r, const std::string& detail) {
  out_ << prefix << StatusText(r.eax) << ", " << CostText(r) << detail << "\n";
  FlushDebug();
}

namespace {

// 16 bytes a line: offset, hex, and the printable ASCII.
void HexDump(std::ostream& out, std::span<const uint8_t> bytes) {
  for (size_t at = 0; at < bytes.size(); at += 16) {
    const auto line = bytes.subspan(at, std::min<size_t>(16, bytes.size() - at));
    std::string ascii;
    for (uint8_t b : line) ascii += (b >= 0x20 && b < 0x7F) ? char(b) : '.';
    // Pads a short last line by 3 columns per missing byte, so that the ASCII column stays
    // aligned: a line of 5 bytes gets 3 * 11 = 33 spaces.
    out << Format("    %04zx  ", at) << HexBytes(line)
        << std::string(3 * (16 - line.size()), ' ') << "  " << ascii << "\n";
  }
}

// Names come from guest memory: keep control characters off the terminal.
std::string NameText(const std::u16string& name) {
  if (name.empty()) return "(empty name)";
  return store::PrintableText(name);
}

// What a GetNextVariableName answered, after its status.
std::string NextText(const ServiceResult& r) {
  // name_size has two meanings here: the size of the name returned on success, and the size to
  // offer next time when the buffer was too small. Another status has nothing to add.
  if (r.status == efi::kSuccess)
    return ": " + FormatGuid(r.guid) + "  " + NameText(r.name) + " (name size " +
           std::to_string(r.name_size) + ")";
  if (r.status == efi::kBufferTooSmall)
    return ": name size needed " + std::to_string(r.name_size);
  return "";
}

}  // namespace

bool Session::Get(const Step& step, const GetCommand& c) {
  auto r = client_.GetVariable({.name = c.name, .guid = c.guid, .data_size = c.size});
  if (!Called(step, VariableService::kGetVariable, r)) return false;
  Report("  GetVariable: ", r->call);
  if (r->status == efi::kSuccess) {
    out_ << "  attributes " << AddressText(r->attributes) << ", data size " << r->data_size << "\n";
    // data_size is the module's own figure and may differ from what was read back, so the dump is
    // held to the bytes at hand.
    HexDump(out_, std::span(r->data).first(std::min<size_t>(r->data_size, r->data.size())));
  } else if (r->status == efi::kBufferTooSmall) {
    out_ << "  data size needed " << r->data_size << "\n";
  }
  return true;
}

bool Session::Next(const Step& step, const NextCommand& c) {
  auto r = client_.GetNextVariableName({.name = c.name, .guid = c.guid, .name_size = c.size});
  if (!Called(step, VariableService::kGetNextVariableName, r)) return false;
  Report("  GetNextVariableName: ", r->call, NextText(*r));
  return true;
}

bool Session::Set(const Step& step, const std::u16string& name, const Guid& guid,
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
  Guid guid{};
  // A module whose answers run in a circle, say A, B, A, would otherwise keep the loop going to
  // kMaxListed. The GUID is part of the key, since one name may exist under several GUIDs.
  std::set<std::pair<std::u16string, Guid>> seen;
  out_ << "  GetNextVariableName, from an empty name:\n";
  for (uint32_t calls = 0; calls < kMaxListed; ++calls) {
    auto r = client_.GetNextVariableName({.name = name, .guid = guid, .name_size = kNameBuffer});
    if (!Called(step, VariableService::kGetNextVariableName, r)) return false;
    Report("    ", r->call, NextText(*r));
    // Any status but success ends the list normally, whether it means the end of the variables or
    // an error; the line just printed shows which.
    if (r->status != efi::kSuccess) return true;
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

// A missing store is a plain answer to `dump`, but a failure once a file was asked for, as there
// is nothing to write.
bool Session::Dump(const Step& step, const DumpCommand& c) {
  auto hob = sim_.FindGuidHob(guids::kHobVariableStore);
  if (!hob) {
    out_ << "  no HOB variable store\n";
    if (!c.out.empty()) err_ << "peisim: " << step.text << ": no HOB store to write\n";
    return c.out.empty();
  }
  const uint32_t data = *hob + sizeof(EFI_HOB_GUID_TYPE);
  auto bytes = sim_.Read(data, KIV_HOB_VARIABLE_STORE_SIZE);
  if (!bytes) {
    err_ << "peisim: " << step.text << ": the HOB store at " << AddressText(data)
         << " is not readable\n";
    return false;
  }
  out_ << "  HOB store at " << AddressText(data) << ", " << bytes->size() << " bytes:\n";
  out_ << PrefixLines("  ", store::RenderStore(store::ParseStore(*bytes, data)));
  if (c.out.empty()) return true;
  // The report has gone to standard error when the bytes go to standard
  // output; either way it is flushed first, so that the two never mix.
  out_.flush();
  if (auto written = WriteFileAtomically(c.out, *bytes); !written) {
    err_ << "peisim: " << step.text << ": " << written.error << "\n";
    return false;
  }
  out_ << "  wrote " << bytes->size() << " bytes to "
       << (IsStandardOutput(c.out) ? std::string("the standard output") : c.out) << "\n";
  return true;
}

bool Session::Run(const Step& step) {
  out_ << "> " << step.text << "\n";
  // The lambda has no return after its last test, so a new command type needs a branch here.
  // Branches for other types are dropped at compile time, which lets each use the members of its
  // own command.
  return std::visit(
      [&](const auto& c) -> bool {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, GetCommand>) return Get(step, c);
        if constexpr (std::is_same_v<T, NextCommand>) return Next(step, c);
        if constexpr (std::is_same_v<T, SetCommand>)
          return Set(step, c.name, c.guid, c.attributes, c.data);
        if constexpr (std::is_same_v<T, ListCommand>) return List(step);
        if constexpr (std::is_same_v<T, DumpCommand>) return Dump(step, c);
        // A reset request is a SetVariable with a fixed name, GUID and attributes and with empty
        // data, so its report reads like that of a set.
        if constexpr (std::is_same_v<T, ResetRequestCommand>)
          return Set(step, std::u16string(kResetRequestName), guids::kResetRequestVar,
                     kResetRequestAttributes, {});
      },
      step.command);
}

}  // namespace kiv::peisim
