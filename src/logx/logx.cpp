/*
 * Turns log calls into one compact JSON line each, appended to a size-rotated file, with an
 * optional short echo to a stream. Write builds the line outside mu_, then under it echoes, opens
 * the file lazily, rotates and appends. A failed open leaves file_ null, and the next Write tries
 * again.
 */
#include "logx/logx.h"

#include <cmath>
#include <filesystem>
#include <fmt/format.h>

#include "base/fs.h"
#include "base/timefmt.h"

namespace corvantis::logx {
namespace {

// JSON cannot hold NaN or the infinities; a field holding one spoils the line.
bool encodable(const base::Json& j) {
  // Only non-finite floats fail; arrays and objects are checked element by element.
  if (j.is_number_float()) return std::isfinite(j.get<double>());
  if (j.is_structured()) {
    for (const auto& e : j) {
      if (!encodable(e)) return false;
    }
  }
  return true;
}

}  // namespace

base::Json FieldValue::AsJson() const {
  if (const auto* e = std::get_if<base::Error>(&v_)) return e->message();
  return std::get<base::Json>(v_);
}

std::string FieldValue::Plain() const {
  if (const auto* e = std::get_if<base::Error>(&v_)) return e->message();
  const auto& j = std::get<base::Json>(v_);
  if (j.is_string()) return j.get<std::string>();
  if (j.is_null()) return "<nil>";
  return base::DumpCompact(j);
}

std::string EchoLine(std::string_view clock, std::string_view level, std::string_view msg, const F& fields) {
  // The level is padded to five columns: "info" is followed by two spaces, "error" by one.
  std::string out = fmt::format("{} {:<5} {}", clock, level, msg);
  bool first = true;
  for (const auto& [k, v] : fields) {
    // Two spaces come before the first field and one between fields. The map yields keys sorted,
    // so b=2,a=1 echoes as a=1 b=2.
    out += first ? "  " : " ";
    first = false;
    out += k;
    out += '=';
    out += v.Plain();
  }
  return out;
}

Logger::Logger(std::string dir, std::string name, std::ostream* echo)
    : dir_(std::move(dir)), name_(std::move(name)), echo_(echo), now_([] { return std::chrono::system_clock::now(); }) {
  std::lock_guard lock(mu_);
  if (!dir_.empty()) reopen();
}

Logger::~Logger() { Close(); }

void Logger::SetClock(Now now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

std::string Logger::Path() const { return base::JoinPath(dir_, name_ + ".log"); }

void Logger::reopen() {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  if (!base::MakeDirsOwnerOnly(dir_)) return;
  std::FILE* f = base::OpenAppendOwnerOnly(Path());
  if (f == nullptr) return;
  // ftell after the seek gives the existing length, so rotation counts bytes already on disk.
  if (std::fseek(f, 0, SEEK_END) != 0) {
    std::fclose(f);
    return;
  }
  long len = std::ftell(f);
  size_ = len < 0 ? 0 : len;
  file_ = f;
}

void Logger::Close() {
  std::lock_guard lock(mu_);
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
}

void Logger::Write(std::string_view level, std::string_view msg, const F& fields) {
  // The clock is copied under mu_ and called only after the lock is released.
  Now now;
  {
    std::lock_guard lock(mu_);
    now = now_;
  }
  const auto t = now();
  const std::string iso = base::ISO(t);

  // nlohmann::json keeps object members in ascending name order.
  nlohmann::json obj = nlohmann::json::object();
  // One non-finite value drops every field from the line, not just the bad one.
  bool ok = true;
  for (const auto& [k, v] : fields) {
    base::Json j = v.AsJson();
    ok = ok && encodable(j);
    obj[k] = nlohmann::json(j);
  }
  std::string line;
  if (ok) {
    // These are set after the fields, so a field named t, level or msg is overwritten.
    obj["t"] = iso;
    obj["level"] = level;
    obj["msg"] = msg;
    line = obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else {
    nlohmann::json plain = {{"t", iso}, {"level", level}, {"msg", msg}};
    line = plain.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  line += '\n';

  std::lock_guard lock(mu_);
  if (echo_ != nullptr) {
    *echo_ << EchoLine(base::LocalClock(t), level, msg, fields) << '\n';
    echo_->flush();
  }
  if (dir_.empty()) return;
  if (file_ == nullptr) {
    reopen();
    if (file_ == nullptr) return;
  }
  // A line ending exactly at kRotateBytes still fits. With 50 bytes left, a 100-character message
  // rotates first.
  if (size_ + static_cast<int64_t>(line.size()) > kRotateBytes) {
    std::fclose(file_);
    file_ = nullptr;
    std::error_code ec;
    // Any older .1.log is replaced. A failed rename is ignored, and reopen then reads back the old
    // file's size.
    std::filesystem::rename(Path(), base::JoinPath(dir_, name_ + ".1.log"), ec);
    size_ = 0;
    reopen();
    if (file_ == nullptr) return;
  }
  size_t n = std::fwrite(line.data(), 1, line.size(), file_);
  std::fflush(file_);
  size_ += static_cast<int64_t>(n);
}

Log Open(const std::string& dir, const std::string& name, std::ostream* echo) {
  return Log(std::make_shared<Logger>(dir, name, echo));
}

}  // namespace corvantis::logx
