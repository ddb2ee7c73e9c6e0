// The scripted boot behind the peisim command line: the words after the
// options are read as a script of commands, each a keyword, a fixed number
// of arguments and the options it takes, and run in order against the
// dispatched module through its VAR_SERVICE_PPI, the way another PEIM would
// call it:
//
//   get NAME GUID [--size N]     GetVariable with an N-byte buffer (4096 by default)
//   next NAME GUID [--size N]    one GetNextVariableName from NAME and GUID
//   set NAME GUID ATTRS DATA     SetVariable; DATA is 0x0a0b, text:abc, utf16:abc or ""
//   list                         GetNextVariableName from an empty name to EFI_NOT_FOUND
//   dump [--out FILE]            the HOB store's records; FILE ("-": standard output) gets its 1024
//   bytes reset-request                SetVariable of ResetNVRam with no data
//
// The module is dispatched first: alone (Dispatch), or in a boot from
// firmware volumes with every other PEIM they hold (Boot). Every call reports
// the status by name, the instructions it took and the stack it used, then
// what the debug channels saw during it: each assertion the module reported
// and the breakpoint after it, and what other PEIMs printed on the debug
// console. A fault ends the run with the faulting address, the instruction,
// the symbol near it and the command that led there.
//
// A boot can also print its transcript instead (Transcript): the debug
// console, the reports and the breakpoints as a platform's console shows
// them, then the end report (the HOB store's bytes and the tally of
// reports); the platform's own narration is on lines that begin with '#'.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "boot.h"
#include "simulator.h"
#include "service_client.h"

namespace kiv::peisim {

// The simulator's parts a session drives and prints.
using simulator::AddressText;
using simulator::CallResult;
using simulator::Fault;
using simulator::InstalledPpi;
using simulator::ServiceClient;
using simulator::ServiceResult;
using simulator::Simulator;
using simulator::VariablePpi;
using simulator::VariableService;

inline constexpr uint32_t kDefaultBuffer = 4096;  // above any record the module walks
inline constexpr uint32_t kMaxBuffer = 0x100000;  // what --size may ask for

struct GetCommand {
  std::u16string name;
  Guid guid{};
  uint32_t size = kDefaultBuffer;
};
struct NextCommand {
  std::u16string name;
  Guid guid{};
  uint32_t size = kDefaultBuffer;
};
struct SetCommand {
  std::u16string name;
  Guid guid{};
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
};
struct ListCommand {};
struct DumpCommand {
  std::string out;  // empty: print only; "-": standard output
};
struct ResetRequestCommand {};

using Command = std::variant<GetCommand, NextCommand, SetCommand, ListCommand, DumpCommand,
                             ResetRequestCommand>;

struct Step {
  std::string text;  // the words as given, for reports
  Command command;
};

// The script, or a one-line error naming the command and what is wrong.
Result<std::vector<Step>> ParseScript(std::span<const std::string> words);
// Whether a step of the script writes its bytes to standard output.
bool WritesToStandardOutput(std::span<const Step> script);

// What the start-up printed: the whole report, or the short one that
// precedes a script.
enum class Summary { kFull, kShort };

// The run-time choices of a boot, for the transcript's narration.
struct BootChoices {
  uint32_t boot_mode = 0;
  bool flash_query_fails = false;
};

class Session {
 public:
  // Reports go to `out`, faults of a command's own (a file it cannot write)
  // to `err`.
  Session(Simulator& sim, std::ostream& out, std::ostream& err);

  // Lines about the platform (where the flash area lies) printed before the
  // dispatch.
  void AddPlatformNote(std::string note) { notes_.push_back(std::move(note)); }
  // Dispatches the module's entry point (the image at image_path) and prints
  // the start-up report; false after a fault.
  bool Dispatch(const std::string& image_path, Summary summary);
  // Dispatches every PEIM of the boot's volumes and prints each dispatch and
  // the start-up report; false after a fault, when the module (the PEIM
  // named `module`) did not run, or when any PEIM was refused.
  bool Boot(const simulator::Boot& boot, const Guid& module, Summary summary);
  // The boot as its transcript, with the end report; true when every PEIM
  // was dispatched and returned EFI_SUCCESS.
  bool Transcript(const simulator::Boot& boot, const Guid& module, const BootChoices& choices);
  // Runs one step and prints its report; false when it could not run or the
  // module faulted, with the reason printed.
  bool Run(const Step& step);

 private:
  bool Get(const Step& step, const GetCommand& c);
  bool Next(const Step& step, const NextCommand& c);
  bool Set(const Step& step, const std::u16string& name, const Guid& guid, uint32_t attributes,
           const std::vector<uint8_t>& data);
  bool List(const Step& step);
  bool Dump(const Step& step, const DumpCommand& c);

  // The PPI the commands call through.
  static constexpr VariablePpi kPpi = VariablePpi::kVarService;
  // Whether the call ran to its return; if not, prints why it could not be
  // made, or what the debug channels saw and the fault.
  bool Called(const Step& step, VariableService service, const Result<ServiceResult>& r);
  // The call's status and cost on one line, then what the debug channels saw.
  void Report(const std::string& prefix, const CallResult& r, const std::string& detail = "");
  // Prints what the debug channels saw since the last time.
  void FlushDebug();
  void PrintFault(const Fault& fault, const std::string& call, const std::string& prefix = "");
  void PrintPpi(const InstalledPpi& p);
  void PrintHobStore(uint32_t data);
  void PrintHobs();
  void PrintSummary(Summary summary);
  void PrintEndReport();
  std::string Named(uint32_t address) const;

  Simulator& sim_;
  ServiceClient client_;
  std::ostream& out_;
  std::ostream& err_;
  std::vector<std::string> notes_;
  std::string debug_;  // what the debug channels saw, not yet printed
};

}  // namespace kiv::peisim
