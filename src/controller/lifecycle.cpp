// How a session moves after its creation: a refresh binds a starting session to the editor
// that shows its target, asks Studio to open the place once, starts StudioMCP again once when
// Studio is slow to list the editor, and fails the session when it cannot bind; a ready
// session whose editor has gone fails. Stop ends a session (optionally closing the Studio
// launched for it), close-editor closes its editor window through the view helper, and
// pruning ends sessions whose time ran out and drops them an hour later.
#include <algorithm>
#include <thread>

#include "base/text.h"
#include "controller/answers.h"
#include "controller/readers.h"
#include "controller/sessions.h"
#include "controller/views.h"

namespace corvantis::controller {
namespace {

// A launched session not listed after this long may be waiting on a switched-off MCP server.
constexpr int64_t kLaunchOverdueMs = 60000;
// A launched session not listed after this long gets StudioMCP started again, once.
constexpr int64_t kReconnectAfterMs = 20000;
// Sessions that are no longer live are dropped this long after their expiry.
constexpr int64_t kKeepEndedMs = 3600000;
// Close-editor waits this long for the window to go, looking this often.
constexpr int64_t kCloseWaitMs = 5000;
constexpr std::chrono::milliseconds kCloseLook{250};

// What a refresh decides from, read under the lock.
struct snapshot {
  sessionState state;
  controller::target target;
  std::optional<int64_t> launchedAt;
  std::string robloxUserID;
  std::string editorKey;
  bool reconnected = false;
};

// The fields of the refresh warnings: how many editors were listed, their files, and the target.
logx::F warningFields(const std::vector<studio::Open>& open, const target& t) {
  base::Json files = base::Json::array();
  for (const studio::Open& w : open) files.push_back(w.File);
  logx::F f{{"windows", open.size()}, {"files", std::move(files)}};
  switch (t.kind) {
    case targetKind::file:
      f.emplace("file", t.file);
      break;
    case targetKind::window:
      f.emplace("window", t.nativeID);
      break;
    case targetKind::cloud:
      f.emplace("place", t.placeID);
      break;
  }
  return f;
}

base::Status refreshReady(Inside in, std::string_view id, const snapshot& snap,
                          const std::vector<studio::Open>& open) {
  const bool listed =
      std::any_of(open.begin(), open.end(), [&](const studio::Open& w) { return w.NativeID == snap.state.nativeID; });
  if (listed) return base::Ok();
  if (!snap.editorKey.empty() && in.View() != nullptr) {
    auto gone = in.View()->EditorGone(snap.editorKey);
    if (!gone) return base::Fail(gone.error());
    if (!*gone) return base::Ok();
  }
  in.Locked([&](records& r, after& a) {
    session* s = r.sessions.get(id);
    if (s == nullptr || s->state != snap.state) return;
    if (s->closeBusy && snap.editorKey.empty()) return;
    end(r, *s, stateKind::failed, 0, "", "native_studio_closed", a);
  });
  return base::Ok();
}

base::Status refreshStarting(Inside in, const base::Context& ctx, std::string_view id, const snapshot& snap,
                             const std::vector<studio::Open>& open) {
  auto found = find(in, ctx, open, snap.target);
  if (!found) return base::Fail(found.error());
  const int64_t now = in.Now();
  const bool overdue = (snap.launchedAt && now - *snap.launchedAt > kLaunchOverdueMs) ||
                       now - snap.state.since > in.ReadyTimeout();
  const bool switchedOff = found->empty() && open.empty() && overdue && in.MCPOff(snap.robloxUserID);
  const bool reconnectDue = found->empty() && !switchedOff && !snap.reconnected && snap.launchedAt &&
                            now - *snap.launchedAt > kReconnectAfterMs;

  enum class next { nothing, reconnect, launch };
  enum class warning { none, mcpOff, bindTimeout };
  next todo = next::nothing;
  warning warn = warning::none;
  in.Locked([&](records& r, after& a) {
    session* s = r.sessions.get(id);
    if (s == nullptr || s->state != snap.state) return;
    if (!found->empty()) {
      s->state = sessionState{stateKind::ready, 0, *found, ""};
    } else if (snap.target.kind == targetKind::window) {
      end(r, *s, stateKind::failed, 0, "", "native_studio_closed", a);
    } else if (switchedOff) {
      warn = warning::mcpOff;
      end(r, *s, stateKind::failed, 0, "", "studio_mcp_off", a);
    } else if (now - snap.state.since > in.ReadyTimeout()) {
      warn = warning::bindTimeout;
      end(r, *s, stateKind::failed, 0, "", "native_bind_timeout", a);
    } else if (reconnectDue) {
      s->reconnected = true;
      todo = next::reconnect;
    } else if (in.MayLaunch() && !s->launchedAt) {
      s->launchedAt = now;
      todo = next::launch;
    }
  });

  switch (warn) {
    case warning::mcpOff:
      in.Log().Warn("Studio's MCP server is off; the place cannot open", warningFields(open, snap.target));
      break;
    case warning::bindTimeout:
      in.Log().Warn("Studio never listed the place's window", warningFields(open, snap.target));
      break;
    case warning::none:
      break;
  }
  if (todo == next::reconnect) {
    in.Log().Warn("Studio's window is not listed yet; starting StudioMCP again", warningFields(open, snap.target));
    in.Studio().Reconnect();
  } else if (todo == next::launch && snap.target.kind == targetKind::cloud) {
    // Opening a cloud place goes through the system's link handler; nobody waits for it.
    std::thread([studio = in.StudioShared(), log = in.Log(), t = snap.target] {
      if (auto st = studio->OpenPlace(t.placeID, t.universeID); !st) {
        log.Warn("asking Studio to open the place failed", {{"place", t.placeID}, {"error", st.error()}});
      }
    }).detach();
  } else if (todo == next::launch && snap.target.kind == targetKind::file) {
    if (auto st = in.Studio().OpenFile(snap.target.path); !st) {
      in.Log().Warn("asking Studio to open the place file failed", {{"file", snap.target.file}, {"error", st.error()}});
      in.Locked([&](records& r, after& a) {
        session* s = r.sessions.get(id);
        if (s != nullptr && s->state.kind == stateKind::starting) {
          end(r, *s, stateKind::failed, 0, "", "native_launch_failed", a);
        }
      });
    }
  }
  return base::Ok();
}

base::Result<contract::TunnelResponse> stop(Inside in, ctx& c) {
  const std::string& id = c.params[0];
  if (auto st = lookupSession(in, id); !st) return base::Fail(st.error());
  auto body = c.object();
  if (!body) return base::Fail(body.error());
  auto expected = requiredInteger(**body, "expected_generation");
  if (!expected) return base::Fail(expected.error());
  bool closeStudio = false;
  if (const base::Value* v = (*body)->Find("close_studio")) {
    if (!v->IsBool()) return base::Fail(kInvalidRequest);
    closeStudio = v->AsBool();
  }
  auto launch = in.Locked([&](records& r, after& a) -> base::Result<std::optional<studio::Launch>> {
    session* s = r.sessions.get(id);
    if (s == nullptr) return base::Fail(reject(404, "not_found"));
    if (s->generation != *expected) return base::Fail(reject(409, "stale_generation"));
    if (!s->live(in.Now())) return std::optional<studio::Launch>();
    end(r, *s, stateKind::stopped, 0, "", "", a);
    return closeStudio ? launchOf(*s) : std::nullopt;
  });
  if (!launch) return base::Fail(launch.error());
  if (*launch) in.Studio().Close(**launch);
  auto view = describe(in, in.Until(c.deadline), id);
  if (!view) return base::Fail(view.error());
  return respond(200, *view);
}

// Close-editor, one request.
class closing {
 public:
  closing(Inside inside, const LifecycleOptions& options, ctx& request)
      : in(inside), opts(options), c(request), id(request.params[0]) {}

  base::Result<contract::TunnelResponse> run() {
    if (auto st = lookupSession(in, id); !st) return base::Fail(st.error());
    auto body = c.object();
    if (!body) return base::Fail(body.error());
    auto expected = requiredInteger(**body, "expected_generation");
    if (!expected) return base::Fail(expected.error());
    generation = *expected;

    auto checked = in.Locked([&](records& r, after&) -> base::Result<bool> { return check(r); });
    if (!checked) return base::Fail(checked.error());
    if (!*checked) return closed();  // closed before
    auto result = close();
    in.Locked([&](records& r, after&) {
      if (session* s = r.sessions.get(id)) s->closeBusy = false;
    });
    return result;
  }

 private:
  base::Error refusal(std::string code) const { return reject(409, std::move(code), id); }
  contract::TunnelResponse closed() const {
    views::editorClosed v;
    v.generation = generation;
    v.id = id;
    return respond(200, base::WriteRecord(v));
  }

  // Under the lock: whether to go on (false: closed already), or the refusal.
  base::Result<bool> check(records& r) {
    session* s = r.sessions.get(id);
    if (s == nullptr) return base::Fail(reject(404, "not_found"));
    if (s->generation != generation) return base::Fail(refusal("stale_generation"));
    if (s->editorClosed) return false;
    if (s->closeBusy) return base::Fail(refusal("editor_close_busy"));
    if (s->authorityMode != kFullStudio || in.Now() >= s->expiresAt) return base::Fail(refusal("session_not_ready"));
    if (s->target.kind == targetKind::window) return base::Fail(refusal("editor_close_target"));
    if (!s->editorSent.empty()) {
      window = s->editorSent;
    } else if (s->state.kind == stateKind::ready) {
      window = s->state.nativeID;
    } else {
      return base::Fail(refusal("session_not_ready"));
    }
    // A tool call still running in the editor keeps it open.
    if (const auto w = r.work.find(id); w != r.work.end() && !w->second.running.empty()) {
      return base::Fail(refusal("editor_close_busy"));
    }
    s->closeBusy = true;
    t = s->target;
    robloxUserID = s->robloxUserID;
    sentBefore = s->editorSent;
    keyBefore = s->editorKey;
    return true;
  }

  base::Result<contract::TunnelResponse> close() {
    const base::Context ctx = in.Until(c.deadline);
    ViewPort* view = in.View();
    auto open = in.Studio().Studios(ctx);
    if (!open) return base::Fail(refusal("editor_close_unverified"));
    auto w = std::find_if(open->begin(), open->end(), [&](const studio::Open& o) { return o.NativeID == window; });
    if (w == open->end()) {
      if (sentBefore == window && view != nullptr) {
        auto gone = view->EditorGone(keyBefore);
        if (gone && *gone) return finish();
      }
      return base::Fail(refusal("editor_close_unverified"));
    }

    const std::string title = closeTitle(*w);
    if (title.empty() || view == nullptr) return base::Fail(refusal("editor_close_target"));
    for (const studio::Open& o : *open) {
      if (o.NativeID != w->NativeID && base::EqualFoldASCII(closeTitle(o), title)) {
        return base::Fail(refusal("editor_close_target"));
      }
    }
    auto key = view->Editor(title, "");
    if (!key || (!keyBefore.empty() && *key != keyBefore)) return base::Fail(refusal("editor_close_target"));

    // Asked afresh: the window about to close must be the session's.
    auto identity = in.Studio().Identify(ctx, window);
    if (!identity || !*identity || (*identity)->UserID != robloxUserID) {
      return base::Fail(refusal("editor_close_target"));
    }
    if (t.kind == targetKind::cloud && ((*identity)->PlaceID != t.placeID || (*identity)->UniverseID != t.universeID)) {
      return base::Fail(refusal("editor_close_target"));
    }
    if (t.kind == targetKind::file && w->File != t.file) return base::Fail(refusal("editor_close_target"));

    const bool bound = in.Locked([&](records& r, after&) {
      const session* s = r.sessions.get(id);
      return s != nullptr && s->live(in.Now()) && s->state.nativeID == window;
    });
    if (!bound) return base::Fail(refusal("session_not_ready"));
    if (auto asked = view->Editor(title, *key); !asked) return base::Fail(refusal("editor_close_target"));
    in.Locked([&](records& r, after&) {
      if (session* s = r.sessions.get(id)) {
        s->editorSent = window;
        s->editorKey = *key;
      }
    });

    // Wait for the window to go, by the controller's clock.
    const int64_t until = in.Now() + kCloseWaitMs;
    for (;;) {
      auto now = in.Studio().Studios(ctx);
      if (!now) return base::Fail(refusal("editor_close_unverified"));
      const bool listed =
          std::any_of(now->begin(), now->end(), [&](const studio::Open& o) { return o.NativeID == window; });
      if (!listed) {
        auto gone = view->EditorGone(*key);
        if (gone && *gone) return finish();
      }
      if (in.Now() >= until) return base::Fail(refusal("editor_close_pending"));
      wait(kCloseLook);
    }
  }

  // The window has gone: the session ends stopped, its editor closed.
  contract::TunnelResponse finish() {
    in.Locked([&](records& r, after& a) {
      session* s = r.sessions.get(id);
      if (s == nullptr) return;
      s->editorClosed = true;
      end(r, *s, stateKind::stopped, 0, "", "", a);
    });
    return closed();
  }

  void wait(std::chrono::milliseconds d) const {
    if (opts.wait) {
      opts.wait(d);
    } else {
      std::this_thread::sleep_for(d);
    }
  }

  Inside in;
  const LifecycleOptions& opts;
  ctx& c;
  const std::string id;
  int64_t generation = 0;
  // Read by check().
  std::string window;
  controller::target t;
  std::string robloxUserID;
  std::string sentBefore, keyBefore;  // what an earlier attempt recorded
};

}  // namespace

void end(records& r, session& s, stateKind kind, int64_t since, std::string nativeID, std::string diagnostic,
         after& a) {
  s.state = sessionState{kind, since, std::move(nativeID), std::move(diagnostic)};
  s.writer.reset();
  std::erase_if(r.grants, [&](const auto& g) { return g.second.sessionID == s.id; });
  std::erase_if(r.peers, [&](const auto& p) {
    if (p.second != s.id) return false;
    a.peers.push_back(p.first);
    return true;
  });
}

std::optional<studio::Launch> launchOf(const session& s) {
  if (!s.launchedAt || s.target.kind == targetKind::window) return std::nullopt;
  studio::Launch l;
  if (s.target.kind == targetKind::cloud) {
    l.PlaceID = s.target.placeID;
  } else {
    l.Path = s.target.path;
  }
  l.At = std::chrono::system_clock::time_point(std::chrono::milliseconds(*s.launchedAt));
  return l;
}

base::Status refresh(Inside in, const base::Context& ctx, std::string_view id) {
  auto snap = in.Locked([&](records& r, after&) -> std::optional<snapshot> {
    const session* s = r.sessions.get(id);
    if (s == nullptr || !s->live(in.Now())) return std::nullopt;
    return snapshot{s->state, s->target, s->launchedAt, s->robloxUserID, s->editorKey, s->reconnected};
  });
  if (!snap) return base::Ok();
  auto open = in.Studio().Studios(ctx);
  if (!open) return base::Fail(open.error());
  if (snap->state.kind == stateKind::ready) return refreshReady(in, id, *snap, *open);
  return refreshStarting(in, ctx, id, *snap, *open);
}

void InstallLifecycle(Controller& c, LifecycleOptions opts) {
  c.Plug([&c, opts = std::make_shared<const LifecycleOptions>(std::move(opts))](Inside in) {
    c.Install(Route::Stop, [in](ctx& x) { return stop(in, x); });
    c.Install(Route::CloseEditor, [in, opts](ctx& x) { return closing(in, *opts, x).run(); });
    in.Prune([](records& r, int64_t now, after& a) {
      r.sessions.each([&](const std::string& id, session& s) {
        // A session whose time ran out while starting or ready ends here, once: its lease,
        // grants and viewers go. Its view reads "expired" either way.
        if ((s.state.kind == stateKind::starting || s.state.kind == stateKind::ready) && now >= s.expiresAt) {
          end(r, s, stateKind::stopped, 0, "", "", a);
        }
        if (!s.live(now) && now - s.expiresAt > kKeepEndedMs) r.sessions.remove(id);
      });
    });
    in.OnStop([](records& r, after& a) {
      r.sessions.each([&](const std::string&, session& s) { end(r, s, stateKind::stopped, 0, "", "", a); });
    });
  });
}

}  // namespace corvantis::controller
