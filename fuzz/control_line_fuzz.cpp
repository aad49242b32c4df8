// Fuzzes the control channel's line handling: bytes as they arrive on a connection are cut
// into lines (with the host's length cap), trimmed and read as requests; the same lines are
// read as the client reads answers and events, and any status in them is decoded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "base/text.h"
#include "control/protocol.h"
#include "control/status.h"

using namespace corvantis;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void hostLine(std::string_view line) {
  auto r = control::ParseRequest(line);
  if (!r) {
    check(r.error().Err.code() == "bad_request");
    (void)control::EncodeError(r.error().ID, r.error().Err);
    return;
  }
  // What was accepted keeps to its limits, and reads back the same once written again.
  check(r->Token.size() <= control::kMaxTokenBytes);
  check(base::CodePoints(r->Client) <= control::kMaxClientChars);
  check(r->Server.size() <= control::kMaxServerBytes);
  check(base::CodePoints(r->Name) <= control::kMaxNameChars);
  if (r->Op != control::kOpHello || (!r->Token.empty() && !r->Client.empty())) {
    auto again = control::ParseRequest(control::EncodeRequest(*r));
    check(again.has_value() && *again == *r);
  }
}

void clientLine(std::string_view line) {
  auto in = control::DecodeIncoming(line);
  if (!in) return;
  for (const auto* j : {in->Status ? &*in->Status : nullptr, in->Result ? &*in->Result : nullptr}) {
    if (j == nullptr) continue;
    if (auto st = control::StatusFromJson(*j)) (void)control::EncodeStatusEvent(*st);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The first byte chooses where the stream is cut in two reads.
  const size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  control::LineSplitter host(control::kMaxLineBytes);
  control::LineSplitter client(0);
  auto onHost = [](std::string_view line) {
    line = base::TrimSpace(line);
    if (!line.empty()) hostLine(line);
    return true;
  };
  auto onClient = [](std::string_view line) {
    clientLine(line);
    return true;
  };
  if (host.Feed(bytes.substr(0, cut), onHost) == control::LineSplitter::Outcome::More) {
    host.Feed(bytes.substr(cut), onHost);
  }
  client.Feed(bytes.substr(0, cut), onClient);
  client.Feed(bytes.substr(cut), onClient);
  return 0;
}
