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
  CallOutcome Get(const peisim::GetVariableArgs& args,
                  peisim::VariablePpi ppi = peisim::VariablePpi::kVarService);
  CallOutcome Next(const peisim::GetNextArgs& args,
                   peisim::VariablePpi ppi = peisim::VariablePpi::kVarService);
  CallOutcome Set(const peisim::SetVariableArgs& args);

  // Between calls, the same change on both sides. Another module writes
  // over the HOB store: `edit` changes its 1024 bytes, then the Crc32 is
  // treated as asked. Answers what was done to the Crc32, or nothing when
  // there is no store to write.
  std::optional<Crc> WriteHobStore(const std::function<void(std::vector<uint8_t>&)>& edit, Crc crc);
  void SetBootMode(uint32_t boot_mode);

  Learned& learned() { return learned_; }
  const Platform& platform() const { return platform_; }
  uint32_t boot_mode() const { return boot_mode_; }
  uint32_t start_up_stack() const { return start_up_stack_; }
  // Both sides, for tests that make one part from the other. Valid after a
  // Start() that neither failed nor stopped.
  peisim::Simulator& sim() { return *sim_; }
  varmodel::Model& model() { return *model_; }

 private:
  using ClientCall =
      std::function<kiv::Result<peisim::ServiceResult>(peisim::ServiceClient& client)>;
  // Calls through the client under the call's policy, then asks every
  // oracle; the failure, if any.
  std::optional<std::string> Invoke(const ClientCall& call, peisim::ServiceResult& result);
  template <typename M, typename Outputs, typename Learn>
  CallOutcome Compare(std::string call, const kiv::Result<M>& model, const ClientCall& image,
                      Outputs outputs, Learn learn);
  peisim::AccessPolicy CallPolicy() const;
  // The client's buffer source: the k-th buffer of every call lies at the
  // end of the k-th of a few slots that later calls reuse, so that a long
  // sequence maps no new memory; the policy guards the slot's bytes before
  // the buffer.
  uint32_t SlotBuffer(uint32_t size, uint8_t fill);

  Platform platform_;
  Hooks hooks_;
  std::unique_ptr<peisim::Simulator> sim_;
  std::optional<varmodel::Model> model_;
  std::optional<peisim::ServiceClient> client_;
  std::vector<peisim::Range> flash_reads_;  // readable flash stores and the area entries
  struct Slot {
    uint32_t end = 0;  // the unmapped page after it
    uint32_t size = 0;
  };
  std::vector<Slot> slots_;
  size_t next_slot_ = 0;  // of the call being laid out
  Learned learned_;
  uint32_t boot_mode_ = 0;
  uint32_t start_up_stack_ = 0;
};

// The image every run loads, and its symbol map (names in messages only);
// set once before any run (defaults: the files of the build this library
// belongs to).
void SetImagePaths(std::string te_path, std::string map_path);

// A fresh platform with that image loaded and its symbols read, not yet
// dispatched; null, with the reason in `error`, if the image cannot be read.
std::unique_ptr<peisim::Simulator> LoadImage(std::string* error);

}  // namespace kiv::agreement
