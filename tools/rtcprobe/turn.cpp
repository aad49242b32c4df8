// coturn on loopback for the relay scenarios, with a throwaway authority for turns:.
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/process.h"
#include "probe.h"
#include "rnd/rnd.h"

namespace corvantis::rtcprobe {

// The server's log is read to its end on a thread of its own, so that it never blocks writing.
struct TurnServer {
  // The body kills and reaps the process before any member is destroyed. That closes the pipe, so
  // the drain thread's read returns and its join ends.
  base::Process process;
  std::jthread drain;
  ~TurnServer() {
    process.Kill();
    process.Wait();
  }
};

namespace {

base::Status run(std::vector<std::string> argv) {
  base::ProcessOptions o;
  o.argv = std::move(argv);
  o.in = base::Stdio::Null;
  auto out = base::RunCommand(o, {}, std::chrono::seconds(30));
  if (!out) return std::unexpected(out.error());
  // On a non-zero exit, the error names the first two words of the command, such as "openssl req",
  // followed by its standard error.
  if (out->exit_code != 0) return base::Fail("openssl", o.argv[0] + " " + o.argv[1] + ": " + out->err);
  return base::Ok();
}

// An authority and a certificate it signed for localhost and 127.0.0.1.
base::Status makeCertificates(const std::string& dir) {
  const std::string ext = dir + "/san.ext";
  std::ofstream(ext) << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
  // A self-signed authority, valid for one day. CA:TRUE and keyCertSign let clients accept it as
  // an issuer.
  if (auto s = run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", dir + "/ca.key", "-out", dir + "/ca.pem", "-days", "1", "-subj", "/CN=rtcprobe CA",
                    "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
      !s) {
    return s;
  }
  // A fresh key and a signing request for localhost.
  if (auto s = run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", dir + "/turn.key", "-out", dir + "/turn.csr", "-subj", "/CN=localhost"});
      !s) {
    return s;
  }
  // The authority signs the request with the SAN extension file, so the certificate matches both
  // localhost and 127.0.0.1. -CAcreateserial leaves a serial file in dir.
  return run({"openssl", "x509", "-req", "-in", dir + "/turn.csr", "-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key",
              "-CAcreateserial", "-out", dir + "/turn.pem", "-days", "1", "-extfile", ext});
}

// A port the kernel picks for TCP that is free for UDP too.
int freePort() {
  for (int tries = 0; tries < 50; ++tries) {
    // Binding port 0 on loopback lets the kernel pick a TCP port, and getsockname reads it back
    // into a.
    const int t = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(t, reinterpret_cast<sockaddr*>(&a), &len);
    const int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Binding UDP to the same address and port tests whether it is free. Both sockets are closed
    // before returning, so the port is not held for the caller.
    const bool udp_free = ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(u);
    ::close(t);
    if (udp_free) return ntohs(a.sin_port);
  }
  // After 50 ports that were not free for UDP, 0 is returned.
  return 0;
}

}  // namespace

base::Result<std::shared_ptr<TurnServer>> StartTurn(const std::string& transport, const std::string& dir,
                                                     TurnEntry& entry) {
  // One port serves turn: over UDP and TCP; the other serves turns: over TLS.
  const int port = freePort(), tls_port = freePort();
  if (port == 0 || tls_port == 0) return base::Fail("turn", "no free port for the TURN server");
  if (auto s = makeCertificates(dir); !s) return std::unexpected(s.error());
  entry.username = "viewer";
  // Each server gets a fresh random password.
  entry.credential = "relay-" + std::to_string(rnd::U64());
  base::ProcessOptions o;
  // The log goes to stdout, which is piped here; DTLS listening is turned off.
  o.argv = {"turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1", "--allow-loopback-peers",
            "--lt-cred-mech", "--user=" + entry.username + ":" + entry.credential, "--realm=corvantis", "--no-cli",
            "--no-dtls", "--log-file=stdout", "--simple-log", "--db=" + dir + "/turndb", "--pidfile=" + dir + "/pid",
            "-p", std::to_string(port), "--tls-listening-port=" + std::to_string(tls_port),
            "--cert=" + dir + "/turn.pem", "--pkey=" + dir + "/turn.key"};
  o.in = base::Stdio::Null;
  o.out = base::Stdio::Pipe;
  o.err = base::Stdio::Null;
  o.die_with_parent = true;
  auto p = base::Process::Start(o);
  if (!p) return std::unexpected(p.error());
  auto server = std::make_shared<TurnServer>(std::move(*p));
  // coturn says how many relay servers it runs once all of its listeners are open.
  std::string log;
  char buf[4096];
  // Reading stops at the marker line. If the output ends first, the command fails with the log
  // read so far, and dropping server kills the process.
  while (log.find("Total General servers") == std::string::npos) {
    auto n = server->process.ReadStdout(buf, sizeof buf);
    if (!n || *n == 0) return base::Fail("turn", "the TURN server ended before it listened: " + log);
    log.append(buf, *n);
  }
  // The thread keeps a raw pointer; it is a member of that same server and is joined when the
  // server is destroyed.
  server->drain = std::jthread([s = server.get()] {
    char b[4096];
    for (;;) {
      auto n = s->process.ReadStdout(b, sizeof b);
      if (!n || *n == 0) return;
    }
  });
  // Any transport other than udp or tcp gets turns: with the name localhost, so the name check
  // matches the certificate's SAN; ca_file points the client at the authority.
  if (transport == "udp") {
    entry.urls = {"turn:127.0.0.1:" + std::to_string(port) + "?transport=udp"};
  } else if (transport == "tcp") {
    entry.urls = {"turn:127.0.0.1:" + std::to_string(port) + "?transport=tcp"};
  } else {
    entry.urls = {"turns:localhost:" + std::to_string(tls_port) + "?transport=tcp"};
    entry.ca_file = dir + "/ca.pem";
  }
  return server;
}

}  // namespace corvantis::rtcprobe
