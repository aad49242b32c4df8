// The registry as one file per user, <roaming>/Corvantis/registry.json.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "base/fs.h"
#include "paths/paths.h"
#include "win/registry.h"
#include "win/registry_store.h"

namespace corvantis::win {
namespace {

// Takes the error number as an argument, so callers can save errno before close runs.
base::Error sysError(std::string_view what, const std::string& path, int err) {
  return base::Error("io_error", std::string(what) + " " + path + ": " + std::strerror(err));
}

std::string folder() {
  const std::string roaming = paths::RoamingAppDataDir();
  // With no roaming folder, reads see an empty store and writes fail.
  return roaming.empty() ? std::string() : base::JoinPath(roaming, "Corvantis");
}

std::string storePath(const std::string& dir) { return base::JoinPath(dir, "registry.json"); }

// The store the file holds now; a missing file is an empty store.
base::Result<RegistryStore> load(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from passing to programs that this process starts.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is the normal first state; the first write creates it.
    if (errno == ENOENT) return RegistryStore();
    return base::Fail(sysError("cannot open", path, errno));
  }
  std::string text;
  struct stat st {};
  // The size is checked first, so a file over kMaxStoreBytes is never read in. If fstat fails, the
  // check in the loop still applies.
  bool tooLarge = ::fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(kMaxStoreBytes);
  char buf[65536];
  while (!tooLarge) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried, not reported.
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return base::Fail(sysError("cannot read", path, err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Stops as soon as the limit is passed, which also covers a file that grew after fstat.
    tooLarge = text.size() > kMaxStoreBytes;
  }
  ::close(fd);
  if (tooLarge) return base::Fail("invalid_registry", "the registry file " + path + " is too large");
  auto store = RegistryStore::Parse(text);
  // The error names the path, so callers can tell which file to look at.
  if (!store) return base::Fail("invalid_registry", "the registry file " + path + " is not valid: " + store.error().message());
  return store;
}

// The store as it is now, empty when it cannot be read.
RegistryStore current() {
  const std::string dir = folder();
  if (dir.empty()) return RegistryStore();
  auto store = load(storePath(dir));
  return store ? std::move(*store) : RegistryStore();
}

// What a change does when there is no registry file yet.
enum class Missing { Create, NothingToDo };

// Reads, changes and replaces the file while holding the writers' lock.
base::Status update(std::string_view key, Missing missing, const std::function<base::Status(RegistryStore&)>& change) {
  if (!ValidKeyPath(key)) return base::Fail(InvalidKeyError(key));
  const std::string dir = folder();
  if (dir.empty()) return base::Fail("io_error", "no folder for the registry file");
  // A delete with no file creates neither the folder nor the file.
  if (missing == Missing::NothingToDo && !base::FileExists(storePath(dir))) return base::Ok();
  if (auto made = base::MakeDirsOwnerOnly(dir); !made) return made;

  // The lock is a separate file because WriteFileAtomic replaces registry.json, and a lock held on
  // the old file would not cover the new one.
  const std::string lockPath = storePath(dir) + ".lock";
  const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return base::Fail(sysError("cannot open", lockPath, errno));
  // flock blocks until the lock is free; only EINTR is retried.
  while (::flock(lock, LOCK_EX) != 0) {
    if (errno != EINTR) {
      const int err = errno;
      ::close(lock);
      return base::Fail(sysError("cannot lock", lockPath, err));
    }
  }
  const std::string path = storePath(dir);
  // A lambda, so every early return still reaches the close below.
  base::Status done = [&]() -> base::Status {
    auto store = load(path);
    // A file that fails to load stops the update before anything is written, so it is never
    // replaced.
    if (!store) return base::Fail(store.error());
    if (auto changed = change(*store); !changed) return changed;
    return base::WriteFileAtomic(path, store->Dump());
  }();
  ::close(lock);  // releases the lock
  return done;
}

}  // namespace

std::optional<std::string> ReadString(std::string_view key, std::string_view name) {
  // Reads take no lock: the file is replaced in one step, so a reader sees either the old contents
  // or the new ones.
  return current().String(key, name);
}

std::optional<uint32_t> ReadDWord(std::string_view key, std::string_view name) { return current().DWord(key, name); }

bool KeyExists(std::string_view key) { return current().HasKey(key); }

std::vector<std::string> SubKeys(std::string_view key) { return current().SubKeys(key); }

base::Status WriteString(std::string_view key, std::string_view name, std::string_view data) {
  return update(key, Missing::Create, [&](RegistryStore& store) {
    store.SetString(key, name, data);
    return base::Ok();
  });
}

base::Status WriteDWord(std::string_view key, std::string_view name, uint32_t data) {
  return update(key, Missing::Create, [&](RegistryStore& store) {
    store.SetDWord(key, name, data);
    return base::Ok();
  });
}

base::Status DeleteValue(std::string_view key, std::string_view name) {
  return update(key, Missing::NothingToDo, [&](RegistryStore& store) {
    store.DeleteValue(key, name);
    return base::Ok();
  });
}

base::Status DeleteKey(std::string_view key) {
  // The store's refusal, for example a key that still has subkeys, is passed back, and nothing is
  // written.
  return update(key, Missing::NothingToDo, [&](RegistryStore& store) { return store.DeleteKey(key); });
}

}  // namespace corvantis::win
