// The stand-in Studio as real processes: installed into a private local folder, started on a
// place file, listed and identified by its MCP server, and ended by a close request or by
// its version folder going away.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "testing/locations.h"
#include "testing/temp_dir.h"

namespace corvantis::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A temporary folder with private local and roaming folders inside it. Every process started
// through Options sees them as LOCALAPPDATA and APPDATA, so installs, the registry, sign-ins and
// editor records all stay inside `dir`. `dir` is declared first because the string members below
// are built from its path, and `editors` needs `local` to be set before it.
struct World {
  testing::TempDir dir;
  std::string local = dir.path() + "/local";
  std::string roaming = dir.path() + "/roaming";
  // The folder where each started editor keeps one record file. Records counts the entries in it.
  std::string editors = local + "/Roblox/fakestudio/editors";

  base::ProcessOptions Options(std::vector<std::string> argv) const {
    base::ProcessOptions o;
    o.argv = std::move(argv);
    // The two FAKESTUDIO_ variables are listed without a value. Studio appends
    // FAKESTUDIO_STUDIO_ARGS with a value after this list when it has one, and Talk passes its
    // scene with --state instead.
    o.env = {{"LOCALAPPDATA", local}, {"APPDATA", roaming}, {"FAKESTUDIO_STATE", std::nullopt},
             {"FAKESTUDIO_STUDIO_ARGS", std::nullopt}};
    o.in = base::Stdio::Null;
    // Stdout is a pipe because Run returns it and both Studio and Talk read it. Stderr is a pipe
    // so that failures such as `installed.err` can be shown.
    o.out = base::Stdio::Pipe;
    o.err = base::Stdio::Pipe;
    o.die_with_parent = true;
    return o;
  }

  // Runs the process until it ends, for at most 30 s, feeding it `input`. If that fails, a test
  // failure is recorded and an empty CommandOutput is returned, so the caller's own checks fail
  // instead of reading missing output.
  base::CommandOutput Run(std::vector<std::string> argv, std::string_view input = {}) const {
    auto r = base::RunCommand(Options(std::move(argv)), input, 30s);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : base::CommandOutput{};
  }

  base::CommandOutput Tool(std::vector<std::string> args) const {
    // Puts the built fakestudio tool in front of the arguments, which then start with a subcommand
    // such as install, sign-in or mcp-switch.
    args.insert(args.begin(), testing::ToolsDir() + "/fakestudio/corvantis-fakestudio");
    return Run(std::move(args));
  }

  // The MCP server's answers to `calls` (tool name, arguments), after an initialize.
  std::vector<base::Value> Ask(const std::string& mcp, const std::vector<std::pair<std::string, std::string>>& calls) const {
    // The initialize request takes id 0 and the calls take ids 1 to N, so an answer with id n goes
    // into out[n-1]. For example, three calls give ids 1, 2 and 3, and the initialize answer is
    // skipped by the check for zero.
    std::string input = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})" "\n";
    for (size_t i = 0; i < calls.size(); ++i) {
      input += R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 1) + R"(,"method":"tools/call","params":{"name":")" +
               calls[i].first + R"(","arguments":)" + calls[i].second + "}}\n";
    }
    // Tool calls are answered in any order: each answer goes to its call's place.
    std::vector<base::Value> out(calls.size());
    size_t answered = 0;
    // All requests are written at once. The server answers them and ends at the end of its input,
    // within Run's 30 s.
    const base::CommandOutput r = Run({mcp}, input);
    for (std::string_view line : base::Split(r.out, '\n')) {
      if (line.empty()) continue;
      auto v = base::Value::Parse(line);
      EXPECT_TRUE(v) << line;
      if (!v) continue;
      const base::Value* id = v->Find("id");
      // The id is read from its number text. A missing or non-numeric id gives 0, which is skipped
      // like the initialize answer.
      const size_t n = id != nullptr && id->IsNumber() ? std::stoul(id->NumberText()) : 0;
      if (n == 0 || n > calls.size()) continue;
      const base::Value* result = v->Find("result");
      EXPECT_NE(result, nullptr) << line;
      if (result == nullptr) continue;
      // The first text block, parsed when it is JSON.
      const std::string& text = result->Find("content")->AsArray().at(0).Find("text")->AsString();
      auto parsed = base::Value::Parse(text);
      // Text that is not JSON is kept as a string value, so tests such as the play-mode check can
      // search its Dump.
      out[n - 1] = parsed ? std::move(*parsed) : base::Value::String(text);
      ++answered;
    }
    EXPECT_EQ(answered, calls.size()) << r.out;
    // After a count mismatch the vector is emptied, so callers that check the size see 0 and never
    // read a slot that was left default.
    if (answered != calls.size()) out.clear();
    return out;
  }

  // The ids of the listed editors, in the server's order. It is empty when Ask failed.
  std::vector<std::string> Listed(const std::string& mcp) const {
    std::vector<std::string> ids;
    auto answers = Ask(mcp, {{"list_roblox_studios", "{}"}});
    EXPECT_EQ(answers.size(), 1u);
    if (answers.empty()) return ids;
    // Each entry of "studios" gives its "id".
    for (const base::Value& s : answers[0].Find("studios")->AsArray()) ids.push_back(s.Find("id")->AsString());
    return ids;
  }

  // The error_code form of iteration does not throw. If the folder does not exist yet, the loop
  // stops at once and the count is 0.
  size_t Records() const {
    std::error_code ec;
    size_t n = 0;
    for (fs::directory_iterator it(editors, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  }
};

// A small HTTP server on loopback for upload_image to fetch from: /a.png and /b.jpg, anything
// else 404. It records the paths asked for.
class ImageServer {
 public:
  // Fixed bodies that the tests compare by size and SHA-256 with what the tools report. The zero
  // bytes are added as a std::string, so they stay in the body; kPNG is 8 + 300 + 3 = 311 bytes
  // and kJPEG is 3 + 1000 + 2 = 1005.
  static inline const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(300, '\0') + "png";
  static inline const std::string kJPEG = "\xff\xd8\xff" + std::string(1000, 'j') + "\xff\xd9";

  ImageServer() {
    // Every path is recorded before the answer is chosen, so requests that get a 404 show in Seen
    // too. A query string is not part of req.path, so "/b.jpg?size=2" is recorded as "/b.jpg".
    server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The handler runs on the server's threads while the test calls Seen, so seen_ is only
        // touched under mu_.
        std::lock_guard lock(mu_);
        seen_.push_back(req.path);
      }
      if (req.path == "/a.png") {
        res.set_content(kPNG, "image/png");
      } else if (req.path == "/b.jpg") {
        res.set_content(kJPEG, "image/jpeg");
      } else {
        res.status = 404;
      }
    });
    // Binds a free port on loopback. Link and Port hand that port to the tests.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks, so it runs on its own thread. The loop below makes the constructor
    // return only once the server reports that it is running.
    serving_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~ImageServer() {
    // stop must come before join, since listen_after_bind only returns after stop.
    server_.stop();
    serving_.join();
  }

  std::string Link(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int Port() const { return port_; }
  // Returns a copy made under the lock, so the caller can keep it while requests go on.
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread serving_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// Lower-case hex of the SHA-256 digest, in the form the tools report under "sha256".
std::string sha256Hex(std::string_view data) { return base::HexLower(base::DigestBytes(base::Sha256(data))); }

// A started Studio, handed over once it has said that its editor is recorded.
struct Studio {
  // Empty when the process could not be started.
  std::optional<base::Process> proc;
  // The first line the editor prints, trimmed. It stays empty if the editor ended without printing
  // one.
  std::string id;

  // The constructor blocks until the first newline on stdout, so a listing made right after it
  // already sees this editor. It also blocks when two editors are started one after the other,
  // which keeps their listing order the same as their start order.
  Studio(const World& w, const std::string& exe, std::vector<std::string> args,
         std::optional<std::string> studioArgs = std::nullopt) {
    args.insert(args.begin(), exe);
    auto o = w.Options(std::move(args));
    // Appended after the cleared entry from Options, so this value is the one the editor gets.
    if (studioArgs) o.env.emplace_back("FAKESTUDIO_STUDIO_ARGS", *studioArgs);
    auto p = base::Process::Start(o);
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    if (!p) return;
    proc.emplace(std::move(*p));
    char buf[256];
    while (id.find('\n') == std::string::npos) {
      auto n = proc->ReadStdout(buf, sizeof buf);
      // Stops at the end of stdout or on a read error, so an editor that exits early leaves `id`
      // empty instead of hanging the test.
      if (!n || *n == 0) break;
      id.append(buf, *n);
    }
    // Removes the newline and any blanks, so `id` can be compared with the ids the MCP server
    // lists.
    id = std::string(base::TrimSpace(id));
  }
  ~Studio() {
    // Only an editor that gives no exit code within 0 ms is killed. It is then waited for, so the
    // test leaves no child behind.
    if (proc && !proc->WaitFor(0ms)) {
      proc->Kill();
      proc->Wait();
    }
  }
};


// An MCP server of the stand-in, talked to a line at a time; a thread collects its answers
// by id as they come.
class Talk {
 public:
  // Starts fakestudio on the scene file plus any extra flags. Stdin is a pipe so requests can be
  // written one line at a time, and stderr is inherited so the server's messages show in the test
  // log.
  Talk(const World& w, const std::string& scene, std::vector<std::string> flags = {}) {
    std::vector<std::string> argv{testing::ToolsDir() + "/fakestudio/corvantis-fakestudio", "--state", scene};
    argv.insert(argv.end(), flags.begin(), flags.end());
    base::ProcessOptions o = w.Options(std::move(argv));
    o.in = base::Stdio::Pipe;
    o.err = base::Stdio::Inherit;
    auto p = base::Process::Start(o);
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    if (!p) return;
    proc_.emplace(std::move(*p));
    // The reader starts only once proc_ is set, because read() uses proc_.
    reader_ = std::thread([this] { read(); });
  }
  ~Talk() {
    // If the start failed there is no reader thread, so there is nothing to join.
    if (!proc_) return;
    if (!proc_->WaitFor(0ms)) proc_->Kill();
    // The reader ends when stdout closes as the process exits, so joining after Wait does not
    // hang.
    proc_->Wait();
    reader_.join();
  }
  // The reader thread holds `this`, so a Talk must not be copied.
  Talk(const Talk&) = delete;
  Talk& operator=(const Talk&) = delete;

  bool ok() const { return proc_.has_value(); }

  // `args` is put into the request as it is, so it must already be JSON text.
  void Call(int id, const std::string& tool, const std::string& args = "{}") {
    Send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + args + "}}");
  }
  // One request per line, ended by a newline.
  void Send(const std::string& line) {
    auto st = proc_->Write(line + "\n");
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
  }

  // The answer to request `id` once it has come (at most 30 s), else nothing.
  std::optional<base::Value> Answer(int id) {
    // Wakes on every line and at the end of stdout. If the server has ended without answering this
    // id, nothing is returned at once instead of after 30 s.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [&] { return answers_.contains(id) || ended_; });
    auto it = answers_.find(id);
    if (it == answers_.end()) return std::nullopt;
    // Returns a copy, so the caller can keep it while more answers arrive.
    return it->second;
  }
  // The ids answered so far, in the order of their answers.
  std::vector<int> Order() {
    std::lock_guard lock(mu_);
    return order_;
  }
  // Every line written so far.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Ends standard input when told, then gives the exit code (nothing after 30 s).
  std::optional<int> End(bool closeStdin) {
    if (closeStdin) proc_->CloseStdin();
    return proc_->WaitFor(30s);
  }

 private:
  // Joins chunks into whole lines. A line of 200000 bytes takes several reads of this 65536-byte
  // buffer. Every line goes into lines_, and lines with a numeric id are also stored by that id.
  void read() {
    std::string pending;
    char buf[65536];
    for (;;) {
      auto n = proc_->ReadStdout(buf, sizeof buf);
      if (!n || *n == 0) break;
      pending.append(buf, *n);
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        auto v = base::Value::Parse(line);
        // A line that does not parse gives no id. It is still recorded, so Lines can show it.
        const base::Value* id = v ? v->Find("id") : nullptr;
        std::lock_guard lock(mu_);
        lines_.push_back(line);
        if (id != nullptr && id->IsNumber()) {
          // The id is read before *v is moved below, because `id` points into *v.
          const int i = std::stoi(id->NumberText());
          order_.push_back(i);
          // emplace keeps the first answer if an id comes twice.
          answers_.emplace(i, std::move(*v));
        }
        // Every line wakes the waiting Answer calls, and each checks again for its own id.
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    // Lets Answer return at once for ids that will never be answered now that stdout has ended.
    ended_ = true;
    cv_.notify_all();
  }

  std::optional<base::Process> proc_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, base::Value> answers_;
  std::vector<int> order_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};

// Writes a scene with one editor "a1" in edit mode. `faults` is put into the JSON as it is, so it
// must be a JSON array. The server reads the scene again for each call, so rewriting it changes
// the next call.
void writeScene(const std::string& path, std::string_view faults) {
  std::ofstream(path) << R"({"studios":[{"id":"a1","mode":"edit"}],"faults":)" << faults << "}\n";
}

// What a tool call's answer says: "answered" with its echo, or "error: MESSAGE".
std::string outcome(const base::Value& answer) {
  // An error member decides the outcome first. An answer with neither member is dumped, so a
  // failure shows what came.
  if (const base::Value* e = answer.Find("error")) return "error: " + e->Find("message")->AsString();
  return answer.Find("result") != nullptr ? "answered" : "neither: " + answer.Dump();
}

TEST(FakeStudio, InstallsStartsListsIdentifiesAndEnds) {
  World w;
  // With --version, the install goes under Versions/version-e2e, and the tool prints that folder
  // on one line.
  const base::CommandOutput installed = w.Tool({"install", "--version", "version-e2e"});
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  const std::string folder = w.local + "/Roblox/Versions/version-e2e";
  EXPECT_EQ(installed.out, folder + "\n");
  for (const char* name : {"RobloxStudioBeta.exe", "RobloxStudioInstaller.exe", "StudioMCP.exe", "content"}) {
    EXPECT_TRUE(fs::exists(folder + "/" + name)) << name;
  }
  // The registry sits under the roaming folder. Paths are searched in their JSON-encoded form, so
  // quotes and slashes match the way the file writes them; the second string is the quoted program
  // followed by %1.
  std::ifstream reg(w.roaming + "/Corvantis/registry.json");
  const std::string registry((std::istreambuf_iterator<char>(reg)), std::istreambuf_iterator<char>());
  EXPECT_NE(registry.find(base::Value::String(folder + "/content").Dump()), std::string::npos) << registry;
  EXPECT_NE(registry.find(base::Value::String("\"" + folder + "/RobloxStudioBeta.exe\" %1").Dump()), std::string::npos)
      << registry;
  // Signs in account 4242. The identify answers below report it as creator and user, and the
  // mcp-switch rows act on it.
  ASSERT_EQ(w.Tool({"sign-in", "4242"}).exit_code, 0);

  const std::string exe = folder + "/RobloxStudioBeta.exe";
  const std::string mcp = folder + "/StudioMCP.exe";
  const std::string place = w.dir.path() + "/My Place.rbxlx";
  // The place file begins with three bytes and two blanks before its root element, so a reader of
  // places has to get past them.
  std::ofstream(place) << "\xEF\xBB\xBF  <roblox version=\"4\">\n</roblox>\n";
  // This file has a place's extension but a different root element, so the extension alone does
  // not make a place.
  std::ofstream(w.dir.path() + "/text.rbxl") << "<robloxy>";

  // Files that are no places open no editor.
  for (const std::string& bad : {w.dir.path() + "/missing.rbxl", w.dir.path() + "/text.rbxl"}) {
    // Both the missing file and the text file end with exit code 1 and leave no record.
    EXPECT_EQ(w.Run({exe, bad}).exit_code, 1) << bad;
    EXPECT_EQ(w.Records(), 0u) << bad;
  }

  // The flag is written in mixed case. The second editor is started from a link carrying placeId
  // 1818 and universeId 13058, and the extra args "--mode play" make it a play-mode editor.
  Studio file(w, exe, {"--LocalPlaceFILE", place});
  Studio link(w, exe, {"roblox-studio:1+launchmode:edit+task:EditPlace+placeId:1818+universeId:13058"}, "--mode play");
  ASSERT_FALSE(file.id.empty());
  ASSERT_FALSE(link.id.empty());
  // Both editors are listed, in start order, because each Studio waits for its record before
  // returning.
  EXPECT_EQ(w.Listed(mcp), (std::vector<std::string>{file.id, link.id}));

  // Builds execute_luau arguments that ask the given editor's data model for StudioService. The
  // answers are JSON, so Ask parses them.
  auto identify = [](const std::string& id, const char* model) {
    return base::Value::MakeObject({{"studio_id", base::Value::String(id)},
                                    {"datamodel_type", base::Value::String(model)},
                                    {"code", base::Value::String("return game:GetService('StudioService')")}})
        .Dump();
  };
  auto answers = w.Ask(mcp, {{"list_roblox_studios", "{}"},
                             {"execute_luau", identify(file.id, "Edit")},
                             {"execute_luau", identify(link.id, "Edit")},
                             {"execute_luau", identify(link.id, "Server")}});
  ASSERT_EQ(answers.size(), 4u);
  // Keys come out in sorted order. The file editor is named after its file and the link editor
  // after its placeId, with an empty file.
  EXPECT_EQ(answers[0].Dump(), R"x({"studios":[{"file":)x" + base::Value::String(place).Dump() + R"x(,"id":")x" + file.id +
                                   R"x(","mode":"edit","name":"My Place.rbxlx"},{"file":"","id":")x" + link.id +
                                   R"x(","mode":"play","name":"Place (placeId: 1818)"}]})x");
  // The name drops the extension. A file gives place and universe 0, and both creator and user are
  // the signed-in account 4242.
  EXPECT_EQ(answers[1].Dump(),
            R"x({"creatorId":"4242","creatorType":"User","name":"My Place","placeId":"0","universeId":"0","userId":"4242"})x");
  // The play-mode editor refuses the Edit data model but answers for Server with the ids from its
  // link.
  EXPECT_NE(answers[2].Dump().find("not available in Play Mode"), std::string::npos) << answers[2].Dump();
  EXPECT_EQ(answers[3].Dump(),
            R"x({"creatorId":"4242","creatorType":"User","name":"Place","placeId":"1818","universeId":"13058","userId":"4242"})x");

  // The account signed in now decides: its switch off hides the running editors.
  struct Case {
    std::vector<std::string> setup;
    bool listed;
  };
  // The rows run in order, and each starts from the state left by the one before. A switch for
  // 4242 hides the editors only while 4242 is signed in: row 7 switches it off under account 0 and
  // both editors stay listed, and signing 4242 back in on row 8 hides them.
  const Case cases[] = {
      {{"mcp-switch", "4242", "off"}, false},
      {{"mcp-switch", "4242", "on"}, true},
      {{"mcp-switch", "4242", "none"}, true},
      {{"mcp-switch", "4242", "legacy-off"}, false},
      {{"mcp-switch", "4242", "on"}, true},  // the newer file speaks first
      {{"sign-in", "0"}, true},
      {{"mcp-switch", "4242", "off"}, true},  // not the signed-in account
      {{"sign-in", "4242"}, false},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(w.Tool(c.setup).exit_code, 0) << c.setup[0];
    // Expects either both editors or none.
    EXPECT_EQ(w.Listed(mcp).size(), c.listed ? 2u : 0u) << c.setup[0] << " " << c.setup[2];
  }
  // Clears the switch, so the listings below see both editors again.
  ASSERT_EQ(w.Tool({"mcp-switch", "4242", "none"}).exit_code, 0);

  // A record whose process id now names another process is not listed.
  std::ofstream(w.editors + "/" + std::to_string(::getpid()) + ".json")
      << R"({"id":"reused","pid":)" << ::getpid() << R"(,"startTicks":1})";
  EXPECT_EQ(w.Listed(mcp), (std::vector<std::string>{file.id, link.id}));
  // Removed, so the record counts below include only the editors' own records.
  fs::remove(w.editors + "/" + std::to_string(::getpid()) + ".json");

  // The close request ends Studio and its record.
  file.proc->Terminate();
  ASSERT_EQ(file.proc->WaitFor(30s), std::optional<int>(0));
  EXPECT_EQ(w.Listed(mcp), std::vector<std::string>{link.id});
  EXPECT_EQ(w.Records(), 1u);

  // So does its version folder going away.
  fs::remove_all(folder);
  ASSERT_EQ(link.proc->WaitFor(30s), std::optional<int>(0));
  EXPECT_EQ(w.Records(), 0u);
}

TEST(FakeStudio, IgnoresTheCloseRequestWhenToldAndAKilledStudioIsNotListed) {
  World w;
  // With no --version, the install uses the folder version-fake0001.
  ASSERT_EQ(w.Tool({"install"}).exit_code, 0);
  const std::string folder = w.local + "/Roblox/Versions/version-fake0001";
  // With --ignore-close, the close request below does not end it within 500 ms, and it stays
  // listed.
  Studio studio(w, folder + "/RobloxStudioBeta.exe", {}, "--ignore-close");
  ASSERT_FALSE(studio.id.empty());
  studio.proc->Terminate();
  EXPECT_FALSE(studio.proc->WaitFor(500ms));
  EXPECT_EQ(w.Listed(folder + "/StudioMCP.exe"), std::vector<std::string>{studio.id});
  // Killed, it leaves its record behind; ended but not yet reaped, it is gone all the same.
  studio.proc->Kill();
  siginfo_t info{};
  // WNOWAIT waits for the killed editor to exit without reaping it, so its pid still exists. It is
  // not listed all the same, while its record file stays. Studio's destructor reaps it later.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(studio.proc->Pid()), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(w.Listed(folder + "/StudioMCP.exe"), std::vector<std::string>{});
  EXPECT_EQ(w.Records(), 1u);
}

// Tool calls are answered each on a thread of their own: a call that never answers holds
// up no other; answers are whole lines, however long and however many at once; the scene
// is read afresh for every call; and the end of standard input ends the server although a
// call still hangs.
TEST(FakeStudio, AHungCallHoldsUpNoOtherAndTheEndOfInputEndsTheServer) {
  World w;
  const std::string scene = w.dir.path() + "/scene.json";
  // The hang applies to insert_model only when its arguments contain "query":"stuck".
  writeScene(scene, R"([{"tool":"insert_model","match":"\"query\":\"stuck\"","hang":true}])");
  constexpr int64_t kLine = 200000;  // far beyond what one write to a pipe keeps whole
  // --huge-line makes every line the server writes exactly kLine bytes long, which is checked
  // below for each line.
  Talk t(w, scene, {"--huge-line", std::to_string(kLine)});
  ASSERT_TRUE(t.ok());
  t.Call(1, "insert_model", R"({"query":"stuck"})");
  t.Call(2, "list_roblox_studios");
  // Call 2 is answered while call 1 hangs, so calls are not handled one after another.
  auto second = t.Answer(2);
  ASSERT_TRUE(second);
  EXPECT_EQ(outcome(*second), "answered");

  constexpr int kMany = 24;
  // All 24 calls are sent before any answer is read. Each answer is matched by its id and its
  // echoed query, so the order of the answers does not matter.
  for (int i = 0; i < kMany; ++i) t.Call(10 + i, "insert_model", R"({"query":"tree )" + std::to_string(i) + R"("})");
  for (int i = 0; i < kMany; ++i) {
    auto a = t.Answer(10 + i);
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(a->Find("result")->Find("structuredContent")->Find("arguments")->Find("query")->AsString(),
              "tree " + std::to_string(i));
  }
  // Covers every line written so far, including the list answer. Each must be whole and parse as
  // JSON.
  for (const std::string& line : t.Lines()) {
    EXPECT_EQ(static_cast<int64_t>(line.size()), kLine);
    EXPECT_TRUE(base::Value::Parse(line)) << line.substr(0, 200);
  }

  // Without the fault, the same call is answered.
  writeScene(scene, "[]");
  t.Call(3, "insert_model", R"({"query":"stuck"})");
  auto third = t.Answer(3);
  ASSERT_TRUE(third);
  EXPECT_EQ(outcome(*third), "answered");

  // Closing stdin ends the server with exit code 0 while call 1 still hangs. Answer(1) then
  // returns nothing without waiting 30 s, because the reader has ended.
  EXPECT_EQ(t.End(true), std::optional<int>(0));
  EXPECT_FALSE(t.Answer(1));
}

// Each fault action of the scene, and which entry applies to a call.
TEST(FakeStudio, SceneFaults) {
  // Answer: answered in turn. Late: answered after the call sent next. Hang: never answered.
  // Crash: the server ends by itself with exit code 3.
  enum class Want { Answer, Late, Hang, Crash };
  struct Case {
    const char* name;
    const char* faults;
    const char* args;  // of the call
    Want want;
    std::string outcome;  // of the call, when it is answered
    // Defaults to insert_model. The last four rows name their own tool.
    const char* tool = "insert_model";
  };
  // "entries asking nothing are skipped": an entry with no action, hang false, a negative delay, a
  // bare 7 and an entry without a tool are all passed over until the last entry's rpcError. The
  // crash and hang rows for store_image and upload_image act before the file or link is used,
  // since a missing file would otherwise give "No file at".
  const Case cases[] = {
      {"no faults", "[]", "{}", Want::Answer, "answered"},
      {"rpcError", R"([{"tool":"insert_model","rpcError":"Studio is busy"}])", "{}", Want::Answer,
       "error: Studio is busy"},
      {"delayMs: answered after a later call", R"([{"tool":"insert_model","delayMs":3000}])", "{}", Want::Late,
       "answered"},
      {"delayMs with rpcError: a late error", R"([{"tool":"insert_model","delayMs":3000,"rpcError":"late"}])", "{}",
       Want::Late, "error: late"},
      {"hang", R"([{"tool":"insert_model","hang":true}])", "{}", Want::Hang, ""},
      {"exitAfterMs", R"([{"tool":"insert_model","exitAfterMs":100}])", "{}", Want::Crash, ""},
      {"exitAfterMs 0", R"([{"tool":"insert_model","exitAfterMs":0}])", "{}", Want::Crash, ""},
      {"match in the arguments", R"([{"tool":"insert_model","match":"\"query\":\"tree\"","rpcError":"no trees"}])",
       R"({"query":"tree"})", Want::Answer, "error: no trees"},
      {"match not in the arguments", R"([{"tool":"insert_model","match":"\"query\":\"tree\"","rpcError":"x"}])",
       R"({"query":"rock"})", Want::Answer, "answered"},
      {"match against compact JSON in key order",
       R"([{"tool":"insert_model","match":"{\"a\":1,\"b\":[true]}","rpcError":"compact"}])",
       R"({ "b" : [ true ],  "a" : 1 })", Want::Answer, "error: compact"},
      {"another tool's fault", R"([{"tool":"save_place","rpcError":"x"}])", "{}", Want::Answer, "answered"},
      {"the first entry that applies wins",
       R"([{"tool":"insert_model","match":"rock","hang":true},{"tool":"insert_model","rpcError":"first"},)"
       R"({"tool":"insert_model","exitAfterMs":0}])",
       R"({"query":"tree"})", Want::Answer, "error: first"},
      {"entries asking nothing are skipped",
       R"([{"tool":"insert_model"},{"tool":"insert_model","hang":false},{"tool":"insert_model","delayMs":-5},)"
       R"(7,{"match":"x","hang":true},{"tool":"insert_model","rpcError":"last"}])",
       "{}", Want::Answer, "error: last"},
      // The tools that read files or fetch links misbehave before they read or fetch anything.
      {"a crash during store_image", R"([{"tool":"store_image","exitAfterMs":0}])", R"({"filePath":"/nonexistent"})",
       Want::Crash, "", "store_image"},
      {"a hang in upload_image", R"([{"tool":"upload_image","hang":true}])",
       R"({"imagePaths":["http://127.0.0.1:1/a.png"]})", Want::Hang, "", "upload_image"},
      {"a late store_image", R"([{"tool":"store_image","delayMs":3000}])", R"({"filePath":"/nonexistent"})",
       Want::Late, "answered", "store_image"},
      {"an error from open_cloud_invoke", R"([{"tool":"open_cloud_invoke","rpcError":"Open Cloud is down"}])", "{}",
       Want::Answer, "error: Open Cloud is down", "open_cloud_invoke"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh World and server for each row, so a crash or hang in one row cannot reach the next.
    World w;
    const std::string scene = w.dir.path() + "/scene.json";
    writeScene(scene, c.faults);
    Talk t(w, scene);
    ASSERT_TRUE(t.ok());
    t.Call(1, c.tool, c.args);
    if (c.want == Want::Crash) {
      // Standard input stays open: the call itself ends the server, unanswered.
      EXPECT_EQ(t.End(false), std::optional<int>(3));
      EXPECT_FALSE(t.Answer(1));
      continue;
    }
    // A later call of another tool, which no fault touches.
    t.Call(2, "list_roblox_studios");
    auto second = t.Answer(2);
    ASSERT_TRUE(second);
    EXPECT_EQ(outcome(*second), "answered");
    if (c.want == Want::Hang) {
      // The hung call does not keep the server alive once its input ends.
      EXPECT_EQ(t.End(true), std::optional<int>(0));
      EXPECT_FALSE(t.Answer(1));
      continue;
    }
    auto first = t.Answer(1);
    ASSERT_TRUE(first);
    EXPECT_EQ(outcome(*first), c.outcome);
    if (const base::Value* e = first->Find("error")) {
      // Every fault error is a JSON-RPC error with code -32000.
      EXPECT_EQ(e->Find("code")->NumberText(), "-32000");
    }
    // The late call is passed by the one sent after it.
    if (c.want == Want::Late) {
      // A delay of 3000 ms leaves time for call 2 to be answered first.
      EXPECT_EQ(t.Order(), (std::vector<int>{2, 1}));
    }
    EXPECT_EQ(t.End(true), std::optional<int>(0));
  }
}

// `execute_luau` runs the small Luau: its waits hold up no other call, and a crash fault ends
// the server while one still waits.
TEST(FakeStudio, ExecuteLuauRunsTheSmallLanguage) {
  World w;
  const std::string scene = w.dir.path() + "/scene.json";
  writeScene(scene, "[]");
  Talk t(w, scene);
  ASSERT_TRUE(t.ok());
  // Sends `code` as execute_luau for editor "a1", the one editor in the scene.
  auto luau = [&](int id, const std::string& code) {
    t.Call(id, "execute_luau",
           base::Value::MakeObject({{"studio_id", base::Value::String("a1")}, {"code", base::Value::String(code)}})
               .Dump());
  };
  // The first text block and whether the answer is an error.
  auto said = [&](int id) -> std::string {
    auto a = t.Answer(id);
    if (!a) return "unanswered";
    const base::Value* result = a->Find("result");
    if (result == nullptr) return "neither: " + a->Dump();
    const bool isError = result->Find("isError")->AsBool();
    return (isError ? "error: " : "") + result->Find("content")->AsArray().at(0).Find("text")->AsString();
  };

  // Call 1 waits 30 s. Calls 2 to 5 are answered while it waits.
  luau(1, "task.wait(30)");
  luau(2, R"(return "hi")");
  luau(3, "task.wait(0.05)\nprint('waited'); print(1.5) return true");
  // The line printed before `error` is dropped: the error answer holds only the message.
  luau(4, R"(print("dropped") error("boom"))");
  luau(5, "return workspace.Name");
  EXPECT_EQ(said(2), "hi");
  EXPECT_EQ(said(3), "waited\n1.5\ntrue");
  EXPECT_EQ(said(4), "error: boom");
  // Code the small language cannot read gets the answer "nil", not an error.
  EXPECT_EQ(said(5), "nil");

  // The crash fault is put on another tool. It ends the server with exit code 3 while stdin is
  // still open and call 1 is still waiting.
  writeScene(scene, R"([{"tool":"list_roblox_studios","exitAfterMs":0}])");
  t.Call(6, "list_roblox_studios");
  EXPECT_EQ(t.End(false), std::optional<int>(3));
  EXPECT_FALSE(t.Answer(1));
}

// What a tool call answered: its first text, whether it is an error, and its structured
// content (null when there is none).
struct Said {
  std::string text;
  bool isError = false;
  base::Value structured;
};

// "unanswered" and "neither" are marked as errors, so an ASSERT_FALSE on isError fails and shows
// the text. `structured` stays default when there is no structuredContent.
Said said(Talk& t, int id) {
  auto a = t.Answer(id);
  if (!a) return {"unanswered", true, {}};
  const base::Value* result = a->Find("result");
  if (result == nullptr) return {"neither: " + a->Dump(), true, {}};
  Said out;
  out.text = result->Find("content")->AsArray().at(0).Find("text")->AsString();
  out.isError = result->Find("isError")->AsBool();
  if (const base::Value* sc = result->Find("structuredContent")) out.structured = *sc;
  return out;
}

// The number of an asset id "rbxassetid://N"; -1 for anything else.
int64_t assetNumber(const base::Value* id) {
  constexpr std::string_view kPrefix = "rbxassetid://";
  if (id == nullptr || !id->IsString() || !id->AsString().starts_with(kPrefix)) return -1;
  const std::string digits = id->AsString().substr(kPrefix.size());
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoll(digits);
}

// Binary mode keeps the bytes as they are. Permissions are set only after writing, so a read-only
// mode such as 0400 does not block the write. The path is returned for use inline.
std::string writeFile(const std::string& path, std::string_view data, fs::perms mode) {
  std::ofstream(path, std::ios::binary) << data;
  fs::permissions(path, mode);
  return path;
}

// store_image reads its file while it answers and tells its size, digest and permission bits
// and those of its folder; asset ids rise.
TEST(FakeStudio, StoreImageReadsTheFileItIsGiven) {
  World w;
  const std::string scene = w.dir.path() + "/scene.json";
  writeScene(scene, "[]");
  Talk t(w, scene);
  ASSERT_TRUE(t.ok());

  struct Case {
    const char* name;
    fs::perms dir, file;
    std::string dirMode, mode;
    std::string data;
  };
  // Each row pairs the folder and file permissions with the octal text the tool should report. The
  // last row is a 0-byte file with mode 0400.
  const Case cases[] = {
      {"owner only", fs::perms::owner_all, fs::perms::owner_read | fs::perms::owner_write, "0700", "0600",
       ImageServer::kPNG},
      {"readable by all", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec,
       fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read, "0755", "0644",
       ImageServer::kJPEG},
      {"empty", fs::perms::owner_all, fs::perms::owner_read, "0700", "0400", ""},
  };
  // Starting at 0 means the first asset id must be positive, and each later id must be greater
  // than the one before.
  int64_t lastAsset = 0;
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `id` serves both as the request id and as the folder suffix, giving staged-1 to staged-3.
    const std::string folder = w.dir.path() + "/staged-" + std::to_string(++id);
    fs::create_directory(folder);
    fs::permissions(folder, c.dir);
    const std::string path = writeFile(folder + "/picture.png", c.data, c.file);
    t.Call(id, "store_image", base::Value::MakeObject({{"filePath", base::Value::String(path)}}).Dump());
    const Said a = said(t, id);
    ASSERT_FALSE(a.isError) << a.text;
    const base::Value& sc = a.structured;
    EXPECT_EQ(sc.Find("tool")->AsString(), "store_image");
    EXPECT_EQ(sc.Find("filePath")->AsString(), path);
    EXPECT_EQ(sc.Find("bytes")->NumberText(), std::to_string(c.data.size()));
    EXPECT_EQ(sc.Find("sha256")->AsString(), sha256Hex(c.data));
    EXPECT_EQ(sc.Find("mode")->AsString(), c.mode);
    EXPECT_EQ(sc.Find("dirMode")->AsString(), c.dirMode);
    const int64_t asset = assetNumber(sc.Find("assetId"));
    EXPECT_GT(asset, lastAsset) << sc.Dump();
    lastAsset = asset;
    // The text is the same JSON.
    EXPECT_EQ(a.text, sc.Dump());
    // The folder is given back full owner rights, so the temporary folder can be removed and
    // staged-1 can be reused below.
    fs::permissions(folder, fs::perms::owner_all);
  }

  // What is no file is told by its path, and nothing else of the call is answered.
  const std::string missing = w.dir.path() + "/no-such.png";
  const std::string folder = w.dir.path() + "/staged-1";
  // A missing file, a folder and an empty path each give the error "No file at " followed by the
  // path, with no structured content. The empty path gives just "No file at ".
  for (const std::string& path : {missing, folder, std::string()}) {
    t.Call(++id, "store_image", base::Value::MakeObject({{"filePath", base::Value::String(path)}}).Dump());
    const Said a = said(t, id);
    EXPECT_TRUE(a.isError) << path;
    EXPECT_EQ(a.text, "No file at " + path);
    EXPECT_TRUE(a.structured.IsNull()) << a.structured.Dump();
  }
  EXPECT_EQ(t.End(true), std::optional<int>(0));
}

// upload_image GETs each loopback link while it answers and tells what came; any other link
// is refused before anything is fetched.
TEST(FakeStudio, UploadImageFetchesItsLoopbackLinks) {
  World w;
  const std::string scene = w.dir.path() + "/scene.json";
  writeScene(scene, "[]");
  Talk t(w, scene);
  ASSERT_TRUE(t.ok());
  ImageServer images;
  auto upload = [&](int id, const base::Value& paths) {
    t.Call(id, "upload_image", base::Value::MakeObject({{"studio_id", base::Value::String("a1")}, {"imagePaths", paths}}).Dump());
  };
  auto links = [](std::vector<std::string> list) {
    base::Value::Array a;
    for (std::string& l : list) a.push_back(base::Value::String(std::move(l)));
    return base::Value::MakeArray(std::move(a));
  };

  // `b` carries a query string. The server records it without the query, as "/b.jpg".
  const std::string a = images.Link("/a.png"), b = images.Link("/b.jpg?size=2");
  upload(1, links({a, b}));
  const Said got = said(t, 1);
  ASSERT_FALSE(got.isError) << got.text;
  // Both links are fetched, in list order, while the call is answered.
  EXPECT_EQ(images.Seen(), (std::vector<std::string>{"/a.png", "/b.jpg"}));
  EXPECT_EQ(got.structured.Find("tool")->AsString(), "upload_image");
  const base::Value::Array& list = got.structured.Find("images")->AsArray();
  ASSERT_EQ(list.size(), 2u);
  struct Want {
    std::string url, contentType, data;
  };
  const Want want[] = {{a, "image/png", ImageServer::kPNG}, {b, "image/jpeg", ImageServer::kJPEG}};
  std::string text;
  int64_t lastAsset = 0;
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(want[i].url);
    const base::Value& image = list[i];
    EXPECT_EQ(image.Find("url")->AsString(), want[i].url);
    EXPECT_EQ(image.Find("status")->NumberText(), "200");
    EXPECT_EQ(image.Find("contentType")->AsString(), want[i].contentType);
    EXPECT_EQ(image.Find("bytes")->NumberText(), std::to_string(want[i].data.size()));
    EXPECT_EQ(image.Find("sha256")->AsString(), sha256Hex(want[i].data));
    const int64_t asset = assetNumber(image.Find("assetId"));
    EXPECT_GT(asset, lastAsset);
    lastAsset = asset;
    // The text holds one line per image, "url -> assetId", joined by newlines.
    text += (i > 0 ? "\n" : "") + want[i].url + " -> " + image.Find("assetId")->AsString();
  }
  EXPECT_EQ(got.text, text);

  // Refusals: each is an error answer, and nothing is fetched, not even a good link beside it.
  const std::string port = std::to_string(images.Port());
  struct Refused {
    const char* name;
    base::Value paths;
    std::string text;
  };
  // The rows cover a name for the host, https, another address, a longer host, user info before
  // another host, a backslash, no port, no path, a trailing blank, a good link beside a bad one, a
  // non-string entry, an empty list and a single string. Only the last two give the message about
  // imagePaths.
  const Refused refused[] = {
      {"localhost", links({"http://localhost:" + port + "/a.png"}), "Not a loopback link: http://localhost:" + port + "/a.png"},
      {"https", links({"https://127.0.0.1:" + port + "/a.png"}), "Not a loopback link: https://127.0.0.1:" + port + "/a.png"},
      {"another address", links({"http://10.0.0.1:" + port + "/a.png"}), "Not a loopback link: http://10.0.0.1:" + port + "/a.png"},
      {"a longer host", links({"http://127.0.0.1.example/a.png"}), "Not a loopback link: http://127.0.0.1.example/a.png"},
      {"a user before another host", links({"http://127.0.0.1:" + port + "@example.com/a.png"}),
       "Not a loopback link: http://127.0.0.1:" + port + "@example.com/a.png"},
      {"a backslash", links({"http://127.0.0.1:" + port + "/a\\@example.com/"}),
       "Not a loopback link: http://127.0.0.1:" + port + "/a\\@example.com/"},
      {"no port", links({"http://127.0.0.1/a.png"}), "Not a loopback link: http://127.0.0.1/a.png"},
      {"no path", links({"http://127.0.0.1:" + port}), "Not a loopback link: http://127.0.0.1:" + port},
      {"a blank", links({a + " x"}), "Not a loopback link: " + a + " x"},
      {"a good link, then a bad one", links({a, "http://example.com/a.png"}),
       "Not a loopback link: http://example.com/a.png"},
      {"not a string", base::Value::MakeArray({base::Value::Integer(7)}), "Not a loopback link: 7"},
      {"no links", links({}), "upload_image needs imagePaths, a list of links"},
      {"a link, not a list", base::Value::String(a), "upload_image needs imagePaths, a list of links"},
  };
  int id = 10;
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    upload(++id, r.paths);
    const Said s = said(t, id);
    EXPECT_TRUE(s.isError);
    EXPECT_EQ(s.text, r.text);
  }
  // Still the two fetches from the first call: no refused call fetched anything, not even the good
  // link beside a bad one.
  EXPECT_EQ(images.Seen().size(), 2u);

  // A link the server does not know: fetched, and told as an error.
  const std::string gone = images.Link("/gone.png");
  upload(++id, links({gone}));
  const Said notFound = said(t, id);
  EXPECT_TRUE(notFound.isError);
  // An unknown path is fetched, so it shows in Seen, and its 404 status comes back as an error.
  EXPECT_EQ(notFound.text, gone + " answered HTTP 404");
  EXPECT_EQ(images.Seen().back(), "/gone.png");
  EXPECT_EQ(t.End(true), std::optional<int>(0));
}

// open_cloud_invoke reads each of its files while it answers; http_get is listed and echoes.
TEST(FakeStudio, OpenCloudInvokeReadsItsFilesAndHttpGetEchoes) {
  World w;
  const std::string scene = w.dir.path() + "/scene.json";
  writeScene(scene, "[]");
  Talk t(w, scene);
  ASSERT_TRUE(t.ok());
  // The model is "fbx data", 8 bytes, with mode 0600. The icon is the PNG body with mode 0640.
  const std::string model = writeFile(w.dir.path() + "/model.fbx", "fbx data", fs::perms::owner_read | fs::perms::owner_write);
  const std::string icon = writeFile(w.dir.path() + "/icon.png", ImageServer::kPNG,
                                     fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const base::Json call = {
      {"studio_id", "a1"},
      {"method", "POST"},
      {"endpoint", "/assets/v1/assets"},
      {"body", {{"request", {{"assetType", "Model"}}}}},
      {"scopes", {"asset:write"}},
      {"files",
       {{{"name", "fileContent"}, {"path", model}, {"contentType", "model/fbx"}},
        {{"name", "icon"}, {"path", icon}, {"contentType", "image/png"}}}}};
  t.Call(1, "open_cloud_invoke", base::DumpCompact(call));
  const Said a = said(t, 1);
  ASSERT_FALSE(a.isError) << a.text;
  // Keys are in sorted order to match Dump. Each file is echoed with its byte count, mode and
  // digest. studio_id is sent but is not in the expected structured content.
  const base::Json expected = {
      {"body", call["body"]},
      {"endpoint", "/assets/v1/assets"},
      {"files",
       {{{"bytes", 8}, {"contentType", "model/fbx"}, {"mode", "0600"}, {"name", "fileContent"}, {"path", model},
         {"sha256", sha256Hex("fbx data")}},
        {{"bytes", ImageServer::kPNG.size()}, {"contentType", "image/png"}, {"mode", "0640"}, {"name", "icon"},
         {"path", icon}, {"sha256", sha256Hex(ImageServer::kPNG)}}}},
      {"method", "POST"},
      {"scopes", {"asset:write"}},
      {"tool", "open_cloud_invoke"}};
  EXPECT_EQ(a.structured.Dump(), base::DumpCompact(expected));
  EXPECT_EQ(a.text, a.structured.Dump());

  struct Case {
    const char* name;
    std::string args;
    std::string text;  // the error's, or the files member when answered
    bool isError;
  };
  const std::string missing = w.dir.path() + "/missing.fbx";
  // An absent, null or empty files member gives []. Index 1 in "files[1] names no path" counts
  // from zero, so it is the second entry. A string in place of a list is refused.
  const Case cases[] = {
      {"no files", R"({"method":"GET","endpoint":"/x"})", "[]", false},
      {"files null", R"({"files":null})", "[]", false},
      {"files empty", R"({"files":[]})", "[]", false},
      {"a missing file", R"({"files":[{"name":"f","path":")" + missing + R"("}]})", "No file at " + missing, true},
      {"a file without a path", R"({"files":[{"name":"f","path":")" + model + R"("},{"name":"g"}]})",
       "files[1] names no path", true},
      {"files a path", R"({"files":")" + model + R"("})", "files must be a list of {name, path, contentType}", true},
  };
  int id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t.Call(++id, "open_cloud_invoke", c.args);
    const Said s = said(t, id);
    EXPECT_EQ(s.isError, c.isError) << s.text;
    if (c.isError) {
      EXPECT_EQ(s.text, c.text);
    } else {
      EXPECT_EQ(s.structured.Find("files")->Dump(), c.text);
    }
  }

  // http_get is listed with its link, and echoes without fetching.
  t.Send(R"({"jsonrpc":"2.0","id":50,"method":"tools/list","params":{}})");
  auto listed = t.Answer(50);
  ASSERT_TRUE(listed);
  const base::Value* httpGet = nullptr;
  for (const base::Value& tool : listed->Find("result")->Find("tools")->AsArray()) {
    if (tool.Find("name")->AsString() == "http_get") httpGet = &tool;
  }
  ASSERT_NE(httpGet, nullptr) << listed->Dump();
  EXPECT_EQ(httpGet->Find("inputSchema")->Dump(),
            R"({"properties":{"url":{"type":"string"}},"required":["url"],"type":"object"})");
  // A live server, so that any fetch by http_get would show in Seen. The check at the end finds
  // none.
  ImageServer server;
  const std::string args = base::Value::MakeObject({{"url", base::Value::String(server.Link("/a.png"))}}).Dump();
  t.Call(51, "http_get", args);
  const Said echo = said(t, 51);
  EXPECT_FALSE(echo.isError);
  // The text is the arguments JSON exactly as it was sent.
  EXPECT_EQ(echo.text, args);
  EXPECT_EQ(echo.structured.Find("tool")->AsString(), "http_get");
  EXPECT_EQ(echo.structured.Find("arguments")->Dump(), args);
  EXPECT_EQ(t.End(true), std::optional<int>(0));
  EXPECT_EQ(server.Seen(), std::vector<std::string>{});
}

}  // namespace
}  // namespace corvantis::e2e
