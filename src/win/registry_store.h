// The per-user registry file's contents: loading, the key and value rules, and writing back.
// Kept apart from the file handling so the loader can be exercised on any input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvantis::win {

// A larger registry file is not read: it reads as empty and is never replaced.
inline constexpr size_t kMaxStoreBytes = 1 << 20;

// A key path a value can be written under: non-empty backslash-separated names, none empty.
bool ValidKeyPath(std::string_view key);

// The errors of a key path that is not valid, and of deleting a key that has subkeys.
base::Error InvalidKeyError(std::string_view key);
base::Error HasSubkeysError(std::string_view key);

class RegistryStore {
 public:
  // The store a file holds: an object with "version" 1 and an object "keys". Entries of
  // another shape inside it are kept as they are but read as nothing; keys whose paths
  // differ only in letter case are one key.
  static base::Result<RegistryStore> Parse(std::string_view text);
  // The file's text, ending with a line feed.
  std::string Dump() const;

  std::optional<std::string> String(std::string_view key, std::string_view name) const;
  std::optional<uint32_t> DWord(std::string_view key, std::string_view name) const;
  bool HasKey(std::string_view key) const;
  std::vector<std::string> SubKeys(std::string_view key) const;

  // Writers take a valid key path (ValidKeyPath).
  void SetString(std::string_view key, std::string_view name, std::string_view data);
  void SetDWord(std::string_view key, std::string_view name, uint32_t data);
  void DeleteValue(std::string_view key, std::string_view name);
  // Refuses a key with subkeys; the key's parent stays.
  base::Status DeleteKey(std::string_view key);

 private:
  struct Value {
    std::string name;
    nlohmann::json entry;  // {"type":..., "data":...}, or whatever the file held
  };
  struct Key {
    std::string path;
    std::vector<Value> values;
  };

  const Value* find(std::string_view key, std::string_view name) const;
  Key& ensure(std::string_view key);
  void set(std::string_view key, std::string_view name, nlohmann::json entry);

  std::vector<Key> keys_;
  std::map<std::string, size_t> index_;  // lower-case path -> position in keys_
};

}  // namespace corvantis::win
