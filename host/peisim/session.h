// The scripted boot behind the peisim command line: the words after the
// options are read as a script of commands, each a keyword and a fixed
// number of arguments, and run in order against the dispatched module
// through its VAR_SERVICE_PPI, the way another PEIM would call it:
//
//   get NAME GUID                GetVariable into a 4096-byte buffer
//   set NAME GUID ATTRS DATA     SetVariable; DATA is 0x0a0b, text:abc, utf16:abc or ""
//   list                         GetNextVariableName from an empty name to EFI_NOT_FOUND
//   dump [--out FILE]            the HOB store's records; FILE gets its 1024 bytes
//   reset-request                SetVariable of ResetNVRam with no data
//
// Every call reports the status by name, the instructions it took and the
// stack it used, then any assertion the module reported; a fault ends the
// run with the faulting address, the instruction, the symbol near it and
// the command that led there.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "peisim.h"
#include "service_client.h"

namespace peisim::cli {

struct GetCommand {
  std::u16string name;
  kiv::Guid guid{};
};
struct SetCommand {
  std::u16string name;
  kiv::Guid guid{};
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
};
struct ListCommand {};
struct DumpCommand {
  std::string out;  // empty: print only
};
struct ResetRequestCommand {};

using Command = std::variant<GetCommand, SetCommand, ListCommand, DumpCommand, ResetRequestCommand>;

struct Step {
  std::string text;  // the words as given, for reports
  Command command;
};

// The script, or a one-line error naming the command and what is wrong.
kiv::Result<std::vector<Step>> ParseScript(std::span<const std::string> words);

// What the start-up printed: the whole report, or the short one that
// precedes a script.
enum class Summary { kFull, kShort };

class Session {
 public:
  Session(Simulator& sim, std::string image_path, std::ostream& out)
      : sim_(sim), client_(sim), image_path_(std::move(image_path)), out_(out) {}

  // A line about the platform (where the flash area lies) printed after the
  // image's line.
  void SetPlatformNote(std::string note) { note_ = std::move(note); }
  // Dispatches the entry point and prints the start-up report; false after
  // a fault.
  bool Dispatch(Summary summary);
  // Runs one step and prints its report; false when it could not run or the
  // module faulted, with the reason printed.
  bool Run(const Step& step);

 private:
  bool Get(const Step& step, const GetCommand& c);
  bool Set(const Step& step, const std::u16string& name, const kiv::Guid& guid,
           uint32_t attributes, const std::vector<uint8_t>& data);
  bool List(const Step& step);
  bool Dump(const Step& step, const DumpCommand& c);

  // The PPI the commands call through.
  static constexpr VariablePpi kPpi = VariablePpi::kVarService;
  // Whether the call ran to its return; if not, prints why it could not be
  // made, or its assertions and fault.
  bool Called(const Step& step, VariableService service, const kiv::Result<ServiceResult>& r);
  // The call's status and cost on one line, then its assertion reports.
  void Report(const std::string& prefix, const CallResult& r, const std::string& detail = "");
  void PrintNewAsserts();
  void PrintFault(const Fault& fault, const std::string& call);
  void PrintPpi(const InstalledPpi& p);
  void PrintHobStore(uint32_t data);
  void PrintHobs();
  std::string Named(uint32_t address) const;

  Simulator& sim_;
  ServiceClient client_;
  std::string image_path_;
  std::ostream& out_;
  std::string note_;
  size_t asserts_seen_ = 0;
};

}  // namespace peisim::cli
