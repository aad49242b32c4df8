// The host's file tools end to end: a paired `corvantis host run`, the stand-in service
// announcing an https origin on loopback, and the stand-in Studio taking the files. The origin's
// certificate comes from a throwaway authority that only the host's private mount namespace
// trusts: there a bundle of the system's authorities plus that one is bound over the bundle
// libcurl reads, so the product verifies TLS exactly as it does anywhere else.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "host_env.h"
#include "testing/test_ca.h"

namespace corvantis {
namespace {

using e2e::SceneEditor;
using e2e::SessionsHost;
using Json = base::Json;

// The CA bundle Debian's libcurl reads, or empty.
std::string curlBundle() {
  base::ProcessOptions o;
  o.argv = {"curl-config", "--ca"};
  o.in = base::Stdio::Null;
  o.out = base::Stdio::Pipe;
  o.err = base::Stdio::Pipe;
  auto r = base::RunCommand(o, {}, std::chrono::seconds(10));
  if (!r || r->exit_code != 0) return "";
  std::string path = r->out;
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  return path;
}

// The programs that run a command in a private mount namespace where `bundle` is bound over
// `target`; empty (with why) when this machine refuses such namespaces.
std::vector<std::string> privateMounts(const std::string& bundle, const std::string& target, std::string* why) {
  std::vector<std::string> wrap = {"unshare", ::geteuid() == 0 ? "-m" : "-rm", "--propagation", "private",
                                   "sh", "-c", "mount --bind \"$0\" \"$1\" && shift && exec \"$@\"", bundle, target};
  base::ProcessOptions o;
  o.argv = wrap;
  o.argv.insert(o.argv.end(), {"cmp", "-s", bundle, target});
  o.in = base::Stdio::Null;
  o.out = base::Stdio::Pipe;
  o.err = base::Stdio::Pipe;
  auto r = base::RunCommand(o, {}, std::chrono::seconds(10));
  if (r && r->exit_code == 0) return wrap;
  *why = r ? r->err : r.error().message();
  return {};
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string png(char fill) {
  std::string p = "\x89PNG\r\n\x1a\n";
  p.resize(2048, fill);
  return p;
}

std::string sha256Hex(const std::string& bytes) {
  const base::Digest d = base::Sha256(bytes);
  return base::HexLower(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

bool listening(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(std::chrono::seconds(2));
  return static_cast<bool>(c.Get("/"));
}

std::vector<std::string> toolNames(const Json& list) {
  std::vector<std::string> names;
  for (const Json& t : list["json"]["result"]["tools"]) names.push_back(t["name"]);
  return names;
}

Json callTool(const std::string& name, const Json& arguments, const std::string& key) {
  return Json{{"jsonrpc", "2.0"},
              {"id", key},
              {"method", "tools/call"},
              {"params", {{"name", name}, {"arguments", arguments}, {"_meta", {{"remote_roblox_studio.operation_key", key}}}}}};
}

TEST(InputsE2E, TheHostFetchesFromTheAnnouncedOriginAndHandsStudioTheFiles) {
  testing::TempDir dir;
  const testing::TestCA ca = testing::MakeTestCA(dir.path());
  ASSERT_FALSE(ca.caFile.empty());
  const std::string target = curlBundle();
  if (target.empty() || !std::filesystem::exists(target)) GTEST_SKIP() << "no CA bundle from curl-config --ca";
  const std::string bundle = dir.path() + "/bundle.pem";
  {
    std::ofstream out(bundle, std::ios::binary);
    out << readFile(target) << "\n" << readFile(ca.caFile);
  }
  std::string why;
  const auto wrap = privateMounts(bundle, target, &why);
  if (wrap.empty()) GTEST_SKIP() << "no private mount namespace here: " << why;

  // The agent's files, on an https origin on loopback.
  httplib::SSLServer files(ca.certFile.c_str(), ca.keyFile.c_str());
  std::mutex seenMu;
  std::vector<std::string> seen;
  files.Get("/a.png", [](const httplib::Request&, httplib::Response& r) { r.set_content(png('a'), "image/png"); });
  files.Get("/b.png", [](const httplib::Request&, httplib::Response& r) { r.set_content(png('b'), "image/png"); });
  files.Get("/big.png", [](const httplib::Request&, httplib::Response& r) {
    r.set_content(std::string(5 * 1024 * 1024 + 1, 'x'), "image/png");
  });
  files.Get("/moved.png", [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/a.png"); });
  files.set_logger([&](const httplib::Request& req, const httplib::Response&) {
    std::lock_guard lock(seenMu);
    seen.push_back(req.path);
  });
  files.set_keep_alive_max_count(1);
  const int port = files.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { files.listen_after_bind(); });
  while (!files.is_running()) std::this_thread::yield();
  struct Stop {
    httplib::SSLServer& s;
    std::thread& t;
    ~Stop() {
      s.stop();
      t.join();
    }
  } stop{files, serving};
  const std::string origin = "https://127.0.0.1:" + std::to_string(port);

  SessionsHost t({"--input-origin", origin});
  t.env.wrap = wrap;
  const std::string record = dir.path() + "/studio-received.jsonl";
  t.env.extra = {{"FAKESTUDIO_ARGS", "--record " + record}};
  t.Scene(Json{{"studios", {SceneEditor("e1", "1818", "Obby")}}});
  ASSERT_TRUE(t.Start()) << (t.host ? t.host->Log() : "");
  const auto session = t.OpenSession("1818");
  ASSERT_FALSE(session.base.empty());

  // The announced origin brings the host's three file tools, after Studio's.
  const Json list = t.Mcp(session, Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}});
  auto names = toolNames(list);
  ASSERT_GE(names.size(), 3u) << list.dump();
  EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
            (std::vector<std::string>{"remote_roblox_studio_store_image", "remote_roblox_studio_upload_image",
                                      "remote_roblox_studio_open_cloud_invoke"}));

  // store_image: Studio read the staged file, owner-only, and nothing is left behind.
  const Json stored = t.Mcp(session, callTool("remote_roblox_studio_store_image",
                                              Json{{"url", origin + "/a.png"}, {"file_name", "a.png"}}, "e2e-store-1"));
  ASSERT_EQ(stored["status"], 200) << stored.dump();
  const Json report = stored["json"]["result"]["structuredContent"];
  EXPECT_EQ(report["sha256"], sha256Hex(png('a'))) << stored.dump();
  EXPECT_EQ(report["mode"], "0600");
  EXPECT_EQ(report["dirMode"], "0700");
  const std::string inputs = t.env.home + "/inputs";
  std::error_code ec;
  EXPECT_TRUE(!std::filesystem::exists(inputs, ec) || std::filesystem::is_empty(inputs, ec)) << "files left in " << inputs;

  // upload_image with two links: Studio fetched both over loopback; the answer names the agent's.
  const std::string a = origin + "/a.png", b = origin + "/b.png";
  const Json uploaded = t.Mcp(session, callTool("remote_roblox_studio_upload_image",
                                                Json{{"files", {{{"url", a}, {"file_name", "a.png"}}, {{"url", b}, {"file_name", "b.png"}}}}},
                                                "e2e-upload-1"));
  ASSERT_EQ(uploaded["status"], 200) << uploaded.dump();
  const Json images = uploaded["json"]["result"]["structuredContent"]["images"];
  ASSERT_EQ(images.size(), 2u) << uploaded.dump();
  EXPECT_EQ(images[0]["url"], a);
  EXPECT_EQ(images[1]["url"], b);
  EXPECT_EQ(images[0]["status"], 200);
  EXPECT_EQ(images[1]["sha256"], sha256Hex(png('b')));
  const std::string said = uploaded["json"]["result"]["content"][0]["text"];
  EXPECT_EQ(said.find("http://127.0.0.1"), std::string::npos) << said;
  // The loopback server Studio fetched from is closed.
  std::string loopback;
  const std::string recorded = readFile(record);  // the lines below are views into it
  for (const std::string_view line : base::Split(recorded, '\n')) {
    const Json j = Json::parse(line, nullptr, false);
    if (j.is_object() && j.value("method", "") == "tools/call" && j["params"].value("name", "") == "upload_image") {
      loopback = j["params"]["arguments"]["imagePaths"][0];
    }
  }
  ASSERT_TRUE(loopback.starts_with("http://127.0.0.1:")) << loopback;
  EXPECT_FALSE(listening(std::stoi(loopback.substr(std::string("http://127.0.0.1:").size()))));

  // Refused links, a size over the limit and a redirect answer their sentences; the redirect's
  // target is never asked for.
  {
    std::lock_guard lock(seenMu);
    seen.clear();
  }
  const std::string denied = "That image link is not one this Studio may fetch.";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:" + std::to_string(port) + "/a.png", denied},
      {"https://127.0.0.1:" + std::to_string(port) + "@evil.example/a.png", denied},
      {"https://localhost:" + std::to_string(port) + "/a.png", denied},
      {origin + "/big.png", "That image is over 5 MB."},
      {origin + "/moved.png", "The image could not be fetched. Try again."},
  };
  int n = 0;
  for (const auto& [link, sentence] : cases) {
    const Json r = t.Mcp(session, callTool("remote_roblox_studio_store_image", Json{{"url", link}, {"file_name", "x.png"}},
                                           "e2e-refused-" + std::to_string(++n)));
    EXPECT_EQ(r["json"]["result"]["content"][0]["text"], sentence) << link << ": " << r.dump();
    EXPECT_EQ(r["json"]["result"]["isError"], true) << link;
  }
  {
    std::lock_guard lock(seenMu);
    EXPECT_EQ(seen, (std::vector<std::string>{"/big.png", "/moved.png"}));
  }

  // With no origin announced any more, the next hello takes the file tools away.
  t.svc.CallJSON("POST", "/dev/input-origins", R"({"origins":[]})");
  bool gone = false;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !gone && std::chrono::steady_clock::now() < until;) {
    names = toolNames(t.Mcp(session, Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}}));
    gone = !names.empty() && names.back() != "remote_roblox_studio_open_cloud_invoke";
  }
  EXPECT_TRUE(gone) << "the file tools are still listed";
  const Json none = t.Mcp(session, callTool("remote_roblox_studio_store_image",
                                            Json{{"url", origin + "/a.png"}, {"file_name", "a.png"}}, "e2e-none-1"));
  EXPECT_EQ(none["json"]["result"]["content"][0]["text"], "This Studio cannot take files.") << none.dump();
}

}  // namespace
}  // namespace corvantis
