/*
 * Holds the per-user registry as JSON in memory. Parse reads the "keys" object of a version-1
 * document into keys_, one Key per path with its values in file order, and Dump writes them back.
 * Lookups go through index_, a sorted map from the lower-cased path to a position in keys_, so key
 * paths and value names match regardless of ASCII letter case. Because the map is sorted, every
 * path below a key sits in one run starting at "path\", which HasKey and SubKeys scan with
 * lower_bound. Writers add keys through ensure, and DeleteKey rebuilds the whole index after each
 * removal.
 */
#include "win/registry_store.h"

#include <set>
#include <utility>

#include "base/text.h"

namespace corvantis::win {
namespace {

using nlohmann::json;

// The type tags written into entries and required when reading them; String and DWord each read
// only entries whose "type" equals their own tag.
constexpr std::string_view kString = "sz";
constexpr std::string_view kDWord = "dword";

// The data of an entry of this type, or null when the entry has another shape.
const json* dataOf(const json& entry, std::string_view type) {
  if (!entry.is_object()) return nullptr;
  const auto t = entry.find("type");
  const auto d = entry.find("data");
  // A missing or non-string "type", or a tag of the other kind, makes the entry read as absent;
  // the entry itself is left as it is, so Dump still writes it back.
  if (t == entry.end() || d == entry.end() || !t->is_string() || t->get_ref<const std::string&>() != type) {
    return nullptr;
  }
  return &*d;
}

// The parent's path, empty for a top-level key.
std::string_view parentOf(std::string_view key) {
  // For example, "A\\B\\C" gives "A\\B", and "A" gives an empty view.
  const size_t cut = key.rfind('\\');
  return cut == std::string_view::npos ? std::string_view() : key.substr(0, cut);
}

}  // namespace

bool ValidKeyPath(std::string_view key) {
  if (key.empty()) return false;
  for (std::string_view part : base::Split(key, '\\')) {
    if (part.empty()) return false;
  }
  return key.find('\0') == std::string_view::npos;
}

base::Error InvalidKeyError(std::string_view key) {
  return base::Error("invalid_registry_key", "invalid registry key \"" + std::string(key) + "\"");
}

base::Error HasSubkeysError(std::string_view key) {
  return base::Error("registry_key_has_subkeys", "cannot delete registry key " + std::string(key) + ": it has subkeys");
}

base::Result<RegistryStore> RegistryStore::Parse(std::string_view text) {
  // With allow_exceptions false, malformed text yields a discarded value instead of throwing, and
  // the next line checks for it.
  const json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return base::Fail("invalid_registry", "not valid JSON");
  if (!doc.is_object()) return base::Fail("invalid_registry", "not a JSON object");
  const auto version = doc.find("version");
  // Only an integer 1 passes; 1.0 or "1" fails is_number_integer.
  if (version == doc.end() || !version->is_number_integer() || *version != 1) {
    return base::Fail("invalid_registry", "not version 1");
  }
  const auto keys = doc.find("keys");
  if (keys == doc.end() || !keys->is_object()) return base::Fail("invalid_registry", "no \"keys\" object");

  RegistryStore store;
  for (const auto& [path, values] : keys->items()) {
    // Invalid paths are skipped rather than failing the load. A path whose value is not an object
    // still becomes a key, just without values. Two paths that differ only in case merge through
    // ensure, so their values share one vector, and find returns the first matching name.
    if (!ValidKeyPath(path)) continue;
    Key& key = store.ensure(path);
    if (!values.is_object()) continue;
    for (const auto& [name, entry] : values.items()) key.values.push_back(Value{name, entry});
  }
  return store;
}

std::string RegistryStore::Dump() const {
  json keys = json::object();
  for (const Key& key : keys_) {
    json values = json::object();
    // Of names that differ only in letter case the first is the one read, and kept.
    std::set<std::string> names;
    for (const Value& v : key.values) {
      if (names.insert(base::ToLowerASCII(v.name)).second) values.emplace(v.name, v.entry);
    }
    keys.emplace(key.path, std::move(values));
  }
  json doc = json::object();
  doc["version"] = 1;
  doc["keys"] = std::move(keys);
  // Indent of two spaces. The replace handler puts U+FFFD in place of invalid UTF-8 instead of
  // throwing.
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// The key is looked up by its lower-cased path and the name is compared case-insensitively. The
// first matching value in vector order wins, or null when there is none.
const RegistryStore::Value* RegistryStore::find(std::string_view key, std::string_view name) const {
  const auto at = index_.find(base::ToLowerASCII(key));
  if (at == index_.end()) return nullptr;
  for (const Value& v : keys_[at->second].values) {
    if (base::EqualFoldASCII(v.name, name)) return &v;
  }
  return nullptr;
}

std::optional<std::string> RegistryStore::String(std::string_view key, std::string_view name) const {
  const Value* v = find(key, name);
  const json* data = v ? dataOf(v->entry, kString) : nullptr;
  if (data == nullptr || !data->is_string()) return std::nullopt;
  return data->get<std::string>();
}

std::optional<uint32_t> RegistryStore::DWord(std::string_view key, std::string_view name) const {
  const Value* v = find(key, name);
  const json* data = v ? dataOf(v->entry, kDWord) : nullptr;
  if (data == nullptr) return std::nullopt;
  // Signed and unsigned JSON numbers are read separately, and either one is accepted only in
  // 0..0xFFFFFFFF; 4294967296 or -1 reads as nothing.
  if (data->is_number_unsigned()) {
    const auto n = data->get<uint64_t>();
    if (n <= UINT32_MAX) return static_cast<uint32_t>(n);
  } else if (data->is_number_integer()) {
    const auto n = data->get<int64_t>();
    if (n >= 0 && n <= INT64_C(0xFFFFFFFF)) return static_cast<uint32_t>(n);
  }
  return std::nullopt;
}

bool RegistryStore::HasKey(std::string_view key) const {
  if (key.empty()) return true;  // the root of the user's registry
  const std::string lower = base::ToLowerASCII(key);
  if (index_.contains(lower)) return true;
  // A listed key's ancestors exist: a listed path below this one sorts right after it.
  const std::string below = lower + "\\";
  // For "a\\b", below is "a\\b\\"; a listed "a\\b\\c" is the first map entry not less than it.
  const auto next = index_.lower_bound(below);
  return next != index_.end() && next->first.starts_with(below);
}

std::vector<std::string> RegistryStore::SubKeys(std::string_view key) const {
  // An empty key lists the top-level keys: below is empty, so every index entry matches and the
  // first part of each path is taken.
  const std::string below = key.empty() ? std::string() : base::ToLowerASCII(key) + "\\";
  std::vector<std::string> names;
  std::set<std::string> seen;  // lower case
  // The keys below this one are together in the sorted index.
  for (auto it = index_.lower_bound(below); it != index_.end() && it->first.starts_with(below); ++it) {
    const std::string& path = keys_[it->second].path;
    const std::string_view rest = std::string_view(path).substr(below.size());
    // For example, with below "a\\" and path "A\\B\\C", rest is "B\\C" and name is "B". The
    // lengths line up because ASCII lower-casing keeps sizes, and each name appears once, spelled
    // as in the first path met.
    const std::string_view name = rest.substr(0, rest.find('\\'));
    if (seen.insert(base::ToLowerASCII(name)).second) names.emplace_back(name);
  }
  return names;
}

RegistryStore::Key& RegistryStore::ensure(std::string_view key) {
  // try_emplace keeps the existing position when the path is already present in any letter case,
  // so the first spelling added stays the key's path.
  const auto [at, added] = index_.try_emplace(base::ToLowerASCII(key), keys_.size());
  if (added) keys_.push_back(Key{std::string(key), {}});
  return keys_[at->second];
}

// A matching value keeps its original name spelling and position and only gets the new entry;
// otherwise the value is appended.
void RegistryStore::set(std::string_view key, std::string_view name, json entry) {
  Key& k = ensure(key);
  for (Value& v : k.values) {
    if (base::EqualFoldASCII(v.name, name)) {
      v.entry = std::move(entry);
      return;
    }
  }
  k.values.push_back(Value{std::string(name), std::move(entry)});
}

void RegistryStore::SetString(std::string_view key, std::string_view name, std::string_view data) {
  set(key, name, json{{"type", kString}, {"data", data}});
}

void RegistryStore::SetDWord(std::string_view key, std::string_view name, uint32_t data) {
  set(key, name, json{{"type", kDWord}, {"data", data}});
}

void RegistryStore::DeleteValue(std::string_view key, std::string_view name) {
  const auto at = index_.find(base::ToLowerASCII(key));
  if (at == index_.end()) return;
  // Removes every value with a matching name, including duplicates merged from a file.
  std::erase_if(keys_[at->second].values, [&](const Value& v) { return base::EqualFoldASCII(v.name, name); });
}

base::Status RegistryStore::DeleteKey(std::string_view key) {
  // The check runs first, so a key that exists only as an ancestor of listed paths is refused.
  if (!SubKeys(key).empty()) {
    return base::Fail(HasSubkeysError(key));
  }
  const auto at = index_.find(base::ToLowerASCII(key));
  if (at == index_.end()) return base::Ok();
  keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(at->second));
  // Erasing shifts every later key down by one position, so the index is rebuilt from scratch.
  index_.clear();
  for (size_t i = 0; i < keys_.size(); ++i) index_.emplace(base::ToLowerASCII(keys_[i].path), i);
  // The parent was there before and stays, as it would on Windows.
  if (const std::string_view parent = parentOf(key); !parent.empty() && !HasKey(parent)) ensure(parent);
  return base::Ok();
}

}  // namespace corvantis::win
