// Fuzzes the loader of the per-user registry file: whatever the file holds, loading it never
// crashes, and a store that loads writes back a file that loads to the same store.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "win/registry_store.h"

using namespace corvantis;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Every key and value the store reads the same in both.
void sameReads(const win::RegistryStore& a, const win::RegistryStore& b, const std::string& key, int depth) {
  check(a.HasKey(key) == b.HasKey(key));
  const auto subs = a.SubKeys(key);
  check(subs == b.SubKeys(key));
  if (depth > 8) return;
  for (const std::string& sub : subs) {
    const std::string path = key.empty() ? sub : key + "\\" + sub;
    check(a.HasKey(path) && win::ValidKeyPath(path));
    for (std::string_view name : {"", "ContentFolder", "contentfolder", "V", "v"}) {
      check(a.String(path, name) == b.String(path, name));
      check(a.DWord(path, name) == b.DWord(path, name));
    }
    sameReads(a, b, path, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto store = win::RegistryStore::Parse(text);
  if (!store) return 0;

  const std::string dumped = store->Dump();
  auto again = win::RegistryStore::Parse(dumped);
  check(again.has_value());
  check(again->Dump() == dumped);
  sameReads(*store, *again, "", 0);

  // Writes read back, under other letter cases too, and keep the key's ancestors.
  const std::string key = "Software\\Fuzz\\Key";
  again->SetString(key, "Text", text.substr(0, 16));
  again->SetDWord(key, "Number", static_cast<uint32_t>(size));
  check(again->String(base::ToLowerASCII(key), "TEXT").has_value());
  check(again->DWord(key, "number") == static_cast<uint32_t>(size));
  check(again->HasKey("software\\fuzz"));
  check(!again->DeleteKey("Software\\Fuzz").has_value());
  if (again->SubKeys(key).empty()) {
    check(again->DeleteKey(key).has_value());
    check(!again->HasKey(key) && again->HasKey("Software\\Fuzz"));
  }
  check(win::RegistryStore::Parse(again->Dump()).has_value());
  return 0;
}
