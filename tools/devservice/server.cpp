/*
 * Wires the service's calls onto an httplib server and turns each Reply into an HTTP response.
 * Host-facing API calls share one path prefix and go through a wrapper that first lets a queued
 * injected fault delay the call or answer it in place of the service. Routes under /dev call the
 * service directly, so faults never touch them. Every handler captures the Service by reference,
 * so the service must outlive the server. The root and /pair paths serve one static page that
 * lists pending codes and posts approve or deny requests to the /dev routes.
 */
#include "server.h"

#include <string_view>

namespace corvantis::devservice {
namespace {

constexpr std::string_view kAPI = "/api/studio-host/v1";

// A raw body wins over json, and an empty raw string sends the status with no body at all. With
// neither raw nor json set, only the status is sent, as for a 202 or 204.
void send(httplib::Response& res, const Reply& r) {
  res.status = r.status;
  if (r.raw) {
    if (!r.raw->empty()) res.set_content(*r.raw, "application/json");
  } else if (r.json) {
    res.set_content(base::DumpCompact(*r.json), "application/json");
  }
}

// Prefixes the API root, e.g. "/pair" becomes "/api/studio-host/v1/pair"; regex patterns are
// appended unchanged, so their capture groups still work.
std::string api(std::string_view path) { return std::string(kAPI) + std::string(path); }

// Serves an API call, unless a fault injected for `call` answers it instead.
template <typename F>
httplib::Server::Handler faulty(Service& svc, std::string call, F fn) {
  // The call name and handler are moved into the closure, while the service is captured by
  // reference and must stay alive for as long as the server can run handlers.
  return [&svc, call = std::move(call), fn = std::move(fn)](const httplib::Request& req, httplib::Response& res) {
    // Each request consumes at most one queued fault for its call name, so a fault queued with
    // count 3 affects exactly the next three requests to that call.
    if (auto f = svc.TakeFault(call)) {
      // Delay waits on the service's condition variable, so it ends early when the service stops.
      if (f->delay_ms > 0) svc.Delay(f->delay_ms);
      // A fault with status 0 only delays: control falls through and the real handler still
      // answers.
      if (f->status != 0) return send(res, *f);
    }
    send(res, fn(req));
  };
}

// The script fills the code field from the ?code= query, which is the form of verificationUrl that
// PairStart hands out.
constexpr std::string_view kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Corvantis development service</title>
<style>body{font-family:sans-serif;margin:2em;max-width:40em}input{font-size:1.2em;margin:.2em}</style></head>
<body><h1>Approve a computer</h1>
<p>Pending codes: <span id="pending">…</span></p>
<form id="f"><label>Code <input id="code" autocomplete="off"></label><br>
<label>Roblox user id <input id="user" value="1"></label><br>
<button>Approve</button> <button type="button" id="deny">Deny</button></form>
<p id="out"></p>
<script>
const q = new URLSearchParams(location.search); document.getElementById('code').value = q.get('code') || '';
fetch('/dev/pairings').then(r => r.json()).then(j => {
  document.getElementById('pending').textContent = j.pairings.map(p => p.userCode + ' (' + p.name + ')').join(', ') || 'none';
});
async function post(path, body) {
  const r = await fetch(path, {method: 'POST', headers: {'content-type': 'application/json'}, body: JSON.stringify(body)});
  document.getElementById('out').textContent = r.status + ' ' + await r.text();
}
document.getElementById('f').onsubmit = e => { e.preventDefault();
  post('/dev/approve', {userCode: document.getElementById('code').value, robloxUserId: document.getElementById('user').value}); };
document.getElementById('deny').onclick = () => post('/dev/deny', {userCode: document.getElementById('code').value});
</script></body></html>
)";

}  // namespace

void Route(httplib::Server& server, Service& svc) {
  // Each call name given to faulty must match a name that DevFaults accepts, or faults can never
  // be queued for that route.
  server.Post(api("/pair"), faulty(svc, "pair", [&svc](const httplib::Request& r) { return svc.PairStart(r.body); }));
  // The ([^/]+) group arrives in r.matches[1] as the pairing id.
  server.Post(api(R"(/pair/([^/]+)/claim)"), faulty(svc, "claim", [&svc](const httplib::Request& r) {
                return svc.Claim(r.matches[1], r.body);
              }));
  server.Post(api("/token"), faulty(svc, "token", [&svc](const httplib::Request& r) { return svc.Token(r.body); }));
  server.Post(api("/hello"), faulty(svc, "hello", [&svc](const httplib::Request& r) {
                return svc.Hello(r.get_header_value("Authorization"), r.body);
              }));
  // The wait parameter is passed as raw text; Poll parses it, rejects bad values and caps it.
  server.Get(api("/requests"), faulty(svc, "poll", [&svc](const httplib::Request& r) {
               return svc.Poll(r.get_header_value("Authorization"), r.get_param_value("wait"));
             }));
  // The captured segment is the relayed request's id, which Respond checks against the calling
  // host.
  server.Post(api(R"(/requests/([^/]+)/response)"), faulty(svc, "respond", [&svc](const httplib::Request& r) {
                return svc.Respond(r.get_header_value("Authorization"), r.matches[1], r.body);
              }));
  server.Delete(api("/host"), faulty(svc, "unpair", [&svc](const httplib::Request& r) {
                  return svc.Unpair(r.get_header_value("Authorization"));
                }));

  server.Get("/dev/pairings", [&svc](const httplib::Request&, httplib::Response& res) { send(res, svc.DevPairings()); });
  server.Post("/dev/approve",
              [&svc](const httplib::Request& r, httplib::Response& res) { send(res, svc.DevApprove(r.body)); });
  server.Post("/dev/deny", [&svc](const httplib::Request& r, httplib::Response& res) { send(res, svc.DevDeny(r.body)); });
  server.Get("/dev/hosts", [&svc](const httplib::Request&, httplib::Response& res) { send(res, svc.DevHosts()); });
  // The captured segment is the host id; this call blocks until the host answers the relay or the
  // wait in the body runs out.
  server.Post(R"(/dev/hosts/([^/]+)/relay)", [&svc](const httplib::Request& r, httplib::Response& res) {
    send(res, svc.DevRelay(r.matches[1], r.body));
  });
  server.Post(R"(/dev/hosts/([^/]+)/revoke)",
              [&svc](const httplib::Request& r, httplib::Response& res) { send(res, svc.DevRevoke(r.matches[1])); });
  server.Post("/dev/protocol",
              [&svc](const httplib::Request& r, httplib::Response& res) { send(res, svc.DevProtocol(r.body)); });
  server.Post("/dev/input-origins",
              [&svc](const httplib::Request& r, httplib::Response& res) { send(res, svc.DevInputOrigins(r.body)); });
  server.Post("/dev/faults", [&svc](const httplib::Request& r, httplib::Response& res) { send(res, svc.DevFaults(r.body)); });
  server.Get("/dev/faults", [&svc](const httplib::Request&, httplib::Response& res) { send(res, svc.DevFaultsLeft()); });

  // One handler serves both paths; the page reads any code from the query string itself.
  auto page = [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(kPage), "text/html; charset=utf-8");
  };
  server.Get("/", page);
  server.Get("/pair", page);
}

}  // namespace corvantis::devservice
