#include "check.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "materialize.h"
#include "scenario.h"

namespace kiv::fuzz {
namespace {

using agreement::CallOutcome;
using agreement::Run;
using simulator::VariablePpi;

// What one step did: its text, the calls it made (none for a change
// between calls, one for a call, those of a whole enumeration) and how it
// ended.
struct StepDone {
  std::string text;
  std::vector<CallOutcome> calls;
  agreement::Verdict verdict;
  std::string answer;  // for an enumeration: its answers
};

// The steps of one input, made on a started run.
class Steps {
 public:
  explicit Steps(Run& run) : run_(run) {}

  StepDone Do(const Step& step);

 private:
  CallOutcome DoGet(const GetStep& g);
  CallOutcome DoNext(const NextStep& n);
  CallOutcome DoSet(const SetStep& s);
  void DoCorrupt(const CorruptStep& c);
  uint32_t Resolve(const SizeChoice& s, const std::u16string& name, const Guid& guid) const;

  Run& run_;
  // Shared by all the enumeration steps of one input, so it has to live as long as the step loop;
  // a fresh Steps per step would reset the limit.
  uint64_t enumeration_instructions_left_ = kEnumerationInstructions;
};

// Turns a size choice into a number using what the run has learned so far. For a variable known to
// hold 4 bytes, kind 1 gives 4 and kind 2 gives 3, one byte short. An unknown variable counts as
// 0, and kind 2 then stays at 0 instead of wrapping.
uint32_t Steps::Resolve(const SizeChoice& s, const std::u16string& name, const Guid& guid) const {
  const agreement::Learned& learned = run_.learned();
  auto known = learned.sizes.find({name, guid});
  const uint32_t k = known != learned.sizes.end() ? known->second : 0;
  switch (s.kind) {
    case 1:
      return k;
    case 2:
      return k ? k - 1 : 0;
    case 3:
      return learned.needed.value_or(0);
    default:
      return s.value;
  }
}

CallOutcome Steps::DoGet(const GetStep& g) {
  auto has = [&](uint8_t bit) { return (g.flags & bit) != 0; };
  const std::u16string name = NameOf(g.name);
  const Guid guid = GuidOf(g.guid);
  // The claim is passed on uncapped while the buffer behind it is capped at kMaxBuffer before the
  // extra bytes are added, so a huge claim costs no huge allocation.
  const uint32_t claimed = Resolve(g.size, name, guid);
  return run_.Get({.name = name,
                   .guid = guid,
                   .data_size = claimed,
                   .data_buffer = std::min(claimed, kMaxBuffer) + g.extra,
                   .null_name = has(GetStep::kNameNull),
                   .null_guid = has(GetStep::kGuidNull),
                   .null_attributes = has(GetStep::kAttributesNull),
                   .null_data_size = has(GetStep::kSizeNull),
                   .null_data = has(GetStep::kDataNull)},
                  has(GetStep::kReadOnly) ? VariablePpi::kReadOnly : VariablePpi::kVarService);
}

CallOutcome Steps::DoNext(const NextStep& s) {
  auto has = [&](uint8_t bit) { return (s.flags & bit) != 0; };
  std::u16string in_name;
  Guid in_guid = GuidOf(s.guid);
  const auto& cursor = run_.learned().cursor;
  // With no cursor learned yet, start 1 falls through to the empty name, which begins an
  // enumeration.
  if (s.start == 1 && cursor) {
    in_name = cursor->first, in_guid = cursor->second;
  } else if (s.start == 2) {
    in_name = NameOf(s.name);
  }
  // Kinds 1 and 2 mean a variable's data size in Resolve, which says nothing about a name buffer,
  // so they get fixed sizes here. 63 is odd and cannot be a whole number of UTF-16 units.
  const uint32_t claimed = s.size.kind == 1 || s.size.kind == 2
                               ? (s.size.kind == 1 ? 64 : 63)  // a usual name buffer
                               : Resolve(s.size, in_name, in_guid);
  // The input name must fit with its terminator whatever size is claimed. "Lang" takes 10 bytes,
  // so a claim of 4 with no extra still gets a buffer of 10, while name_size stays 4.
  const size_t in_bytes = 2 * (in_name.size() + 1);
  const size_t room = std::max<size_t>(std::min(claimed, kMaxBuffer), in_bytes) + s.extra;
  return run_.Next({.name = in_name,
                    .guid = in_guid,
                    .name_size = claimed,
                    .name_buffer = uint32_t(room),
                    .fill = s.fill,
                    .null_name_size = has(NextStep::kSizeNull),
                    .null_name = has(NextStep::kNameNull),
                    .null_guid = has(NextStep::kGuidNull)},
                   has(NextStep::kReadOnly) ? VariablePpi::kReadOnly : VariablePpi::kVarService);
}

CallOutcome Steps::DoSet(const SetStep& s) {
  auto has = [&](uint8_t bit) { return (s.flags & bit) != 0; };
  const uint32_t size = s.size_mode == 1 ? 256 + s.data_value : s.data_value;
  Bytes data;
  if (!has(SetStep::kDataNull)) {
    data.resize(std::min(size, kMaxBuffer));
    // The bytes step by 7 modulo 256, so a fill of 250 gives 250, 1, 8. As 7 is odd, the pattern
    // repeats only after 256 bytes, and data shifted by less than that shows.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(s.data_fill + 7 * i);
  }
  // The data vector is empty both for a null pointer and for a size of zero; empty_data tells the
  // two apart. data_size keeps the full claim even where the bytes were capped or left out.
  return run_.Set({.name = NameOf(s.name),
                   .guid = GuidOf(s.guid),
                   .attributes = SetAttributes(s.attributes),
                   .data = std::move(data),
                   .data_size = size,
                   .null_name = has(SetStep::kNameNull),
                   .null_guid = has(SetStep::kGuidNull),
                   .empty_data = !has(SetStep::kDataNull)});
}

void Steps::DoCorrupt(const CorruptStep& c) {
  const agreement::Crc crc = c.crc == 1   ? agreement::Crc::kRecomputed
                             : c.crc == 2 ? agreement::Crc::kZeroed
                                          : agreement::Crc::kLeft;
  run_.WriteHobStore(
      [&](Bytes& bytes) {
        if (c.mode == 0) {
          for (auto [offset, value] : c.edits) bytes[offset % KIV_HOB_VARIABLE_STORE_SIZE] = value;
        } else if (c.mode == 1) {
          bytes = BuildStoreBytes(c.store, &run_.learned().sizes);
        } else {
          store::PutLe32(bytes, offsetof(VAR_STORE_HEADER, Size), c.size);
        }
      },
      crc);
}

StepDone Steps::Do(const Step& step) {
  StepDone done;
  // The text and verdict must be taken before the outcome is moved into the list.
  auto one = [&](CallOutcome o) {
    done.text = o.call;
    done.verdict = {o.failure, o.stopped};
    done.calls.push_back(std::move(o));
  };
  if (auto* g = std::get_if<GetStep>(&step)) {
    one(DoGet(*g));
  } else if (auto* n = std::get_if<NextStep>(&step)) {
    one(DoNext(*n));
  } else if (auto* s = std::get_if<SetStep>(&step)) {
    one(DoSet(*s));
  } else if (auto* e = std::get_if<EnumerateStep>(&step)) {
    const bool read_only = e->flags & EnumerateStep::kReadOnly;
    agreement::EnumerationOutcome o =
        run_.Enumerate(read_only ? VariablePpi::kReadOnly : VariablePpi::kVarService,
                       std::max<uint64_t>(enumeration_instructions_left_, 1));
    // The subtraction is capped because an enumeration can overrun what was left: with 1,000,000
    // left and 1,200,000 run, the unsigned counter ends at 0 instead of wrapping. The next
    // enumeration then gets the minimum limit of 1.
    enumeration_instructions_left_ -= std::min(enumeration_instructions_left_, o.instructions);
    done.text = std::string("an enumeration, each answer fed back") +
                (read_only ? " (read-only PPI)" : "") + ", bound " + std::to_string(o.records) +
                " records";
    done.verdict = o;
    done.calls = std::move(o.calls);
    done.answer = o.answers;
  } else if (auto* c = std::get_if<CorruptStep>(&step)) {
    DoCorrupt(*c);
    done.text = Describe(*c);
  } else if (auto* b = std::get_if<BootModeStep>(&step)) {
    run_.SetBootMode(BootMode(b->mode));
    done.text = Describe(*b);
  }
  return done;
}

}  // namespace

RunReport RunOneInput(std::span<const uint8_t> input, const CheckHooks& hooks) {
  RunReport report;
  const Scenario scenario = Decode(input);
  Platform platform = Materialize(scenario);
  // Printed here because the platform is moved into the run on the next line.
  if (hooks.verbose) std::printf("platform: %s\n", agreement::Describe(platform).c_str());
  Run run(std::move(platform), {hooks.on_block, hooks.after_call});
  const agreement::Verdict started = run.Start();
  report.failure = started.failure;
  report.stopped = started.stopped;
  if (!report.stopped.empty() && hooks.verbose)
    std::printf("  stopped: %s\n", report.stopped.c_str());
  if (report.failure || !report.stopped.empty()) return report;
  // Seeds the maximum with the entry point's stack, so the calls below can only raise it.
  report.deepest_stack = run.start_up_stack();

  Steps steps(run);
  for (size_t i = 0; i < scenario.steps.size(); ++i) {
    const StepDone done = steps.Do(scenario.steps[i]);
    const agreement::Verdict& v = done.verdict;
    const bool whole = std::holds_alternative<EnumerateStep>(scenario.steps[i]);
    if (hooks.verbose) {
      std::printf("  step %zu: %s\n", i, done.text.c_str());
      for (size_t k = 0; k < done.calls.size(); ++k) {
        const CallOutcome& o = done.calls[k];
        if (whole) std::printf("    call %zu: %s\n", k + 1, o.call.c_str());
        if (!o.answer.empty()) std::printf("    %s-> %s\n", whole ? "  " : "", o.answer.c_str());
      }
      if (!done.answer.empty()) std::printf("    answers: %s\n", done.answer.c_str());
      if (v.failure) std::printf("    FAILS: %s\n", v.failure->c_str());
    }
    // Costs are added before the verdict is looked at, so the calls of a failing or stopped step
    // are counted too.
    for (const CallOutcome& o : done.calls) {
      if (o.called) ++report.calls;
      report.most_instructions = std::max(report.most_instructions, o.instructions);
      report.instructions += o.instructions;
      report.deepest_stack = std::max(report.deepest_stack, o.stack_bytes);
    }
    if (v.failure) {
      // The verdict's own message comes last, after a colon and a space; the broken-run tests
      // search for that separator followed by the oracle's name.
      report.failure = "step " + std::to_string(i) + ", " + done.text + ": " + *v.failure;
      return report;
    }
    if (!v.stopped.empty()) {
      report.stopped = "step " + std::to_string(i) + ": " + v.stopped;
      if (hooks.verbose) std::printf("  stopped: %s\n", report.stopped.c_str());
      return report;
    }
  }
  return report;
}

// An input that stopped early also returns nothing here, just like one that passed; callers that
// need the difference must use RunOneInput and read stopped.
std::optional<std::string> CheckOneInput(std::span<const uint8_t> input) {
  return RunOneInput(input).failure;
}

}  // namespace kiv::fuzz
