// vss: builds, shows and checks variable store images.
//
//   vss create DESCRIPTION.json -o STORE.bin [--size N]
//   vss list STORE.bin
//   vss verify STORE.bin
//   vss dump [--json] STORE.bin [-o DESCRIPTION.json]
//
// Every fault is one line on stderr naming the input and what is wrong with
// it, and a nonzero exit.
#include <CLI/CLI.hpp>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "description.h"
#include "text.h"

namespace {

namespace fs = std::filesystem;
using kiv::vss::ParseStore;
using kiv::vss::ParsedStore;
using kiv::Result;
namespace tool = kiv::vss::tool;

int Error(const std::string& input, const std::string& message) {
  std::cerr << "vss: " << (input.empty() ? "" : input + ": ") << message << "\n";
  return 1;
}

bool WriteBytes(const std::string& path, std::string_view bytes, std::string& error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(bytes.data(), std::streamsize(bytes.size()));
  if (out) out.close();
  if (!out) error = "cannot write '" + path + "': " + std::strerror(errno);
  return bool(out);
}

std::string_view AsChars(const std::vector<uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

int Create(const std::string& json_path, const std::string& out_path,
           const std::string& size_text) {
  auto text = tool::ReadFile(json_path);
  if (!text) return Error("", text.error);
  auto json = tool::ParseJson(AsChars(*text.value));
  if (!json) return Error(json_path, json.error);
  fs::path folder = fs::path(json_path).parent_path();
  auto description = tool::ReadDescription(*json.value, folder.empty() ? fs::path(".") : folder);
  if (!description) return Error(json_path, description.error);
  kiv::vss::StoreDesc& store = *description;
  if (!size_text.empty()) {
    auto size = kiv::ParseNumber(size_text, kiv::vss::kMaxBuildBytes);
    if (!size) return Error("--size", size.error);
    const uint64_t needed = tool::StoreBytes(store);
    if (*size.value < needed)
      return Error("--size", size_text + " is smaller than the store's " +
                                 std::to_string(needed) + " bytes");
    store.area_size = *size.value;
  }
  auto bytes = tool::BuildDescribed(store);
  if (!bytes) return Error(json_path, bytes.error);
  std::string error;
  if (!WriteBytes(out_path, AsChars(*bytes.value), error)) return Error("", error);
  std::cout << "wrote " << out_path << ": " << bytes.value->size() << " bytes, "
            << store.records.size() << " records, store Size " << store.data_size << "\n";
  return 0;
}

Result<std::vector<uint8_t>> ReadStore(const std::string& path) {
  auto bytes = tool::ReadFile(path);
  if (bytes && bytes->size() < kiv::vss::kStoreHeaderBytes)
    return kiv::Fail(path + ": " + std::to_string(bytes->size()) +
                     " bytes hold no 16-byte store header");
  return bytes;
}

int List(const std::string& path) {
  auto bytes = ReadStore(path);
  if (!bytes) return Error("", bytes.error);
  std::cout << path << ": " << bytes.value->size() << " bytes\n"
            << kiv::vss::RenderStore(ParseStore(*bytes.value));
  return 0;
}

// The file stands for the whole flash area the platform reports.
int Verify(const std::string& path) {
  auto bytes = ReadStore(path);
  if (!bytes) return Error("", bytes.error);
  const ParsedStore s = ParseStore(*bytes.value);
  if (!s.flash_acceptable)
    return Error(path, "not acceptable as the flash store: " + s.flash_reason);
  size_t live = 0;
  for (const auto& r : s.records) live += r.live();
  std::cout << path << ": acceptable as the flash store (" << s.verdict_reason << "; "
            << s.records.size() << " records, " << live << " live)\n";
  return 0;
}

int Dump(const std::string& path, const std::string& out_path) {
  auto bytes = tool::ReadFile(path);
  if (!bytes) return Error("", bytes.error);
  auto json = tool::DescribeStore(*bytes.value);
  if (!json) return Error(path, json.error);
  const std::string text = json.value->dump(2) + "\n";
  if (out_path.empty()) {
    std::cout << text;
    return 0;
  }
  std::string error;
  return WriteBytes(out_path, text, error) ? 0 : Error("", error);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Builds, shows and checks variable store images"};
  app.footer(R"(A description is a JSON object. Header fields, all optional:
  size (default: what the records take), area_size (the file's length: pads
  with erased 0xFF bytes or cuts the store short), state, flags, signature,
  format, reserved, crc ("computed" (default), "zero" or the stored word).
variables: an array of records in store order:
  name, guid (required), attributes (default 7), data (one of {"hex": "0a0b"},
  {"text": "abc"}, {"utf16": "abc"}, {"file": "path beside the JSON"}),
  state (VALID, SUPERSEDED, DATA_BAD or a number), data_crc (true, false, or
  the stored word); damage: start_id, reserved, name_nul, name_size,
  data_size, offset, and name_hex (UTF-16LE bytes) in place of name.
Numbers are JSON numbers or strings of decimal or 0x hex digits.)");
  app.require_subcommand(1);

  std::string input, output, size_text;
  CLI::App* create = app.add_subcommand("create", "build a store image from a JSON description");
  create->add_option("description", input, "the JSON description")->required()->type_name("FILE");
  create->add_option("-o,--output", output, "the store image to write")
      ->required()
      ->type_name("FILE");
  create->add_option("--size", size_text,
                     "pad the image with erased bytes (0xFF) to N bytes, the flash area's size")
      ->type_name("N");
  CLI::App* list = app.add_subcommand(
      "list", "show the records, the header's verdict and whether it serves as the flash store");
  list->add_option("store", input, "the store image")->required()->type_name("FILE");
  CLI::App* verify = app.add_subcommand(
      "verify", "exit 0 only if the module would accept the file as its whole flash area");
  verify->add_option("store", input, "the store image")->required()->type_name("FILE");
  CLI::App* dump = app.add_subcommand(
      "dump", "write the JSON description that `vss create` turns back into the same bytes");
  bool json = true;
  dump->add_flag("--json", json, "JSON output (the only format)");
  dump->add_option("store", input, "the store image")->required()->type_name("FILE");
  dump->add_option("-o,--output", output, "where to write the description (default stdout)")
      ->type_name("FILE");

  if (argc > 1 && argv[1][0] != '-') {
    const std::string word = argv[1];
    if (word != "create" && word != "list" && word != "verify" && word != "dump")
      return Error("", "unknown command '" + word + "' (create, list, verify or dump)");
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return Error("", e.what());
  }

  if (*create) return Create(input, output, size_text);
  if (*list) return List(input);
  if (*verify) return Verify(input);
  return Dump(input, output);
}
