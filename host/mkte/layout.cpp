#include "layout.h"

#include <filesystem>

#include "file_io.h"
#include "guid.h"
#include "json_fields.h"
#include "text.h"
#include "volume.h"

namespace kiv::mkte {
namespace {

namespace fs = std::filesystem;
using json::Json;

kiv::Result<std::vector<uint8_t>> ReadBytes(const fs::path& path, kiv::InputFiles& inputs) {
  auto bytes = inputs.Read(path.string(), kMaxInputBytes);
  if (!bytes) return kiv::Fail(kiv::Excerpt(path.string(), kShownPath) + ": " + bytes.error);
  return bytes;
}

kiv::Result<Json> ReadJson(const std::string& path, kiv::InputFiles& inputs) {
  auto bytes = ReadBytes(path, inputs);
  if (!bytes) return kiv::Fail(bytes.error);
  auto j = json::Parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!j) return kiv::Fail(path + ": " + j.error);
  return std::move(*j);
}

// One object of the layout, with the JSON path that names it in messages.
struct Object {
  const Json& j;
  std::string where;  // "files[2]", or "" for the top level
  fs::path dir;       // the folder paths are relative to
  kiv::InputFiles& inputs;  // every file the layout names, as it is read

  std::string At(const std::string& key) const { return json::Member(where, key); }

  kiv::Done Only(std::initializer_list<const char*> keys) const {
    return json::CheckFields(j, where, keys);
  }
  bool Has(const char* key) const { return j.contains(key); }
  // The value of a field the layout must give.
  kiv::Result<const Json*> Required(const char* key) const {
    if (!Has(key)) return kiv::Fail(At(key) + ": missing");
    return &j[key];
  }

  kiv::Result<uint64_t> Number(const char* key, uint64_t max = UINT32_MAX) const {
    auto v = Required(key);
    if (!v) return kiv::Fail(v.error);
    return json::ReadInteger(**v, At(key), max);
  }
  kiv::Result<std::string> String(const char* key) const {
    auto v = Required(key);
    if (!v) return kiv::Fail(v.error);
    return json::ReadString(**v, At(key));
  }
  kiv::Result<kiv::Guid> Guid(const char* key) const {
    auto v = Required(key);
    if (!v) return kiv::Fail(v.error);
    return json::ReadGuid(**v, At(key));
  }
  kiv::Result<fs::path> Path(const char* key) const {
    auto s = String(key);
    if (!s) return kiv::Fail(s.error);
    fs::path p(*s);
    return p.is_absolute() ? p : dir / p;
  }
  kiv::Result<std::vector<uint8_t>> FileBytes(const char* key) const {
    auto p = Path(key);
    if (!p) return kiv::Fail(p.error);
    auto bytes = ReadBytes(*p, inputs);
    if (!bytes) return kiv::Fail(At(key) + ": " + bytes.error);
    return bytes;
  }
  // A mark of deliberate damage: `"key": true`; absent, false.
  kiv::Result<bool> Mark(const char* key) const {
    if (!Has(key)) return false;
    return json::ReadBool(j[key], At(key));
  }
  Object Child(const Json& value, std::string path) const {
    return Object{value, std::move(path), dir, inputs};
  }
};

kiv::Result<std::vector<uint8_t>> Depex(const Object& o) {
  if (!o.Has("depex")) return firmware::DepexAllOf({});
  const Json& v = o.j["depex"];
  if (v.is_string() && v.get<std::string>() == "TRUE") return firmware::DepexAllOf({});
  if (!v.is_array() || v.empty())
    return kiv::Fail(o.At("depex") + ": give \"TRUE\" or a non-empty list of PPI GUIDs");
  std::vector<kiv::Guid> ppis;
  for (size_t i = 0; i < v.size(); ++i) {
    auto g = json::ReadGuid(v[i], json::Element(o.At("depex"), i));
    if (!g) return kiv::Fail(g.error);
    ppis.push_back(*g);
  }
  return firmware::DepexAllOf(ppis);
}

kiv::Result<firmware::FileSpec> ReadFile(const Object& o) {
  if (auto object = json::CheckObject(o.j, o.where); !object) return kiv::Fail(object.error);
  auto type = o.String("type");
  if (!type) return kiv::Fail(type.error);
  firmware::FileSpec f;
  kiv::Done keys;
  if (*type == "ffs") {
    f.kind = firmware::FileSpec::Kind::kFfs;
    keys = o.Only({"type", "file", "pe32", "at", "top"});
  } else if (*type == "peim") {
    f.kind = firmware::FileSpec::Kind::kPeim;
    keys = o.Only({"type", "pe32", "name", "ui", "depex", "at", "top"});
  } else if (*type == "raw") {
    f.kind = firmware::FileSpec::Kind::kRaw;
    keys = o.Only({"type", "file", "name", "at", "top"});
  } else {
    return kiv::Fail(o.At("type") + ": " + json::Shown(o.j["type"]) +
                     " is not a type of file (expected ffs, peim or raw)");
  }
  if (!keys) return kiv::Fail(keys.error);

  if (o.Has("top")) {
    auto top = json::ReadBool(o.j["top"], o.At("top"));
    if (!top) return kiv::Fail(top.error);
    f.top = *top;
  }
  if (o.Has("at")) {
    auto at = o.Number("at");
    if (!at) return kiv::Fail(at.error);
    f.at = *at;
  }
  std::string shown;
  if (f.kind == firmware::FileSpec::Kind::kFfs || f.kind == firmware::FileSpec::Kind::kRaw) {
    auto bytes = o.FileBytes("file");
    if (!bytes) return kiv::Fail(bytes.error);
    (f.kind == firmware::FileSpec::Kind::kFfs ? f.ffs : f.data) = std::move(*bytes);
    shown = fs::path(*o.String("file")).filename().string();
  }
  if (f.kind == firmware::FileSpec::Kind::kFfs) {
    // The PE32 the build made the firmware file from lies beside it, under
    // the same name, unless the layout names another, or none (null): the
    // file then lands where its TE image runs as built.
    if (o.Has("pe32") && o.j["pe32"].is_null()) {
    } else if (o.Has("pe32")) {
      auto pe = o.FileBytes("pe32");
      if (!pe) return kiv::Fail(pe.error);
      f.pe32 = std::move(*pe);
    } else {
      fs::path beside = *o.Path("file");
      beside.replace_extension(".efi");
      if (auto pe = ReadBytes(beside, o.inputs)) f.pe32 = std::move(*pe);
    }
  }
  if (f.kind == firmware::FileSpec::Kind::kPeim) {
    auto pe = o.FileBytes("pe32");
    if (!pe) return kiv::Fail(pe.error);
    f.pe32 = std::move(*pe);
    shown = fs::path(*o.String("pe32")).filename().string();
    auto name = o.Guid("name");
    if (!name) return kiv::Fail(name.error);
    f.peim.name = *name;
    if (o.Has("ui")) {
      auto ui = o.String("ui");
      if (!ui) return kiv::Fail(ui.error);
      for (char c : *ui)
        if (uint8_t(c) < 0x20 || uint8_t(c) > 0x7E)
          return kiv::Fail(o.At("ui") + ": give printable ASCII");
      f.peim.ui_name = *ui;
    } else {
      f.peim.ui_name = fs::path(*o.String("pe32")).stem().string();
    }
    auto program = Depex(o);
    if (!program) return kiv::Fail(program.error);
    f.peim.depex = std::move(*program);
  }
  if (f.kind == firmware::FileSpec::Kind::kRaw) {
    if (o.Has("name")) {
      auto name = o.Guid("name");
      if (!name) return kiv::Fail(name.error);
      if (f.top && *name != firmware::kVolumeTopFile)
        return kiv::Fail(o.At("name") + ": a top file (\"top\": true) always bears the volume top "
                         "file's name, " + kiv::FormatGuid(firmware::kVolumeTopFile) +
                         ": give that name or none");
      f.name = *name;
    } else if (!f.top) {
      return kiv::Fail(o.At("name") + ": missing");
    }
  }
  f.label = o.where + " (" + shown + ")";
  return f;
}

kiv::Result<firmware::VolumeSpec> ReadVolume(const Object& o) {
  if (auto keys = o.Only({"base", "size", "block_size", "misaligned", "files", "nv_store"}); !keys)
    return kiv::Fail(keys.error);
  firmware::VolumeSpec spec;
  auto misaligned = o.Mark("misaligned");
  if (!misaligned) return kiv::Fail(misaligned.error);
  spec.misaligned = *misaligned;
  auto base = o.Number("base");
  if (!base) return kiv::Fail(base.error);
  auto size = o.Number("size", uint64_t(1) << 32);
  if (!size) return kiv::Fail(size.error);
  spec.base = *base;
  spec.size = *size;
  if (o.Has("block_size")) {
    auto block = o.Number("block_size");
    if (!block) return kiv::Fail(block.error);
    spec.block_size = uint32_t(*block);
  }
  if (o.Has("nv_store")) {
    if (o.Has("files")) return kiv::Fail(o.At("files") + ": a variable store volume holds no files");
    auto store = o.FileBytes("nv_store");
    if (!store) return kiv::Fail(store.error);
    spec.nv_store = std::move(*store);
    spec.file_system = firmware::kNvDataFileSystem;
    return spec;
  }
  if (!o.Has("files") || !o.j["files"].is_array())
    return kiv::Fail(o.At("files") + ": give a list of files (or nv_store for a variable store volume)");
  const Json& files = o.j["files"];
  for (size_t i = 0; i < files.size(); ++i) {
    auto f = ReadFile(o.Child(files[i], json::Element(o.At("files"), i)));
    if (!f) return kiv::Fail(f.error);
    spec.files.push_back(std::move(*f));
  }
  return spec;
}

}  // namespace

kiv::Result<firmware::VolumeSpec> LoadVolume(const std::string& path, kiv::InputFiles& inputs) {
  auto j = ReadJson(path, inputs);
  if (!j) return kiv::Fail(j.error);
  auto spec = ReadVolume(Object{*j, "", fs::path(path).parent_path(), inputs});
  if (!spec) return kiv::Fail(path + ": " + spec.error);
  return spec;
}

kiv::Result<Rom> LoadRom(const std::string& path, kiv::InputFiles& inputs) {
  auto j = ReadJson(path, inputs);
  if (!j) return kiv::Fail(j.error);
  const fs::path dir = fs::path(path).parent_path();
  Object top{*j, "", dir, inputs};
  auto fail = [&path](const std::string& e) { return kiv::Fail(path + ": " + e); };
  if (auto keys = top.Only({"size", "base", "volumes"}); !keys) return fail(keys.error);
  Rom rom;
  auto size = top.Number("size", uint64_t(1) << 32);
  if (!size) return fail(size.error);
  rom.size = *size;
  if (auto fits = firmware::CheckRomSize(rom.size); !fits) return fail("size: " + fits.error);
  if (top.Has("base")) {
    auto base = top.Number("base");
    if (!base) return fail(base.error);
    if (*base + rom.size != uint64_t(1) << 32)
      return fail("base: a ROM ends at 4 GiB, so " + kiv::Hex(rom.size) + " bytes start at " +
                  kiv::Hex((uint64_t(1) << 32) - rom.size) + ", not " + kiv::Hex(*base));
  }
  if (!top.Has("volumes") || !(*j)["volumes"].is_array())
    return fail("volumes: give a list of volumes");
  const Json& volumes = (*j)["volumes"];
  for (size_t i = 0; i < volumes.size(); ++i) {
    Object v = top.Child(volumes[i], json::Element("volumes", i));
    if (auto object = json::CheckObject(v.j, v.where); !object) return fail(object.error);
    firmware::RomVolume built;
    if (v.Has("layout")) {
      if (auto keys = v.Only({"layout"}); !keys) return fail(keys.error);
      kiv::Result<firmware::VolumeSpec> spec = kiv::Fail("");
      std::string shown;
      if (v.j["layout"].is_string()) {
        auto p = v.Path("layout");
        spec = LoadVolume(p->string(), inputs);
        if (!spec) return fail(v.At("layout") + ": " + spec.error);
        shown = p->filename().string();
      } else {
        spec = ReadVolume(v.Child(v.j["layout"], v.At("layout")));
        if (!spec) return fail(spec.error);
        shown = "inline layout";
      }
      auto made = firmware::BuildVolume(*spec);
      if (!made) return fail(v.where + " (" + shown + "): " + made.error);
      built = {v.where + " (" + shown + ")", spec->base, std::move(made->bytes), spec->misaligned,
               false};
      rom.placements.push_back(std::move(made->placements));
    } else if (v.Has("fv")) {
      if (auto keys = v.Only({"fv", "base", "misaligned", "misplaced"}); !keys)
        return fail(keys.error);
      auto bytes = v.FileBytes("fv");
      if (!bytes) return fail(bytes.error);
      auto base = v.Number("base");
      if (!base) return fail(base.error);
      std::string shown = fs::path(*v.String("fv")).filename().string();
      auto header = firmware::ReadVolumeHeader(*bytes);
      if (!header) return fail(v.At("fv") + ": not a volume: " + header.error);
      if (header->length != bytes->size())
        return fail(v.At("fv") + ": the volume's length " + kiv::Hex(header->length) +
                    " is not the file's " + kiv::Hex(bytes->size()) + " bytes");
      auto misaligned = v.Mark("misaligned");
      if (!misaligned) return fail(misaligned.error);
      auto misplaced = v.Mark("misplaced");
      if (!misplaced) return fail(misplaced.error);
      built = {v.where + " (" + shown + ")", *base, std::move(*bytes), *misaligned, *misplaced};
      rom.placements.push_back({});
    } else {
      return fail(v.where + ": give \"layout\" (a volume layout) or \"fv\" and \"base\" (a built volume)");
    }
    rom.volumes.push_back(std::move(built));
  }
  return rom;
}

}  // namespace kiv::mkte
