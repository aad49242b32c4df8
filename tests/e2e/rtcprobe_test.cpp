// The live view's WebRTC peer against real viewers: corvantis-rtcprobe runs each scenario in
// a network namespace of its own (headless Chromium, aiortc, coturn) and says in JSON lines
// what each viewer saw.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "testing/locations.h"

namespace corvantis {
namespace {

using base::Json;

// exit_code stays -1 and err holds the launch error when the probe could not be run at all.
// Otherwise each JSON-object line becomes a viewer record, except the one flagged "summary", which
// is kept whole.
struct ProbeRun {
  int exit_code = -1;
  std::vector<Json> viewers;
  Json summary;
  std::string err;
};

std::string probeBin() { return testing::ToolsDir() + "/rtcprobe/corvantis-rtcprobe"; }

// Runs the probe with standard input closed and a 90-second bound. Lines that fail to parse or are
// not objects are skipped, so stray output cannot break the test. If several lines carry
// "summary", the last one wins.
ProbeRun runProbe(std::vector<std::string> args) {
  base::ProcessOptions o;
  o.argv = {probeBin()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.in = base::Stdio::Null;
  ProbeRun run;
  auto out = base::RunCommand(o, {}, std::chrono::seconds(90));
  if (!out) {
    run.err = out.error().message();
    return run;
  }
  run.exit_code = out->exit_code;
  run.err = out->err;
  std::istringstream lines(out->out);
  for (std::string line; std::getline(lines, line);) {
    auto j = base::ParseJson(line);
    if (!j || !j->is_object()) continue;
    if (j->value("summary", false)) {
      run.summary = *j;
    } else {
      run.viewers.push_back(*j);
    }
  }
  return run;
}

// Only these three directories are searched, not PATH, so a program installed elsewhere counts as
// missing and its scenario is skipped.
bool haveProgram(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
    if (::access((std::string(dir) + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Any failure to run the system python3, or a nonzero exit from the import, counts as aiortc being
// absent.
bool haveAiortc() {
  base::ProcessOptions o;
  o.argv = {"/usr/bin/python3", "-c", "import aiortc"};
  o.in = base::Stdio::Null;
  auto out = base::RunCommand(o, {}, std::chrono::seconds(30));
  return out && out->exit_code == 0;
}

// The probe could not make its namespace here (no privileges, no user namespaces).
bool noNamespace(const ProbeRun& r) {
  // A summary error with any other wording is not a skip, so the test goes on to fail on the exit
  // code.
  return r.summary.is_object() && r.summary.value("error", std::string()).find("namespace cannot be made") !=
                                      std::string::npos;
}

// get<std::string> expects every entry of the viewer's "states" array to be a string.
std::vector<std::string> states(const Json& viewer) {
  std::vector<std::string> s;
  for (const auto& x : viewer["states"]) s.push_back(x.get<std::string>());
  return s;
}

// The states seen, in order, include `want` in that order.
bool passedThrough(const Json& viewer, const std::vector<std::string>& want) {
  // next advances only on a match, so other states may come in between. Example: states new,
  // checking, connecting, connected against want new, connecting, connected moves next to 1, 1, 2,
  // 3, which equals want.size(), giving true.
  size_t next = 0;
  for (const auto& s : states(viewer)) {
    if (next < want.size() && s == want[next]) ++next;
  }
  return next == want.size();
}

// viewers is how many viewer lines the run must yield, and check is called once for each of them.
struct Scenario {
  std::string name;
  std::vector<std::string> args;
  size_t viewers = 1;
  void (*check)(const Json& viewer) = nullptr;
};

void showsVideo(const Json& v) {
  EXPECT_GE(v["framesDecoded"].get<int64_t>(), 15);
  EXPECT_EQ(v["frameWidth"], 1280);
  EXPECT_EQ(v["frameHeight"], 720);
  EXPECT_EQ(states(v).front(), "new");
  EXPECT_TRUE(passedThrough(v, {"new", "connecting", "connected"}));
  EXPECT_FALSE(v["firstFrameMs"].is_null());
  EXPECT_EQ(v["error"], "");
}

// Each name becomes its test's name through the generator below, so names must stay unique. The
// test also reads args for "aiortc" and names for "Turn" to choose which installed programs to
// require.
const Scenario kScenarios[] = {
    {"Chromium", {}, 1,
     [](const Json& v) {
       showsVideo(v);
       // Chromium names the stream after the answer's msid; its receiving track has an id of its own.
       EXPECT_EQ(v["streamId"], "studio");
       EXPECT_EQ(v["localCandidateType"], "host");
     }},
    {"FourViewers", {"--viewers", "4"}, 4, showsVideo},
    {"BadFingerprint", {"--fault", "bad-fingerprint"}, 1,
     [](const Json& v) {
       EXPECT_EQ(v["state"], "failed");
       EXPECT_EQ(v["framesDecoded"], 0);
       EXPECT_NE(v["error"].get<std::string>().find("the viewer's certificate does not match the offer's fingerprint"),
                 std::string::npos)
           << v["error"];
     }},
    {"NoH264", {"--fault", "no-h264"}, 1,
     [](const Json& v) {
       EXPECT_EQ(v["framesDecoded"], 0);
       EXPECT_NE(v["error"].get<std::string>().find("the browser takes none of these H.264 profiles"),
                 std::string::npos)
           << v["error"];
     }},
    {"Vanish", {"--fault", "vanish", "--fast-timers"}, 1,
     [](const Json& v) {
       // The order is checked loosely, so extra states between connected and failed still pass.
       EXPECT_TRUE(passedThrough(v, {"connected", "disconnected", "failed"})) << v["states"];
       // One second of silence, then two more.
       EXPECT_LE(v["endedAfterMs"].get<int64_t>(), 5000);
     }},
    {"Loss", {"--fault", "loss:5"}, 1,
     [](const Json& v) {
       showsVideo(v);
       // Under the 5 percent loss fault the stream must still play, which the checks below
       // attribute to NACKs being sent and packets being retransmitted.
       EXPECT_GT(v["nackCount"].get<int64_t>(), 0);
       EXPECT_GT(v["retransmitted"].get<int64_t>(), 0);
     }},
    {"Aiortc", {"--peer", "aiortc"}, 1,
     [](const Json& v) {
       showsVideo(v);
       EXPECT_EQ(v["profile"], "baseline");
       EXPECT_EQ(v["streamId"], "studio");
       EXPECT_EQ(v["trackId"], "video");
     }},
    {"AiortcTurnUdp", {"--peer", "aiortc", "--turn", "udp"}, 1,
     [](const Json& v) {
       showsVideo(v);
       EXPECT_EQ(v["localCandidateType"], "relay");
     }},
    {"AiortcTurnTcp", {"--peer", "aiortc", "--turn", "tcp"}, 1,
     [](const Json& v) {
       showsVideo(v);
       EXPECT_EQ(v["localCandidateType"], "relay");
     }},
    {"AiortcTurnTls", {"--peer", "aiortc", "--turn", "tls"}, 1,
     [](const Json& v) {
       showsVideo(v);
       EXPECT_EQ(v["localCandidateType"], "relay");
     }},
};

// gtest uses this to print a Scenario by its name in failure messages.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class RtcProbe : public ::testing::TestWithParam<Scenario> {};

TEST_P(RtcProbe, BehavesAsItShould) {
  const Scenario& s = GetParam();
  // This matches an element equal to "aiortc", as in {"--peer", "aiortc"}. Every other scenario
  // needs Chromium.
  const bool aiortc = std::find(s.args.begin(), s.args.end(), "aiortc") != s.args.end();
  if (!aiortc && !haveProgram("chromium")) GTEST_SKIP() << "chromium is not installed";
  if (aiortc && !haveAiortc()) GTEST_SKIP() << "aiortc is not installed";
  if (s.name.find("Turn") != std::string::npos && !haveProgram("turnserver")) GTEST_SKIP() << "coturn is not installed";
  const ProbeRun r = runProbe(s.args);
  // Checked before the exit code so that a machine unable to make the namespace skips the test
  // rather than failing it.
  if (noNamespace(r)) GTEST_SKIP() << r.summary["error"];
  ASSERT_EQ(r.exit_code, 0) << r.summary << "\n" << r.err;
  EXPECT_EQ(r.summary["ok"], true);
  ASSERT_EQ(r.viewers.size(), s.viewers) << r.err;
  for (const auto& v : r.viewers) {
    SCOPED_TRACE(base::DumpCompact(v));
    // check is never null here, since every entry of kScenarios sets one.
    s.check(v);
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, RtcProbe, ::testing::ValuesIn(kScenarios),
                         [](const auto& param_info) { return param_info.param.name; });

// Our multicast DNS resolver finds a name that another stack's responder (aioice) publishes
// on the namespace's loopback.
TEST(RtcProbeMdns, ResolvesANameAioicePublishes) {
  if (!haveAiortc()) GTEST_SKIP() << "aioice is not installed";
  // The single viewer line of this mode carries the resolved address in its "address" field.
  const ProbeRun r = runProbe({"--mdns-check"});
  if (noNamespace(r)) GTEST_SKIP() << r.summary["error"];
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(r.viewers.size(), 1u);
  EXPECT_EQ(r.viewers[0]["address"], "127.0.0.2") << r.viewers[0];
}

// The captured Chromium offer, answered without a namespace: main profile under the offer's
// payload type.
TEST(RtcProbeOffer, AnswersTheCapturedChromiumOffer) {
  // The offer is read from a fixture under the source tree and answered without a namespace, so
  // there is no noNamespace skip here.
  const ProbeRun r = runProbe({"--offer-file", testing::SourceDir() + "/tests/fixtures/chromium-156-offer.sdp"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(r.viewers.size(), 1u);
  const Json& answer = r.viewers[0];
  EXPECT_EQ(answer["profile"], "main");
  EXPECT_EQ(answer["payloadType"], 116);
  EXPECT_NE(answer["answer"].get<std::string>().find("profile-level-id=4d001f"), std::string::npos);
}

}  // namespace
}  // namespace corvantis
