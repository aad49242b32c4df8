// The stand-in Studio as real processes: installed into a private local folder, started on a
// place file, listed and identified by its MCP server, and ended by a close request or by
// its version folder going away.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "testing/locations.h"
#include "testing/temp_dir.h"

namespace corvantis::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct World {
  testing::TempDir dir;
  std::string local = dir.path() + "/local";
  std::string roaming = dir.path() + "/roaming";
  std::string editors = local + "/Roblox/fakestudio/editors";

  base::ProcessOptions Options(std::vector<std::string> argv) const {
    base::ProcessOptions o;
    o.argv = std::move(argv);
    o.env = {{"LOCALAPPDATA", local}, {"APPDATA", roaming}, {"FAKESTUDIO_STATE", std::nullopt},
             {"FAKESTUDIO_STUDIO_ARGS", std::nullopt}};
    o.in = base::Stdio::Null;
    o.out = base::Stdio::Pipe;
    o.err = base::Stdio::Pipe;
    o.die_with_parent = true;
    return o;
  }

  base::CommandOutput Run(std::vector<std::string> argv, std::string_view input = {}) const {
    auto r = base::RunCommand(Options(std::move(argv)), input, 30s);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : base::CommandOutput{};
  }

  base::CommandOutput Tool(std::vector<std::string> args) const {
    args.insert(args.begin(), testing::ToolsDir() + "/fakestudio/corvantis-fakestudio");
    return Run(std::move(args));
  }

  // The MCP server's answers to `calls` (tool name, arguments), after an initialize.
  std::vector<base::Value> Ask(const std::string& mcp, const std::vector<std::pair<std::string, std::string>>& calls) const {
    std::string input = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})" "\n";
    for (size_t i = 0; i < calls.size(); ++i) {
      input += R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 1) + R"(,"method":"tools/call","params":{"name":")" +
               calls[i].first + R"(","arguments":)" + calls[i].second + "}}\n";
    }
    std::vector<base::Value> out;
    const base::CommandOutput r = Run({mcp}, input);
    for (std::string_view line : base::Split(r.out, '\n')) {
      if (line.empty()) continue;
      auto v = base::Value::Parse(line);
      EXPECT_TRUE(v) << line;
      if (!v) continue;
      const base::Value* id = v->Find("id");
      if (id != nullptr && id->NumberText() == "0") continue;
      const base::Value* result = v->Find("result");
      EXPECT_NE(result, nullptr) << line;
      if (result == nullptr) continue;
      // The first text block, parsed when it is JSON.
      const std::string& text = result->Find("content")->AsArray().at(0).Find("text")->AsString();
      auto parsed = base::Value::Parse(text);
      out.push_back(parsed ? std::move(*parsed) : base::Value::String(text));
    }
    return out;
  }

  std::vector<std::string> Listed(const std::string& mcp) const {
    std::vector<std::string> ids;
    auto answers = Ask(mcp, {{"list_roblox_studios", "{}"}});
    EXPECT_EQ(answers.size(), 1u);
    if (answers.empty()) return ids;
    for (const base::Value& s : answers[0].Find("studios")->AsArray()) ids.push_back(s.Find("id")->AsString());
    return ids;
  }

  size_t Records() const {
    std::error_code ec;
    size_t n = 0;
    for (fs::directory_iterator it(editors, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  }
};

// A started Studio, handed over once it has said that its editor is recorded.
struct Studio {
  std::optional<base::Process> proc;
  std::string id;

  Studio(const World& w, const std::string& exe, std::vector<std::string> args,
         std::optional<std::string> studioArgs = std::nullopt) {
    args.insert(args.begin(), exe);
    auto o = w.Options(std::move(args));
    if (studioArgs) o.env.emplace_back("FAKESTUDIO_STUDIO_ARGS", *studioArgs);
    auto p = base::Process::Start(o);
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    if (!p) return;
    proc.emplace(std::move(*p));
    char buf[256];
    while (id.find('\n') == std::string::npos) {
      auto n = proc->ReadStdout(buf, sizeof buf);
      if (!n || *n == 0) break;
      id.append(buf, *n);
    }
    id = std::string(base::TrimSpace(id));
  }
  ~Studio() {
    if (proc && !proc->WaitFor(0ms)) {
      proc->Kill();
      proc->Wait();
    }
  }
};

TEST(FakeStudio, InstallsStartsListsIdentifiesAndEnds) {
  World w;
  const base::CommandOutput installed = w.Tool({"install", "--version", "version-e2e"});
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  const std::string folder = w.local + "/Roblox/Versions/version-e2e";
  EXPECT_EQ(installed.out, folder + "\n");
  for (const char* name : {"RobloxStudioBeta.exe", "RobloxStudioInstaller.exe", "StudioMCP.exe", "content"}) {
    EXPECT_TRUE(fs::exists(folder + "/" + name)) << name;
  }
  std::ifstream reg(w.roaming + "/Corvantis/registry.json");
  const std::string registry((std::istreambuf_iterator<char>(reg)), std::istreambuf_iterator<char>());
  EXPECT_NE(registry.find(base::Value::String(folder + "/content").Dump()), std::string::npos) << registry;
  EXPECT_NE(registry.find(base::Value::String("\"" + folder + "/RobloxStudioBeta.exe\" %1").Dump()), std::string::npos)
      << registry;
  ASSERT_EQ(w.Tool({"sign-in", "4242"}).exit_code, 0);

  const std::string exe = folder + "/RobloxStudioBeta.exe";
  const std::string mcp = folder + "/StudioMCP.exe";
  const std::string place = w.dir.path() + "/My Place.rbxlx";
  std::ofstream(place) << "\xEF\xBB\xBF  <roblox version=\"4\">\n</roblox>\n";
  std::ofstream(w.dir.path() + "/text.rbxl") << "<robloxy>";

  // Files that are no places open no editor.
  for (const std::string& bad : {w.dir.path() + "/missing.rbxl", w.dir.path() + "/text.rbxl"}) {
    EXPECT_EQ(w.Run({exe, bad}).exit_code, 1) << bad;
    EXPECT_EQ(w.Records(), 0u) << bad;
  }

  Studio file(w, exe, {"--LocalPlaceFILE", place});
  Studio link(w, exe, {"roblox-studio:1+launchmode:edit+task:EditPlace+placeId:1818+universeId:13058"}, "--mode play");
  ASSERT_FALSE(file.id.empty());
  ASSERT_FALSE(link.id.empty());
  EXPECT_EQ(w.Listed(mcp), (std::vector<std::string>{file.id, link.id}));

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
  EXPECT_EQ(answers[0].Dump(), R"x({"studios":[{"file":)x" + base::Value::String(place).Dump() + R"x(,"id":")x" + file.id +
                                   R"x(","mode":"edit","name":"My Place.rbxlx"},{"file":"","id":")x" + link.id +
                                   R"x(","mode":"play","name":"Place (placeId: 1818)"}]})x");
  EXPECT_EQ(answers[1].Dump(),
            R"x({"creatorId":"4242","creatorType":"User","name":"My Place","placeId":"0","universeId":"0","userId":"4242"})x");
  EXPECT_NE(answers[2].Dump().find("not available in Play Mode"), std::string::npos) << answers[2].Dump();
  EXPECT_EQ(answers[3].Dump(),
            R"x({"creatorId":"4242","creatorType":"User","name":"Place","placeId":"1818","universeId":"13058","userId":"4242"})x");

  // The account signed in now decides: its switch off hides the running editors.
  struct Case {
    std::vector<std::string> setup;
    bool listed;
  };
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
    EXPECT_EQ(w.Listed(mcp).size(), c.listed ? 2u : 0u) << c.setup[0] << " " << c.setup[2];
  }
  ASSERT_EQ(w.Tool({"mcp-switch", "4242", "none"}).exit_code, 0);

  // A record whose process id now names another process is not listed.
  std::ofstream(w.editors + "/" + std::to_string(::getpid()) + ".json")
      << R"({"id":"reused","pid":)" << ::getpid() << R"(,"startTicks":1})";
  EXPECT_EQ(w.Listed(mcp), (std::vector<std::string>{file.id, link.id}));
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
  ASSERT_EQ(w.Tool({"install"}).exit_code, 0);
  const std::string folder = w.local + "/Roblox/Versions/version-fake0001";
  Studio studio(w, folder + "/RobloxStudioBeta.exe", {}, "--ignore-close");
  ASSERT_FALSE(studio.id.empty());
  studio.proc->Terminate();
  EXPECT_FALSE(studio.proc->WaitFor(500ms));
  EXPECT_EQ(w.Listed(folder + "/StudioMCP.exe"), std::vector<std::string>{studio.id});
  // Killed, it leaves its record behind; ended but not yet reaped, it is gone all the same.
  studio.proc->Kill();
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(studio.proc->Pid()), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(w.Listed(folder + "/StudioMCP.exe"), std::vector<std::string>{});
  EXPECT_EQ(w.Records(), 1u);
}

}  // namespace
}  // namespace corvantis::e2e
