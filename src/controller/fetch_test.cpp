// Fetching remote inputs from an https server on loopback whose certificate a throwaway
// authority signed, with the limits made small.
#include "controller/fetch.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "base/signal.h"
#include "controller/inputs.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"

namespace corvantis::controller {
namespace {

using namespace std::chrono_literals;

// The byte limit every fetch here uses; /exact sits on it and /over is one byte past it.
constexpr size_t kLimit = 1000;

// The PNG signature padded with 'p' to `size` bytes.
std::string png(size_t size) {
  std::string p = "\x89PNG\r\n\x1a\n";
  p.resize(size, 'p');
  return p;
}
// `size` bytes in all, with the JPEG start bytes first and its end marker last.
std::string jpeg(size_t size) {
  std::string j = "\xff\xd8\xff";
  j.resize(size - 2, 'j');
  return j + "\xff\xd9";
}

class ControllerFetch : public ::testing::Test {
 protected:
  // Members are built in declaration order, so dir and then ca exist before the server loads ca's
  // certificate and key.
  ControllerFetch() : ca(testing::MakeTestCA(dir.path())), server(ca.certFile.c_str(), ca.keyFile.c_str()) {
    server.Get("/ok.png", [](const httplib::Request&, httplib::Response& r) { r.set_content(png(100), "image/png"); });
    server.Get("/ok.jpg", [](const httplib::Request&, httplib::Response& r) { r.set_content(jpeg(100), "image/jpeg"); });
    server.Get("/text", [](const httplib::Request&, httplib::Response& r) { r.set_content(std::string(100, 't'), "text/plain"); });
    server.Get("/exact", [](const httplib::Request&, httplib::Response& r) { r.set_content(png(kLimit), "image/png"); });
    server.Get("/over", [](const httplib::Request&, httplib::Response& r) { r.set_content(png(kLimit + 1), "image/png"); });
    // Sent in chunks with no declared length, so the limit has to be enforced while the body is
    // read.
    server.Get("/chunked-over", [](const httplib::Request&, httplib::Response& r) {
      r.set_chunked_content_provider("image/png", [](size_t, httplib::DataSink& sink) {
        const std::string body = png(kLimit + 1);
        for (size_t at = 0; at < body.size(); at += 100) sink.write(body.data() + at, std::min<size_t>(100, body.size() - at));
        sink.done();
        return true;
      });
    });
    server.Get("/missing", [](const httplib::Request&, httplib::Response& r) { r.status = 404; });
    // /target counts its visits, so following this redirect would show in targetSeen.
    server.Get("/redirect", [this](const httplib::Request&, httplib::Response& r) {
      r.set_redirect(origin() + "/target", 302);
    });
    server.Get("/target", [this](const httplib::Request&, httplib::Response& r) {
      ++targetSeen;
      r.set_content(png(100), "image/png");
    });
    // Holds the response until release fires or 30 s pass, longer than the test's 300 ms timeout.
    server.Get("/slow", [this](const httplib::Request&, httplib::Response& r) {
      release.WaitFor(30s);
      r.set_content(png(100), "image/png");
    });
    // One request per connection, so that stopping waits for no idle connection.
    server.set_keep_alive_max_count(1);
    // Binds a free loopback port, then waits until the server runs before the test starts.
    port = server.bind_to_any_port("127.0.0.1");
    serving = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
  }
  // Fires release first so a waiting /slow handler returns, then stops the server and joins its
  // thread.
  ~ControllerFetch() override {
    release.Fire();
    server.stop();
    serving.join();
  }

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port); }
  static api::Link link(const std::string& text) {
    auto l = api::Link::Parse(text);
    EXPECT_TRUE(l && *l) << text;
    return std::move(**l);
  }
  // Every fetch uses kind "image", so the error codes read image_fetch_failed and image_too_large.
  base::Result<std::string> get(api::Transport& client, const std::string& path,
                                std::chrono::milliseconds time = 10s) {
    return fetch(base::Context::Background(), client, link(origin() + path), kLimit, "image", time);
  }

  testing::TempDir dir;
  testing::TestCA ca;
  httplib::SSLServer server;
  int port = 0;
  std::thread serving;
  std::atomic<int> targetSeen{0};
  base::Signal release;
  // Trusts the test authority's certificate file, which lets it reach this server; it is declared
  // after ca, so that file exists.
  api::Transport trusting{api::TransportSettings{.direct = true, .ca_file = ca.caFile}};
};

TEST_F(ControllerFetch, FetchesOnlyWholeBodiesWithinTheLimitAndFollowsNoRedirect) {
  // A body of exactly kLimit bytes is read whole.
  auto ok = get(trusting, "/exact");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->size(), kLimit);
  struct Case {
    const char* path;
    const char* code;
  };
  const Case cases[] = {
      {"/over", "image_too_large"},
      {"/chunked-over", "image_too_large"},
      {"/missing", "image_fetch_failed"},
      {"/redirect", "image_fetch_failed"},
  };
  for (const Case& c : cases) {
    auto r = get(trusting, c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().code(), c.code) << c.path;
  }
  // Zero visits to /target shows the 302 was refused rather than followed.
  EXPECT_EQ(targetSeen, 0) << "a redirect was followed";
  // The sentence comes from the error alone and does not reflect the 1000-byte limit used here.
  EXPECT_EQ(inputSentence(get(trusting, "/over").error()), "That image is over 5 MB.");

  // The 300 ms timeout ends first, and a timeout is fetch_failed.
  auto late = get(trusting, "/slow", 300ms);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().code(), "image_fetch_failed");

  // Another authority's trust does not reach this server.
  api::Transport other{api::TransportSettings{.direct = true, .ca_file = ca.otherCA}};
  // With a transport trusting another authority, the handshake fails and is reported as
  // fetch_failed.
  auto untrusted = get(other, "/ok.png");
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error().code(), "image_fetch_failed");
}

TEST_F(ControllerFetch, ImagesComeOnlyFromAllowedLinksAndArePngOrJpeg) {
  // Only this exact origin is allowed.
  const std::set<std::string> allowed = {origin()};
  const fetchLimits limits{.imageBytes = kLimit, .imageTime = 10s, .fileBytes = kLimit, .fileTime = 10s};
  auto image = [&](const std::string& url) {
    const base::Value v = base::Value::String(url);
    return fetchImage(base::Context::Background(), trusting, allowed, &v, limits);
  };
  // The link is accepted with surrounding spaces.
  auto p = image("  " + origin() + "/ok.png ");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->extension, "png");
  EXPECT_EQ(p->data, png(100));
  EXPECT_EQ(image(origin() + "/ok.jpg")->extension, "jpg");
  // A 100-byte text body has neither signature.
  EXPECT_EQ(image(origin() + "/text").error().code(), "invalid_image");
  // Refused in turn: plain http, another port, a link with credentials, the same host by name, and
  // text that is no link.
  for (const std::string& denied : {"http://127.0.0.1:" + std::to_string(port) + "/ok.png",
                                    "https://127.0.0.1:" + std::to_string(port + 1) + "/ok.png",
                                    "https://u:p@127.0.0.1:" + std::to_string(port) + "/ok.png",
                                    "https://localhost:" + std::to_string(port) + "/ok.png", std::string("not a link")}) {
    auto r = image(denied);
    ASSERT_FALSE(r.has_value()) << denied;
    EXPECT_EQ(r.error().code(), "image_url_denied") << denied;
    EXPECT_EQ(inputSentence(r.error()), "That image link is not one this Studio may fetch.");
  }
  // A non-string value is refused the same way.
  const base::Value number = base::Value::Integer(1);
  EXPECT_EQ(fetchImage(base::Context::Background(), trusting, allowed, &number, limits).error().code(), "image_url_denied");
}

}  // namespace
}  // namespace corvantis::controller
