// `host logs`: the end of the host's log, read straight from the file.
#include <deque>
#include <fstream>
#include <ostream>

#include "base/fs.h"
#include "cli/commands.h"

namespace corvantis::cli {
namespace {

constexpr size_t kKeepLines = 200;
constexpr size_t kMaxLine = 1 << 20;  // a line and its line feed must fit in 1 MiB

}  // namespace

int HostLogs(const paths::Paths& p, IO io) {
  const std::string path = base::JoinPath(p.Logs(), "host.log");
  std::ifstream f(path, std::ios::binary);
  if (!f.is_open()) {
    io.err << "No log yet at " << path << '\n';
    return kExitFailure;
  }
  std::deque<std::string> lines;
  std::string pending;
  auto keep = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (lines.size() > kKeepLines) lines.pop_front();
  };
  char buf[65536];
  bool tooLong = false;
  while (!tooLong && f) {
    f.read(buf, sizeof buf);
    std::string_view chunk(buf, static_cast<size_t>(f.gcount()));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(chunk);
        break;
      }
      pending.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      if (pending.size() + 1 > kMaxLine) {
        tooLong = true;
        break;
      }
      keep(std::move(pending));
      pending.clear();
    }
    if (pending.size() >= kMaxLine) tooLong = true;  // reading stops quietly at an over-long line
  }
  if (!tooLong && !pending.empty()) keep(std::move(pending));

  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  io.out << out << "\n\n" << path << '\n';
  return kExitOK;
}

}  // namespace corvantis::cli
