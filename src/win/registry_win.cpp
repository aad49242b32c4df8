// The registry of the current user (HKEY_CURRENT_USER).
#include <windows.h>

#include "base/wide_win.h"
#include "win/registry.h"
#include "win/registry_store.h"

namespace corvantis::win {
namespace {

// Gives messages such as "cannot create Software\\X: " followed by the system text for the code.
base::Error regError(std::string_view what, std::string_view key, LSTATUS code) {
  return base::Error("registry_error", std::string(what) + " " + std::string(key) + ": " +
                                           base::SystemMessage(static_cast<DWORD>(code)));
}

base::Status checkKey(std::string_view key) {
  if (ValidKeyPath(key)) return base::Ok();
  return base::Fail(InvalidKeyError(key));
}

// An open key, closed when it goes.
class Key {
 public:
  Key() = default;
  // Not copyable, so exactly one object closes each handle it opened.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (h_ != nullptr) RegCloseKey(h_);
  }
  LSTATUS Open(std::string_view key, REGSAM access) {
    return RegOpenKeyExW(HKEY_CURRENT_USER, base::Widen(key).c_str(), 0, access, &h_);
  }
  // RegCreateKeyExW opens the key or creates it, along with any missing keys on its path, which is
  // why every ancestor of a written key exists.
  LSTATUS Create(std::string_view key, REGSAM access) {
    return RegCreateKeyExW(HKEY_CURRENT_USER, base::Widen(key).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access,
                           nullptr, &h_, nullptr);
  }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

base::Status setValue(std::string_view key, std::string_view name, DWORD type, const void* data, DWORD size) {
  // Paths are validated before the registry is touched, so an invalid path never creates anything.
  if (auto s = checkKey(key); !s) return s;
  Key k;
  if (LSTATUS rc = k.Create(key, KEY_SET_VALUE); rc != ERROR_SUCCESS) return base::Fail(regError("cannot create", key, rc));
  LSTATUS rc = RegSetValueExW(k.get(), base::Widen(name).c_str(), 0, type, static_cast<const BYTE*>(data), size);
  if (rc != ERROR_SUCCESS) return base::Fail(regError("cannot write a value of", key, rc));
  return base::Ok();
}

}  // namespace

std::optional<std::string> ReadString(std::string_view key, std::string_view name) {
  const std::wstring wkey = base::Widen(key);
  const std::wstring wname = base::Widen(name);
  // Both REG_SZ and REG_EXPAND_SZ are accepted; RRF_NOEXPAND returns the stored text without
  // substituting environment variables.
  const DWORD flags = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
  // The value may grow between asking its size and reading it: ask again.
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = 0;
    LSTATUS rc = RegGetValueW(HKEY_CURRENT_USER, wkey.c_str(), wname.c_str(), flags, nullptr, nullptr, &size);
    if (rc != ERROR_SUCCESS) return std::nullopt;
    // size is in bytes; one extra character leaves room for a terminator. For example, 10 bytes
    // gives 5 + 1 = 6 characters, offered as 12 bytes.
    std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    rc = RegGetValueW(HKEY_CURRENT_USER, wkey.c_str(), wname.c_str(), flags, nullptr, buf.data(), &size);
    // After four attempts that keep finding a larger value, the read gives nothing.
    if (rc == ERROR_MORE_DATA) continue;
    if (rc != ERROR_SUCCESS) return std::nullopt;
    buf.resize(size / sizeof(wchar_t));
    while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
    return base::Narrow(buf);
  }
  return std::nullopt;
}

std::optional<uint32_t> ReadDWord(std::string_view key, std::string_view name) {
  DWORD data = 0;
  DWORD size = sizeof data;
  // RRF_RT_REG_DWORD makes a value of any other type fail, so it reads as nothing.
  LSTATUS rc = RegGetValueW(HKEY_CURRENT_USER, base::Widen(key).c_str(), base::Widen(name).c_str(), RRF_RT_REG_DWORD,
                            nullptr, &data, &size);
  if (rc != ERROR_SUCCESS) return std::nullopt;
  return data;
}

bool KeyExists(std::string_view key) {
  Key k;
  return k.Open(key, KEY_READ) == ERROR_SUCCESS;
}

std::vector<std::string> SubKeys(std::string_view key) {
  std::vector<std::string> names;
  Key k;
  if (k.Open(key, KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE) != ERROR_SUCCESS) return names;
  // The longest subkey name in characters, without its terminator, hence the + 1 below.
  DWORD longest = 0;
  if (RegQueryInfoKeyW(k.get(), nullptr, nullptr, nullptr, nullptr, &longest, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr) != ERROR_SUCCESS) {
    return names;
  }
  std::wstring buf(longest + 1, L'\0');
  for (DWORD i = 0;; ++i) {
    DWORD len = static_cast<DWORD>(buf.size());
    LSTATUS rc = RegEnumKeyExW(k.get(), i, buf.data(), &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_MORE_DATA) {  // a longer subkey came since the size was asked
      buf.resize(buf.size() * 2);
      // With the loop's ++i, this retries the same index with the doubled buffer.
      --i;
      continue;
    }
    if (rc != ERROR_SUCCESS) break;  // ERROR_NO_MORE_ITEMS, or the key went away
    // len comes back as the name's length in characters, without the terminator.
    names.push_back(base::Narrow(std::wstring_view(buf.data(), len)));
  }
  return names;
}

base::Status WriteString(std::string_view key, std::string_view name, std::string_view data) {
  const std::wstring wide = base::Widen(data);
  const DWORD size = static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t));  // with the terminating null
  return setValue(key, name, REG_SZ, wide.c_str(), size);
}

base::Status WriteDWord(std::string_view key, std::string_view name, uint32_t data) {
  const DWORD value = data;
  return setValue(key, name, REG_DWORD, &value, sizeof value);
}

base::Status DeleteValue(std::string_view key, std::string_view name) {
  if (auto s = checkKey(key); !s) return s;
  Key k;
  LSTATUS rc = k.Open(key, KEY_SET_VALUE);
  // A missing key counts as success, and so does a missing value below.
  if (rc == ERROR_FILE_NOT_FOUND) return base::Ok();
  if (rc != ERROR_SUCCESS) return base::Fail(regError("cannot open", key, rc));
  rc = RegDeleteValueW(k.get(), base::Widen(name).c_str());
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return base::Fail(regError("cannot delete a value of", key, rc));
  return base::Ok();
}

base::Status DeleteKey(std::string_view key) {
  if (auto s = checkKey(key); !s) return s;
  // A missing key counts as success even before subkeys are checked.
  if (!KeyExists(key)) return base::Ok();
  // Windows refuses too, but with a plain "access denied".
  if (!SubKeys(key).empty()) {
    return base::Fail(HasSubkeysError(key));
  }
  LSTATUS rc = RegDeleteKeyW(HKEY_CURRENT_USER, base::Widen(key).c_str());
  // A key deleted by someone else between the checks and this call still counts as success.
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return base::Fail(regError("cannot delete", key, rc));
  return base::Ok();
}

}  // namespace corvantis::win
