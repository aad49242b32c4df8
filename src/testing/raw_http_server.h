// Test support: a tiny HTTP server on a loopback socket whose answers are written by
// the test byte for byte, for what a real service would never send (redirects, garbage,
// oversized bodies, answers that never come).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace corvantis::testing {

class RawHttpServer {
 public:
  struct Request {
    std::string method;
    std::string target;  // path and query as sent (or host:port for CONNECT)
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int connection = 0;  // which accepted connection carried it, from 1

    // The first value of the header `name` (compared without regard to case).
    std::string Header(std::string_view name) const;
  };

  // What the server does with a request: write `bytes`, then close the connection when
  // `close`, or, when `hang`, keep it open without another byte until the server stops.
  struct Action {
    std::string bytes;
    bool close = false;
    bool hang = false;
  };

  using Handler = std::function<Action(const Request&)>;

  explicit RawHttpServer(Handler handler);
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  int Port() const { return port_; }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Requests received so far, in order.
  std::vector<Request> Seen() const;
  int Connections() const;
  // Waits until `n` requests have arrived; false when `bound` passes first.
  bool WaitRequests(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(20)) const;

  // A complete answer with a Content-Length and the given extra header lines.
  static std::string Answer(int status, std::string_view body, const std::vector<std::string>& headers = {});
  static std::string JSON(int status, std::string_view json);

 private:
  void acceptLoop();
  void serve(int fd, int connection);

  Handler handler_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Request> seen_;
  std::vector<int> fds_;
  int connections_ = 0;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace corvantis::testing
