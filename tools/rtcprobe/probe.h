// corvantis-rtcprobe: runs our WebRTC peer against real viewers (Chromium, aiortc) in a
// private network and says, in JSON lines, whether each scenario behaved as it should.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace corvantis::rtcprobe {

enum class Fault { none, bad_fingerprint, no_h264, vanish, loss };

struct Options {
  std::string peer = "chromium";  // or "aiortc"
  int viewers = 1;
  int runs = 1;
  std::optional<int> seconds;  // how long a run lasts after its first frame; none: until it has shown enough
  int cap_kbps = 0;            // 0: no cap on the loopback interface
  Fault fault = Fault::none;
  int loss_pct = 0;
  std::string turn;  // "", "udp", "tcp" or "tls"
  std::string answerer = "ours";  // or "aiortc": aiortc answers the viewers instead of our peer (a reference)
  bool noise = false;
  bool fast_timers = false;
  std::string chromium = "chromium";
  std::string python = "/usr/bin/python3";  // Debian's, which has aiortc
  std::string self;  // this program, for the tree guard
  std::string dir;   // where this program and its scripts are
};

// What the viewer's side says of itself: {"state"}, {"track":{streamId,trackId}},
// {"firstFrame":true,"width","height"}, {"stats":{framesDecoded,frameWidth,frameHeight,
// nackCount,packetsLost,packetsReceived,trackIdentifier}} or {"error"}.
struct ViewerHooks {
  // The viewer's offer; gives our answer, or an error text.
  std::function<base::Result<std::string>(int run, int viewer, const std::string& offer)> offer;
  std::function<void(int run, int viewer, const base::Json& report)> report;
};

// One kind of viewer: a browser page holding every viewer of a run, or aiortc processes.
class Viewers {
 public:
  virtual ~Viewers() = default;
  // Has `count` viewers make offers for run `run`; those of the run before are closed first.
  virtual base::Status StartRun(int run, int count) = 0;
  // The viewers' program ends at once, without a word.
  virtual void Vanish() = 0;
  // Every viewer ends.
  virtual void Stop() = 0;
};

base::Result<std::unique_ptr<Viewers>> StartChromium(const Options& opts, ViewerHooks hooks);

// aiortc as the sender, in place of our peer (aiortc_answerer.py): the reference the timings
// of ours are read against. One per viewer; closing ends its process.
class ReferenceSender {
 public:
  virtual ~ReferenceSender() = default;
  // Answers the offer; `on_state` then hears the connection's states, on another thread.
  virtual base::Result<std::string> Answer(const std::string& offer, std::function<void(std::string)> on_state) = 0;
};
base::Result<std::unique_ptr<ReferenceSender>> StartAiortcSender(const Options& opts);
base::Result<std::unique_ptr<Viewers>> StartAiortc(const Options& opts, ViewerHooks hooks);

// A TURN server (coturn) on loopback, and the ICE server entry that names it.
struct TurnServer;
struct TurnEntry {
  std::vector<std::string> urls;
  std::string username, credential, ca_file;
};
base::Result<std::shared_ptr<TurnServer>> StartTurn(const std::string& transport, const std::string& dir,
                                                     TurnEntry& entry);

// The scenario: every run, one JSON line per viewer, then the summary. Gives the exit code.
int RunScenario(const Options& opts);

// Our multicast DNS resolver against aioice's responder, inside the namespace (which must
// have been entered with multicast): {"name","address","ms"} or {"error"}.
int CheckMdns(const Options& opts);

// The answer to one offer read from a file: {"answer","profile","payloadType"} or {"error"}.
int AnswerOfferFile(const std::string& path, const std::string& playout);

}  // namespace corvantis::rtcprobe
