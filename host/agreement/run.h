// One run of the image judged against the reference model: the platform set
// up in the simulator and in the model, start-up, then service calls and
// changes made between them. Each call is made to the image through the
// service client and to the model with the same arguments, and judged by
// every oracle (oracles.h) and by the comparison of statuses, outputs and
// HOB store bytes.
//
//   agreement::Run run(platform);
//   if (auto v = run.Start(); v.failure || !v.stopped.empty()) ...;
//   CallOutcome o = run.Get({.name = u"Lang", .guid = guid, .data_size = 16});
//
// A call the model says the module could not make without touching memory
// its caller did not give it (a buffer smaller than the size claimed) is not
// made: it comes back stopped, without a verdict, since such a fault would
// be the caller's. So does start-up on a platform the model refuses (an
// answered flash area that is not mapped).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "oracles.h"
#include "platform.h"
#include "service_client.h"
#include "varmodel.h"

namespace kiv::agreement {

class Run;

struct Hooks {
  // Each block of image code the CPU enters: start address and length.
  std::function<void(uint32_t address, uint32_t size)> on_block;
  // After each service call returns, before it is judged; tests use it to
  // break what the call left, on either side, and see the oracles answer.
  std::function<void(Run& run)> after_call;
};

// How start-up or a call ended: with the first failed oracle's message, or
// stopped without a verdict (why), or neither.
struct Verdict {
  std::optional<std::string> failure;
  std::string stopped;
};

struct CallOutcome : Verdict {
  bool called = false;  // the image ran the call
  std::string call;     // the call as made, for messages
  std::string answer;   // its status, instructions and reports, when judged
  uint64_t instructions = 0;
  uint32_t stack_bytes = 0;
};

// An enumeration made by the harness (Run::Enumerate): each of its calls,
// the last one the call that ended it or failed, and the bound it was held
// to.
struct EnumerationOutcome : Verdict {
  std::vector<CallOutcome> calls;
  size_t records = 0;   // in the stores it may walk: at most this many answers
  std::string answers;  // "\"A\" A, \"B\" C, then EFI_NOT_FOUND"
  uint64_t instructions = 0;  // its calls' together
  // The calls reached the front end's instruction limit before the walk
  // ended: its answers were judged, but not whether it ends.
  bool cut_short = false;
};

// What the answers so far tell a caller: sizes of variables, the last name
// enumerated and the size the last too-small answer asked for.
struct Learned {
  KnownSizes sizes;
  std::optional<std::pair<std::u16string, Guid>> cursor;
  std::optional<uint32_t> needed;
};

// What another module does to the HOB store's Crc32 after writing over it.
enum class Crc {
  kLeft,        // as the edit left it
  kRecomputed,  // over the bytes the header's Size names, wherever they lie in the HOB list
  kZeroed,
};

class Run {
 public:
  explicit Run(Platform platform, Hooks hooks = {});
  ~Run();

  // Loads the image and builds the model, sets the platform up on both
  // sides and dispatches the module under a policy that lets it write only
  // the HOB store it creates; judges what start-up did.
  Verdict Start();

  // The services, with the client's argument layout; the model is given
  // the same arguments.
  CallOutcome Get(const simulator::GetVariableArgs& args,
                  simulator::VariablePpi ppi = simulator::VariablePpi::kVarService);
  CallOutcome Next(const simulator::GetNextArgs& args,
                   simulator::VariablePpi ppi = simulator::VariablePpi::kVarService);
  CallOutcome Set(const simulator::SetVariableArgs& args);

  // The enumeration oracle. GetNextVariableName from an empty name, each
  // answer fed back with its GUID in a buffer that holds any stored name,
  // until an answer other than EFI_SUCCESS. It fails, with a message that
  // starts "enumeration:", when an answer is the empty name (fed back, it
  // starts the walk again) or a name and GUID answered before (fed back, it
  // goes round for ever), or when call N + 1 still answers EFI_SUCCESS, N
  // being the records of the HOB store and of every flash store the module
  // may read.
  //
  // Each of its calls is a call of the run like any other, made on both
  // sides and judged by every oracle and the model: the calls change what
  // later calls see (the index cache they create, the HOB records whose data
  // they mark bad, discovery's reports), and the model must make the same
  // changes for its later answers to mean anything. Of the oracles, the call
  // oracles come first, then this one, then the model's comparison: a walk
  // that repeats is the image's fault whatever the model answers. What the
  // answers teach a caller (learned()) is left as it was before, so that a
  // front end's own steps mean the same with or without an enumeration
  // between them.
  //
  // A front end that must keep each input short gives `instruction_limit`
  // (0: none): once its calls have run that many instructions, the
  // enumeration stops after the call that reached it, cut short. Each call
  // stays under the budget oracle, and the walk ends by call N + 1, so
  // without a limit an enumeration is bounded too, but on a store of a
  // hundred or more records and no index cache to be had it runs for
  // seconds.
  EnumerationOutcome Enumerate(simulator::VariablePpi ppi = simulator::VariablePpi::kVarService,
                               uint64_t instruction_limit = 0);
  // The calls the enumeration under way has made, the one that has just
  // returned among them; 0 outside one. For tests that break a run in the
  // middle of one.
  size_t enumeration_calls() const { return enumeration_calls_; }

  // Between calls, the same change on both sides. Another module writes
  // over the HOB store: `edit` changes its 1024 bytes, then the Crc32 is
  // treated as asked. Answers what was done to the Crc32, or nothing when
  // there is no store to write or its memory refuses the bytes.
  std::optional<Crc> WriteHobStore(const std::function<void(std::vector<uint8_t>&)>& edit, Crc crc);
  void SetBootMode(uint32_t boot_mode);

  Learned& learned() { return learned_; }
  const Platform& platform() const { return platform_; }
  uint32_t boot_mode() const { return boot_mode_; }
  uint32_t start_up_stack() const { return start_up_stack_; }
  // Both sides, for tests that make one part from the other. Valid after a
  // Start() that neither failed nor stopped.
  simulator::Simulator& sim() { return *sim_; }
  model::Model& model() { return *model_; }

 private:
  using ClientCall =
      std::function<kiv::Result<simulator::ServiceResult>(simulator::ServiceClient& client)>;
  // A judgement of the image's answer alone, asked after the call oracles
  // and before the model's comparison.
  using ImageCheck = std::function<std::optional<std::string>(const simulator::ServiceResult&)>;
  // Calls through the client under the call's policy, then asks every
  // oracle; the failure, if any.
  std::optional<std::string> Invoke(const ClientCall& call, simulator::ServiceResult& result);
  template <typename M, typename Outputs, typename Learn>
  CallOutcome Compare(std::string call, const kiv::Result<M>& model, const ClientCall& image,
                      Outputs outputs, Learn learn, const ImageCheck& check = {});
  CallOutcome NextChecked(const simulator::GetNextArgs& args, simulator::VariablePpi ppi,
                          const ImageCheck& check);
  // The records the walks of the HOB store and of the flash stores the
  // module may read meet, dead ones too.
  size_t RecordsInStores() const;
  simulator::AccessPolicy CallPolicy() const;
  // The client's buffer source: the k-th buffer of every call lies at the
  // end of the k-th of a few slots that later calls reuse, so that a long
  // sequence maps no new memory; the policy guards the slot's bytes before
  // the buffer.
  uint32_t SlotBuffer(uint32_t size, uint8_t fill);

  Platform platform_;
  Hooks hooks_;
  std::unique_ptr<simulator::Simulator> sim_;
  std::optional<model::Model> model_;
  std::optional<simulator::ServiceClient> client_;
  std::vector<simulator::Range> flash_reads_;  // readable flash stores and the area entries
  struct Slot {
    uint32_t end = 0;  // the unmapped page after it
    uint32_t size = 0;
  };
  std::vector<Slot> slots_;
  size_t next_slot_ = 0;  // of the call being laid out
  Learned learned_;
  uint32_t boot_mode_ = 0;
  uint32_t start_up_stack_ = 0;
  size_t enumeration_calls_ = 0;
};

// The image every run loads, and its symbol map (names in messages only);
// set once before any run (defaults: the files of the build this library
// belongs to).
void SetImagePaths(std::string te_path, std::string map_path);

// A fresh platform with that image loaded and its symbols read, not yet
// dispatched; null, with the reason in `error`, if the image cannot be read.
std::unique_ptr<simulator::Simulator> LoadImage(std::string* error);

}  // namespace kiv::agreement
