// ICE over libnice, on the peer's loop.
#include <memory>
#include <string>
#include <vector>

#include "rtc/ice.h"
#include "rtc/nice_lib.h"

namespace corvantis::rtc {
namespace {

// The stream is added with one component, and every call on it names this one.
constexpr guint kComponent = 1;

// How long closing waits for the TURN servers to confirm that our allocations are released.
constexpr guint kReleaseMs = 500;

// One Ice agent over libnice. Start configures and gathers, the libnice signals and receiver feed
// Events back on the loop's context, and the destructor tears down in a fixed order.
class NiceIce final : public Ice {
 public:
  NiceIce(const NiceLib* g, Events events) : g_(g), events_(std::move(events)) {}

  // Signal handlers go first, so the loop iterations inside releaseRelays cannot call onGathered
  // or onState on an object being destroyed. The receiver is then swapped or detached before the
  // stream goes, so onRecv never runs with a dangling `this`.
  ~NiceIce() override {
    if (agent_ == nullptr) return;
    for (gulong h : handlers_) g_->signal_handler_disconnect(agent_, h);
    if (relayed_) {
      // libnice reads its sockets, the servers' answers among them, only while a receiver is
      // attached: one that drops what the viewer still sends.
      g_->agent_attach_recv(agent_, stream_, kComponent, ctx_, [](NiceAgent*, guint, guint, guint, gchar*, gpointer) {},
                            nullptr);
      // Only when relays were configured; without them there are no allocations to release and
      // closing does not wait.
      releaseRelays();
    }
    // Detaching replaces both onRecv and the no-op receiver, so nothing is delivered while the
    // stream is removed and the agent unreferenced.
    g_->agent_attach_recv(agent_, stream_, kComponent, ctx_, nullptr, nullptr);
    g_->agent_remove_stream(agent_, stream_);
    g_->object_unref(agent_);
  }

  // Our TURN allocations are released on their servers (a refresh with no lifetime, sent at
  // once) instead of being left to expire there minutes later. The loop runs on here until the
  // servers confirm, for at most kReleaseMs; a confirmation that comes later finds the note
  // abandoned and frees it.
  void releaseRelays() {
    // The note the close callback writes to. It lives on the heap because the callback may run
    // after this function has returned.
    struct Release {
      bool done = false, abandoned = false;
    };
    auto* release = new Release;
    g_->agent_close_async(
        agent_,
        [](GObject*, GAsyncResult*, gpointer data) {
          auto* r = static_cast<Release*>(data);
          if (r->abandoned) {
            delete r;
          } else {
            r->done = true;
          }
        },
        release);
    // `late` is on the stack. That is sound only because the timer source is destroyed below
    // before returning, so its callback cannot write here afterwards.
    bool late = false;
    GSource* bound = g_->timeout_source_new(kReleaseMs);
    g_->source_set_callback(
        bound,
        [](gpointer data) -> gboolean {
          *static_cast<bool*>(data) = true;
          return G_SOURCE_REMOVE;
        },
        &late, nullptr);
    g_->source_attach(bound, ctx_);
    while (!release->done && !late) g_->main_context_iteration(ctx_, TRUE);
    g_->source_destroy(bound);
    g_->source_unref(bound);
    // Exactly one side frees the note: this one when close finished in time, otherwise the
    // callback, once it sees `abandoned`.
    if (release->done) {
      delete release;
    } else {
      release->abandoned = true;
    }
  }

  base::Status Start(Loop& loop, const IceSettings& s) {
    ctx_ = static_cast<GMainContext*>(loop.Context());
    // Consent freshness makes libnice keep checking the selected pair, so a viewer that stops
    // answering shows up as a state change.
    auto options = static_cast<NiceAgentOption>(NICE_AGENT_OPTION_CONSENT_FRESHNESS);
    agent_ = g_->agent_new_full(ctx_, NICE_COMPATIBILITY_RFC5245, options);
    if (agent_ == nullptr) return base::Fail("ice_failed", "libnice made no agent");
    // ICE-TCP is off, so the gathered host candidates are UDP only. Force-relay follows
    // relay_only, so only relay candidates are gathered then.
    g_->object_set(agent_, "controlling-mode", static_cast<gboolean>(s.controlling), "upnp", FALSE, "ice-tcp", FALSE,
                   "ice-udp", TRUE, "force-relay", static_cast<gboolean>(s.relay_only), nullptr);
    if (s.stun) {
      g_->object_set(agent_, "stun-server", s.stun->first.c_str(), "stun-server-port", static_cast<guint>(s.stun->second),
                     nullptr);
    }
    const std::vector<std::string> addresses = s.addresses.empty() ? LocalAddresses() : s.addresses;
    // Addresses libnice cannot parse are skipped silently; gathering then uses whatever was added.
    for (const std::string& a : addresses) {
      NiceAddress addr;
      g_->address_init(&addr);
      if (g_->address_set_from_string(&addr, a.c_str())) g_->agent_add_local_address(agent_, &addr);
    }
    stream_ = g_->agent_add_stream(agent_, 1);
    if (stream_ == 0) return base::Fail("ice_failed", "libnice made no stream");
    // Recorded so the destructor knows whether there are TURN allocations to release.
    relayed_ = !s.relays.empty();
    for (const IceRelay& r : s.relays) {
      const NiceRelayType type = r.transport == IceRelay::Transport::Tcp ? NICE_RELAY_TYPE_TURN_TCP : NICE_RELAY_TYPE_TURN_UDP;
      // Any relay refused fails the whole Start. Earlier relays stay set on the agent, which the
      // destructor then releases.
      if (!g_->agent_set_relay_info(agent_, stream_, kComponent, r.ip.c_str(), r.port, r.username.c_str(),
                                    r.credential.c_str(), type)) {
        return base::Fail("ice_failed", "libnice refused the relay " + r.ip + ":" + std::to_string(r.port));
      }
    }
    // Handlers and the receiver are connected before gathering starts, so neither the
    // gathering-done signal nor an early datagram is missed.
    handlers_.push_back(g_->signal_connect_data(agent_, "candidate-gathering-done", G_CALLBACK(&NiceIce::onGathered), this,
                                                nullptr, static_cast<GConnectFlags>(0)));
    handlers_.push_back(g_->signal_connect_data(agent_, "component-state-changed", G_CALLBACK(&NiceIce::onState), this,
                                                nullptr, static_cast<GConnectFlags>(0)));
    g_->agent_attach_recv(agent_, stream_, kComponent, ctx_, &NiceIce::onRecv, this);
    if (!g_->agent_gather_candidates(agent_, stream_)) return base::Fail("ice_failed", "libnice could not gather candidates");
    gchar* ufrag = nullptr;
    gchar* pwd = nullptr;
    // If the credentials cannot be read, Ufrag and Password stay empty rather than failing Start.
    if (g_->agent_get_local_credentials(agent_, stream_, &ufrag, &pwd)) {
      ufrag_ = ufrag;
      pwd_ = pwd;
    }
    g_->free(ufrag);
    g_->free(pwd);
    return {};
  }

  std::string Ufrag() const override { return ufrag_; }
  std::string Password() const override { return pwd_; }
  bool Gathered() const override { return gathered_; }

  std::vector<std::string> Candidates() const override {
    std::vector<std::string> out;
    GSList* list = g_->agent_get_local_candidates(agent_, stream_, kComponent);
    for (GSList* it = list; it != nullptr; it = it->next) {
      auto* c = static_cast<NiceCandidate*>(it->data);
      gchar* sdp = g_->agent_generate_local_candidate_sdp(agent_, c);
      if (sdp != nullptr) {
        std::string line = sdp;
        // libnice writes the "a=" attribute form. The prefix is stripped to give the bare
        // attribute value the header promises.
        if (line.starts_with("a=")) line.erase(0, 2);
        out.push_back(std::move(line));
      }
      g_->free(sdp);
      // Each listed candidate and the list itself are freed here, so the result holds only
      // strings.
      g_->candidate_free(c);
    }
    g_->slist_free(list);
    return out;
  }

  base::Status SetRemote(const std::string& ufrag, const std::string& password, const std::vector<std::string>& candidates,
                         bool complete) override {
    // Credentials are set before any candidate, and a refusal stops before candidates are added.
    if (!g_->agent_set_remote_credentials(agent_, stream_, ufrag.c_str(), password.c_str())) {
      return base::Fail("ice_failed", "libnice refused the viewer's credentials");
    }
    // Going through AddRemote means a candidate libnice cannot parse is dropped, not reported.
    for (const std::string& c : candidates) AddRemote(c);
    // Without this, libnice keeps waiting for more candidates. The peer-reflexive test passes
    // false and relies on the viewer's checks instead.
    if (complete) g_->agent_peer_candidate_gathering_done(agent_, stream_);
    return {};
  }

  void AddRemote(const std::string& candidate) override {
    // The parser is given the "a=" form, so input with or without the prefix yields the same line.
    const std::string line = candidate.starts_with("a=") ? candidate : "a=" + candidate;
    NiceCandidate* c = g_->agent_parse_remote_candidate_sdp(agent_, stream_, line.c_str());
    if (c == nullptr) return;
    GSList* one = g_->slist_append(nullptr, c);
    g_->agent_set_remote_candidates(agent_, stream_, kComponent, one);
    g_->slist_free(one);
    g_->candidate_free(c);
  }

  bool Send(std::span<const uint8_t> datagram) override {
    // Nothing is sent before the pair is Connected, or after it fails.
    if (!connected_) return false;
    const gint n = g_->agent_send(agent_, stream_, kComponent, static_cast<guint>(datagram.size()),
                                  reinterpret_cast<const gchar*>(datagram.data()));
    // A partial write or a negative result both count as not sent.
    return n == static_cast<gint>(datagram.size());
  }

  std::string SelectedType() const override {
    NiceCandidate* local = nullptr;
    NiceCandidate* remote = nullptr;
    if (!g_->agent_get_selected_pair(agent_, stream_, kComponent, &local, &remote) || local == nullptr) return "";
    // Any other candidate type falls through to the empty string.
    switch (local->type) {
      case NICE_CANDIDATE_TYPE_HOST: return "host";
      case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: return "srflx";
      case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE: return "prflx";
      case NICE_CANDIDATE_TYPE_RELAYED: return "relay";
    }
    return "";
  }

 private:
  static void onGathered(NiceAgent*, guint, gpointer self) {
    auto* me = static_cast<NiceIce*>(self);
    me->gathered_ = true;
    if (me->events_.gathered) me->events_.gathered();
  }
  // libnice's states collapse into three. CONNECTED and READY both map to Connected, so the
  // sequence CONNECTED, READY fires the event once. States with no mapping are ignored and leave
  // state_ as it was.
  static void onState(NiceAgent*, guint, guint, guint state, gpointer self) {
    auto* me = static_cast<NiceIce*>(self);
    std::optional<IceState> next;
    switch (state) {
      case NICE_COMPONENT_STATE_CONNECTED:
      case NICE_COMPONENT_STATE_READY: next = IceState::Connected; break;
      case NICE_COMPONENT_STATE_FAILED: next = IceState::Failed; break;
      case NICE_COMPONENT_STATE_CONNECTING: next = IceState::Checking; break;
      default: break;
    }
    if (!next || next == me->state_) return;
    me->state_ = next;
    // Send is allowed only while the last reported state is Connected, so a drop to Checking or
    // Failed stops sending.
    me->connected_ = *next == IceState::Connected;
    if (me->events_.state) me->events_.state(*next);
  }
  static void onRecv(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer self) {
    auto* me = static_cast<NiceIce*>(self);
    // The span points into libnice's buffer and is only valid during this call; a handler that
    // keeps data must copy it.
    if (me->events_.packet) me->events_.packet(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf), len));
  }

  const NiceLib* g_;
  Events events_;
  GMainContext* ctx_ = nullptr;
  NiceAgent* agent_ = nullptr;
  guint stream_ = 0;
  bool relayed_ = false;  // TURN servers were given
  std::vector<gulong> handlers_;
  std::string ufrag_, pwd_;
  bool gathered_ = false;
  bool connected_ = false;
  // Empty until the first mapped state, so the first change is always reported.
  std::optional<IceState> state_;
};

}  // namespace

base::Result<std::unique_ptr<Ice>> Ice::New(Loop& loop, IceSettings settings, Events events) {
  auto lib = Nice();
  if (!lib) return base::Fail(lib.error());
  auto ice = std::make_unique<NiceIce>(*lib, std::move(events));
  // On failure the half-started agent is released by the unique_ptr's destructor, and the error is
  // returned.
  if (auto s = ice->Start(loop, settings); !s) return base::Fail(s.error());
  return std::unique_ptr<Ice>(std::move(ice));
}

}  // namespace corvantis::rtc
