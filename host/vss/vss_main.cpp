// vss: builds, shows and checks variable store images.
//
//   vss create DESCRIPTION.json -o STORE.bin [--size N]
//   vss list STORE.bin
//   vss verify STORE.bin
//   vss dump [--json] STORE.bin [-o DESCRIPTION.json]
//
// Every fault is one line on stderr naming the input and what is wrong with
// it, and exit status 1; a command that fails writes nothing, and none
// writes over a file it reads. "-" as a file to write is standard output.
// vss reads only regular files: store images of at most kMaxStoreImageBytes,
// descriptions of at most kMaxDescriptionBytes.
#include <CLI/CLI.hpp>
#include <iostream>
#include <string>

#include "description.h"
#include "file_io.h"
#include "json_fields.h"
#include "readable.h"
#include "text.h"
#include "version.h"
#include "volume.h"

namespace kiv::vss {
namespace {

namespace fs = std::filesystem;
using store::ParsedStore;
using store::ParseStore;

// Gives back the exit status as well as printing, so a command can end with "return Error(...)".
// An empty input drops the "name: " prefix; it suits messages that already carry the path, as
// those made in ReadStore do, or that concern no file, such as a command line fault.
int Error(const std::string& input, const std::string& message) {
  std::cerr << "vss: " << (input.empty() ? "" : input + ": ") << message << "\n";
  return 1;
}

// Goes to stderr and leaves the exit status alone, so a warning cannot mix with an image or
// description being written to standard output.
void Warn(const std::string& input, const std::string& message) {
  std::cerr << "vss: " << input << ": warning: " << message << "\n";
}

// Borrows the vector's memory without copying, so the bytes must outlive the view and must not be
// resized while it is in use.
std::string_view AsChars(const std::vector<uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The description's own area_size gives way to --size, the flash area's size.
int Create(const std::string& json_path, const std::string& out_path,
           const std::string& size_text) {
  // Handed to ReadFile here and, through the context, to ReadDescription, so that CheckOutput can
  // later weigh the output path against the files this run read.
  InputFiles inputs;
  auto text = ReadFile(json_path, kMaxDescriptionBytes, inputs);
  if (!text) return Error("", text.error);
  auto json = json::Parse(AsChars(*text.value));
  if (!json) return Error(json_path, json.error);
  ReadContext context;
  // An empty string stands for "--size not given". The value has to be in the context before
  // ReadDescription runs: "--size 65536" sets area_size to 65536. Its bound is the limit ReadStore
  // puts on images, so the size asked for cannot exceed what the other commands will read.
  if (!size_text.empty()) {
    auto size = ParseNumber(size_text, kMaxStoreImageBytes);
    if (!size) return Error("--size", size.error);
    context.area_size = *size;
  }
  // For "boards/a.json" the folder becomes "boards". For a bare "a.json" parent_path is empty, and
  // the context keeps its default folder.
  const fs::path folder = fs::path(json_path).parent_path();
  if (!folder.empty()) context.folder = folder;
  context.inputs = &inputs;
  std::vector<std::string> warnings;
  // The context holds plain pointers to the local inputs and warnings, so both must stay alive
  // until ReadDescription returns. Warnings are gathered rather than printed at once, so that a
  // later failure leaves just its own error line on stderr.
  context.warnings = &warnings;
  auto description = ReadDescription(*json.value, context);
  if (!description) return Error(json_path, description.error);
  const store::StoreDesc& desc = *description;
  auto bytes = BuildDescribed(desc);
  if (!bytes) return Error(json_path, bytes.error);
  // Comes after ReadDescription, when inputs can also hold the data files the description names,
  // and before the write, which would otherwise replace one of them.
  if (Done apart = inputs.CheckOutput(out_path); !apart) return Error(out_path, apart.error);
  if (auto written = WriteFileAtomically(out_path, *bytes.value); !written)
    return Error(out_path, written.error);
  // Reached once the image is written. The summary after the warnings moves to stderr when the
  // image itself went to standard output, since text there would corrupt the bytes.
  for (const std::string& w : warnings) Warn(json_path, w);
  (IsStandardOutput(out_path) ? std::cerr : std::cout)
      << "wrote " << out_path << ": " << bytes.value->size() << " bytes, "
      << Count(desc.records.size(), "record", "records") << ", store Size " << desc.data_size
      << "\n";
  return 0;
}

// A store image, at least its header long; a firmware volume is pointed to
// the store it holds.
Result<std::vector<uint8_t>> ReadStore(const std::string& path, InputFiles& inputs) {
  auto bytes = ReadFile(path, kMaxStoreImageBytes, inputs);
  if (!bytes) return bytes;
  // Tested before the length, so that a volume gets a message saying where its store lies. The
  // signature alone decides the refusal: when the header behind it cannot be read, volume is empty
  // and the message leaves out both the file system name and the offset.
  if (firmware::HasVolumeSignature(*bytes)) {
    auto volume = firmware::ReadVolumeHeader(*bytes);
    const std::string kind = volume ? firmware::FileSystemName(volume->file_system) + " " : "";
    return Fail(path + ": a firmware volume (" + kind + "\"_FVH\"), not a store image" +
                (volume && volume->HoldsNvData()
                     ? ": its store begins after the volume's header, at offset " +
                           Hex(volume->body_offset) + " (mkte info shows it)"
                     : ""));
  }
  // Callers hand the result straight to ParseStore and may count on a whole header: 15 bytes or an
  // empty file fail here, 16 bytes pass.
  if (bytes->size() < store::kStoreHeaderBytes)
    return Fail(path + ": " + std::to_string(bytes->size()) +
                     " bytes hold no 16-byte store header");
  return bytes;
}

int List(const std::string& path) {
  InputFiles inputs;
  auto bytes = ReadStore(path, inputs);
  if (!bytes) return Error("", bytes.error);
  std::cout << path << ": " << bytes.value->size() << " bytes\n"
            << store::RenderStore(ParseStore(*bytes.value));
  // Warnings belong to the listing and go to stdout, unlike those of Verify. Neither they nor a
  // bad header change the exit status, so a damaged store can still be inspected.
  for (const std::string& w : CheckReadable(*bytes.value).warnings)
    std::cout << "warning: " << w << "\n";
  return 0;
}

// The file stands for the whole flash area the platform reports. A store the
// module takes passes, and what it cannot read in it is warned of.
int Verify(const std::string& path) {
  InputFiles inputs;
  auto bytes = ReadStore(path, inputs);
  if (!bytes) return Error("", bytes.error);
  const ParsedStore s = ParseStore(*bytes.value);
  // This test alone settles the verdict. Records are looked at afterwards, and whatever
  // CheckReadable finds leaves the exit status at 0.
  if (!s.flash.acceptable())
    return Error(path, "not acceptable as the flash store: " + s.flash.Reason());
  const Readability r = CheckReadable(*bytes.value);
  for (const std::string& w : r.warnings) Warn(path, w);
  // With three records, two live and readable, and one warning, the line ends "3 records, 2 live,
  // 2 readable; 1 warning)". Under a reset request the count in r.readable is not shown, and a
  // fixed 0 with the reason takes its place.
  std::cout << path << ": acceptable as the flash store (" << s.flash.header.Reason() << "; "
            << Count(r.records, "record", "records") << ", " << r.live << " live, "
            << (r.reset_requested ? "0 readable: ResetNVRam hides every variable"
                                  : std::to_string(r.readable) + " readable");
  if (!r.warnings.empty()) std::cout << "; " << Count(r.warnings.size(), "warning", "warnings");
  std::cout << ")\n";
  return 0;
}

int Dump(const std::string& path, const std::string& out_path) {
  InputFiles inputs;
  auto bytes = ReadStore(path, inputs);
  if (!bytes) return Error("", bytes.error);
  auto json = DescribeStore(*bytes.value);
  if (!json) return Error(path, json.error);
  const std::string text = json.value->dump(2) + "\n";
  // Leaving out -o means standard output, spelled "-" so that CheckOutput and WriteFileAtomically
  // need no special case. out_path itself stays empty, which lets the write error below say
  // "standard output".
  const std::string to = out_path.empty() ? "-" : out_path;
  // Refuses, for example, "vss dump a.bin -o a.bin", which would replace the store with its own
  // description.
  if (Done apart = inputs.CheckOutput(to); !apart) return Error(to, apart.error);
  if (auto written = WriteFileAtomically(to, text); !written)
    return Error(out_path.empty() ? "standard output" : out_path, written.error);
  return 0;
}

// What `create --help` says of a description's fields.
std::string DescriptionHelp() {
  // The raw string is split around VAR_RECORD_MAX so that the limit in the help follows the
  // constant.
  return R"(A description is a JSON object. Header fields, all optional:
  size (the header's Size; default: area_size - 16 when area_size is given,
  else the records and 16 erased bytes after them), area_size (the file's
  length, padded with erased 0xFF bytes; --size replaces it), state, flags,
  signature, format, reserved, crc ("computed" (default), "zero" or the
  stored word), truncated (true: the area or the Size is meant to cut the
  store or its records short; without it create refuses such a store).
variables: an array of records in store order:
  name, guid (required), attributes (default 7), data (one of {"hex": "0a0b"},
  {"text": "abc"}, {"utf16": "abc"}, {"file": "path beside the JSON"}),
  state (VALID, SUPERSEDED, DATA_BAD or a number), data_crc (true, false, or
  the stored word); damage: start_id, reserved, name_nul, name_size,
  data_size, name_hex (UTF-16LE bytes) in place of name, offset (where the
  record begins, counted from the start of the store, at or after the end of
  the record before it), oversized (true: the record is meant to be above the
  )" + std::to_string(VAR_RECORD_MAX) +
         R"(-byte record limit; without it create refuses such a record).
Numbers are JSON numbers or strings of decimal or 0x hex digits.)";
}

}  // namespace

// The subcommand, with its options.
int Main(int argc, char** argv) {
  CLI::App app{"Builds, shows and checks variable store images"};
  app.set_version_flag("--version", VersionText("vss"), "Show the version and exit");
  // Exactly one subcommand must be given. The dispatch at the end relies on it when it takes Dump
  // as the remaining case.
  app.require_subcommand(1);

  // The subcommands share these variables, which works because a single one runs per call. An
  // empty output can reach Dump but not Create, where the option is required.
  std::string input, output, size_text;
  CLI::App* create = app.add_subcommand("create", "build a store image from a JSON description");
  create->footer(DescriptionHelp());
  create->add_option("description", input, "the JSON description")->required()->type_name("FILE");
  create->add_option("-o,--output", output, "the store image to write (- for standard output)")
      ->required()
      ->type_name("FILE");
  create->add_option("--size", size_text,
                     "the flash area's size: pad the image with erased bytes (0xFF) to N bytes")
      ->type_name("N");
  CLI::App* list = app.add_subcommand(
      "list", "show the records, the header's verdict and whether it serves as the flash store");
  list->add_option("store", input, "the store image")->required()->type_name("FILE");
  CLI::App* verify = app.add_subcommand(
      "verify",
      "exit 0 only if the module would accept the file as its whole flash area; warn of every "
      "record in it the module cannot read");
  verify->add_option("store", input, "the store image")->required()->type_name("FILE");
  CLI::App* dump = app.add_subcommand(
      "dump", "write the JSON description that `vss create` turns back into the same bytes");
  bool json = true;
  dump->add_flag("--json", json, "JSON output (the only format)");
  dump->add_option("store", input, "the store image")->required()->type_name("FILE");
  dump->add_option("-o,--output", output, "where to write the description (default: - , stdout)")
      ->type_name("FILE");

  // Runs ahead of the parser so that a mistyped command is answered with the list of valid ones.
  // Words starting with "-", such as --help, are left to the parser. A new subcommand must be
  // added to this test too, or it is refused here.
  if (argc > 1 && argv[1][0] != '-') {
    const std::string word = argv[1];
    if (word != "create" && word != "list" && word != "verify" && word != "dump")
      return Error("", "unknown command '" + word + "' (create, list, verify or dump)");
  }
  try {
    // CLI11 reports --help and --version by throwing CLI::Success, which derives from ParseError
    // and so must be caught first; app.exit prints the text and returns 0. Real parse errors go
    // through Error instead, which gives one line and status 1 in place of the library's own
    // codes.
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return Error("", e.what());
  }

  // A CLI::App converts to true when it was named on the command line.
  if (*create) return Create(input, output, size_text);
  if (*list) return List(input);
  if (*verify) return Verify(input);
  return Dump(input, output);
}

}  // namespace kiv::vss

int main(int argc, char** argv) { return kiv::vss::Main(argc, argv); }
