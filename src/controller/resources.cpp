// The resources the service builds its way to Studio with: the profile, connections (which
// Roblox account is expected), uploaded places, workspaces (what to open) and sessions (one
// Studio editor bound for a limited time), with their JSON views and the list of Studio's
// windows.
#include <algorithm>
#include <limits>

#include "controller/answers.h"
#include "controller/patterns.h"
#include "controller/readers.h"
#include "controller/sessions.h"
#include "controller/views.h"
#include "base/record.h"
#include "places/places.h"
#include "rnd/rnd.h"

namespace corvantis::controller {
namespace {

// How long an upload waits for its workspace.
constexpr int64_t kUploadMs = 1800000;
// The largest place file an upload may carry (16 MiB).
constexpr size_t kMaxPlaceBytes = 16777216;
// A session's lifetime in seconds: default and bounds.
constexpr int64_t kTTLDefaultS = 3600, kTTLMinS = 60, kTTLMaxS = 86400;
constexpr size_t kAnyLength = std::numeric_limits<size_t>::max();

// The JSON views (declared in views.h).

base::Json profileView(Inside in) {
  views::profile v;
  v.id = in.ProfileID();
  v.capabilities = in.Capabilities();
  return base::WriteRecord(v);
}

base::Json resourceView(std::string_view id, base::Json data) {
  views::resource v;
  v.id = id;
  v.data = std::move(data);
  return base::WriteRecord(v);
}

base::Json signInView(std::optional<bool> signedIn, std::string_view state) {
  return base::WriteRecord(views::signIn{signedIn, std::string(state)});
}

base::Json windowView(const studio::Open& w, const studio::Identity& id, const std::string& sessionID) {
  views::window v;
  v.nativeID = w.NativeID;
  v.name = id.Name.empty() ? closeTitle(w) : id.Name;
  v.mode = w.Mode;
  v.userID = id.UserID;
  v.placeID = id.PlaceID;
  v.universeID = id.UniverseID;
  v.creatorID = id.CreatorID;
  v.creatorType = id.CreatorType;
  v.fromFile = !w.File.empty();
  if (!sessionID.empty()) v.sessionID = sessionID;
  return base::WriteRecord(v);
}

// What a session's view is made of, read under the lock.
struct seen {
  std::string id;
  int64_t generation = 1;
  sessionState state;
  int64_t expiresAt = 0;
  std::string authorityMode;
  bool editorClosed = false;
};

seen see(const session& s) {
  return seen{s.id, s.generation, s.state, s.expiresAt, s.authorityMode, s.editorClosed};
}

// The sessionView; the attestation of a ready, unexpired session's editor when Studio lists
// and identifies it (attestation left out otherwise).
base::Result<base::Json> sessionView(Inside in, const base::Context& ctx, const seen& s) {
  const bool expired = in.Now() >= s.expiresAt;
  views::session v;
  v.id = s.id;
  v.generation = s.generation;
  v.status = expired ? "expired" : std::string(stateName(s.state.kind));
  if (s.editorClosed) {
    v.diagnostic = "native_studio_closed";
  } else if (s.state.kind == stateKind::failed) {
    v.diagnostic = s.state.diagnostic;
  }
  v.data.profileID = in.ProfileID();
  v.data.authorityMode = s.authorityMode;
  v.data.expiresAt = s.expiresAt / 1000;
  if (!expired && s.state.kind == stateKind::ready) {
    auto a = attest(in, ctx, s.state.nativeID, s.expiresAt);
    if (!a) return base::Fail(a.error());
    v.data.attestation = std::move(*a);
  }
  return base::WriteRecord(v);
}

// A member that must be an object.
base::Result<const base::Value*> member(const base::Value& body, std::string_view key) {
  const base::Value* v = body.Find(key);
  if (v == nullptr || !v->IsObject()) return base::Fail(kInvalidRequest);
  return v;
}

base::Result<contract::TunnelResponse> profiles(Inside in, ctx&) {
  return respond(200, base::Json::array({profileView(in)}));
}

base::Result<contract::TunnelResponse> connect(Inside in, ctx& c) {
  auto body = c.object();
  if (!body) return base::Fail(body.error());
  auto profile = strLen(**body, "profile_id", 0, kAnyLength);
  if (!profile) return base::Fail(profile.error());
  auto expected = strMatch(**body, "expected_roblox_user_id", patterns::NumericID());
  if (!expected) return base::Fail(expected.error());
  if (*profile != in.ProfileID()) return base::Fail(reject(409, "profile_unknown"));
  const std::string id = rnd::UUID();
  in.Locked([&](records& r, after&) { r.connections.emplace(id, *expected); });
  return respond(200, resourceView(id, base::WriteRecord(views::connectionData{in.ProfileID(), *expected})));
}

base::Result<contract::TunnelResponse> signIn(Inside in, ctx& c) {
  auto expected = in.Locked([&](records& r, after&) -> std::optional<std::string> {
    auto it = r.connections.find(c.params[0]);
    if (it == r.connections.end()) return std::nullopt;
    return it->second;
  });
  if (!expected) return base::Fail(reject(404, "not_found"));
  const base::Context ctx = in.Until(c.deadline);
  auto open = in.Studio().Studios(ctx);
  if (!open) return base::Fail(open.error());
  bool any = false, match = false;
  for (const studio::Open& w : *open) {
    auto id = identify(in, ctx, w.NativeID);
    if (!id) return base::Fail(id.error());
    if (!*id) continue;
    any = true;
    match = match || (*id)->UserID == *expected;
  }
  if (!any) return respond(200, signInView(std::nullopt, "unknown"));
  return respond(200, match ? signInView(true, "valid") : signInView(false, "wrong_account"));
}

base::Result<contract::TunnelResponse> logout(Inside, ctx&) {
  return respond(200, base::WriteRecord(views::loggedOut{}));
}

base::Result<contract::TunnelResponse> uploadPlace(Inside in, ctx& c) {
  if (c.raw.empty()) return base::Fail(reject(422, "place_empty"));
  if (c.raw.size() > kMaxPlaceBytes) return base::Fail(reject(413, "place_too_large"));
  const places::Format format = places::FormatOf(c.raw);
  if (format.empty()) return base::Fail(reject(415, "unsupported_place_format"));
  auto written = places::Write(in.PlacesDir(), "Place", format, c.raw);
  if (!written) return base::Fail(written.error());
  const std::string id = rnd::UUID();
  in.Locked([&](records& r, after&) {
    r.uploads.emplace(id, controller::upload{written->Name, written->Path, in.Now() + kUploadMs});
  });
  return respond(200, base::WriteRecord(views::uploaded{id, static_cast<int64_t>(c.raw.size()), format}));
}

// The target of a workspace request of `kind`.
base::Result<target> workspaceTarget(Inside in, const base::Value& body, const std::string& kind) {
  target t;
  if (kind == "local_place") {
    auto uploadID = strLen(body, "place_upload", 1, 100);
    if (!uploadID) return base::Fail(uploadID.error());
    t.kind = targetKind::file;
    auto taken = in.Locked([&](records& r, after& a) -> base::Status {
      auto it = r.uploads.find(*uploadID);
      if (it == r.uploads.end()) return base::Fail(reject(409, "place_upload_used"));
      const controller::upload u = std::move(it->second);
      r.uploads.erase(it);
      if (in.Now() >= u.expiresAt) {
        a.files.push_back(u.path);
        return base::Fail(reject(409, "place_upload_expired"));
      }
      t.file = u.file;
      t.path = u.path;
      return base::Ok();
    });
    if (!taken) return base::Fail(taken.error());
  } else if (kind == "open_window") {
    auto nativeID = strLen(body, "native_id", 1, 200);
    if (!nativeID) return base::Fail(nativeID.error());
    t.kind = targetKind::window;
    t.nativeID = *nativeID;
  } else if (kind == "local_template") {
    auto name = strLen(body, "template", 0, kAnyLength);
    if (!name) return base::Fail(name.error());
    auto tpl = places::TemplateNamed(*name);
    if (!tpl) return base::Fail(reject(409, "host_target_unsupported"));
    auto written = places::Write(in.PlacesDir(), tpl->Base, tpl->Format, tpl->Bytes);
    if (!written) return base::Fail(written.error());
    t.kind = targetKind::file;
    t.file = written->Name;
    t.path = written->Path;
  } else if (kind == "live_cloud_place") {
    auto where = member(body, "target");
    if (!where) return base::Fail(where.error());
    auto place = strMatch(**where, "place_id", patterns::PlaceID());
    if (!place) return base::Fail(place.error());
    auto universe = strMatch(**where, "universe_id", patterns::PlaceID());
    if (!universe) return base::Fail(universe.error());
    auto creator = member(**where, "creator");
    if (!creator) return base::Fail(creator.error());
    auto type = strLen(**creator, "type", 0, kAnyLength);
    if (!type) return base::Fail(type.error());
    if (*type != "user" && *type != "group") return base::Fail(kInvalidRequest);
    auto creatorID = strMatch(**creator, "id", patterns::NumericID());
    if (!creatorID) return base::Fail(creatorID.error());
    t.kind = targetKind::cloud;
    t.placeID = *place;
    t.universeID = *universe;
    t.creatorType = *type;
    t.creatorID = *creatorID;
  } else {
    return base::Fail(kInvalidRequest);
  }
  return t;
}

base::Result<contract::TunnelResponse> workspace(Inside in, ctx& c) {
  auto body = c.object();
  if (!body) return base::Fail(body.error());
  auto kind = strLen(**body, "kind", 0, kAnyLength);
  if (!kind) return base::Fail(kind.error());
  auto t = workspaceTarget(in, **body, *kind);
  if (!t) return base::Fail(t.error());
  const std::string id = rnd::UUID();
  in.Locked([&](records& r, after&) { r.workspaces.emplace(id, std::move(*t)); });
  return respond(200, resourceView(id, base::WriteRecord(views::workspaceData{*kind})));
}

base::Result<contract::TunnelResponse> listWindows(Inside in, ctx& c) {
  const base::Context ctx = in.Until(c.deadline);
  auto open = in.Studio().Studios(ctx);
  if (!open) return base::Fail(open.error());
  std::vector<std::pair<const studio::Open*, studio::Identity>> known;
  for (const studio::Open& w : *open) {
    auto id = identify(in, ctx, w.NativeID);
    if (!id) return base::Fail(id.error());
    if (*id) known.emplace_back(&w, std::move(**id));
  }
  // The first session, in creation order, that is ready, unexpired and bound to each window.
  std::vector<std::string> bound(known.size());
  in.Locked([&](records& r, after&) {
    const int64_t now = in.Now();
    for (size_t i = 0; i < known.size(); ++i) {
      std::as_const(r.sessions).each([&](const std::string& sid, const session& s) {
        if (bound[i].empty() && s.state.kind == stateKind::ready && now < s.expiresAt &&
            s.state.nativeID == known[i].first->NativeID) {
          bound[i] = sid;
        }
      });
    }
  });
  base::Json list = base::Json::array();
  for (size_t i = 0; i < known.size(); ++i) list.push_back(windowView(*known[i].first, known[i].second, bound[i]));
  return respond(200, list);
}

base::Result<contract::TunnelResponse> listSessions(Inside in, ctx& c) {
  const auto all = in.Locked([&](records& r, after&) {
    std::vector<seen> out;
    std::as_const(r.sessions).each([&](const std::string&, const session& s) { out.push_back(see(s)); });
    return out;
  });
  const base::Context ctx = in.Until(c.deadline);
  base::Json list = base::Json::array();
  for (const seen& s : all) {
    auto v = sessionView(in, ctx, s);
    if (!v) return base::Fail(v.error());
    list.push_back(std::move(*v));
  }
  return respond(200, list);
}

base::Result<contract::TunnelResponse> createSession(Inside in, ctx& c) {
  auto body = c.object();
  if (!body) return base::Fail(body.error());
  auto connection = strLen(**body, "connection_id", 0, kAnyLength);
  if (!connection) return base::Fail(connection.error());
  auto workspaceID = strLen(**body, "workspace_id", 0, kAnyLength);
  if (!workspaceID) return base::Fail(workspaceID.error());
  std::string mode(kFullStudio);
  if (const base::Value* m = (*body)->Find("authority_mode")) {
    if (!m->IsString() || (m->AsString() != kFullStudio && m->AsString() != kManagedInspection)) {
      return base::Fail(kInvalidRequest);
    }
    mode = m->AsString();
  }
  auto ttl = integerOr(**body, "ttl_seconds", kTTLDefaultS, kTTLMinS, kTTLMaxS);
  if (!ttl) return base::Fail(ttl.error());

  auto made = in.Locked([&](records& r, after&) -> base::Result<std::string> {
    const auto conn = r.connections.find(*connection);
    const auto ws = r.workspaces.find(*workspaceID);
    if (conn == r.connections.end() || ws == r.workspaces.end()) return base::Fail(reject(404, "not_found"));
    const target& t = ws->second;
    const std::string key = t.key();
    const int64_t now = in.Now();
    std::string open;
    std::as_const(r.sessions).each([&](const std::string& sid, const session& s) {
      if (!open.empty() || !s.live(now)) return;
      const bool sameWindow = t.kind == targetKind::window && s.state.kind == stateKind::ready &&
                              s.state.nativeID == t.nativeID;
      if (s.target.key() == key || sameWindow) open = sid;
    });
    if (!open.empty()) return base::Fail(reject(409, "place_open", open));
    session s;
    s.id = rnd::UUID();
    s.target = t;
    s.authorityMode = mode;
    s.expiresAt = now + *ttl * 1000;
    s.state = sessionState{stateKind::starting, now, "", ""};
    s.openedAt = now;
    s.robloxUserID = conn->second;
    const std::string id = s.id;
    r.sessions.set(id, std::move(s));
    return id;
  });
  if (!made) return base::Fail(made.error());
  return resource(in, in.Until(c.deadline), *made);
}

base::Result<contract::TunnelResponse> getSession(Inside in, ctx& c) {
  if (auto st = lookupSession(in, c.params[0]); !st) return base::Fail(st.error());
  return resource(in, in.Until(c.deadline), c.params[0]);
}

}  // namespace

base::Result<contract::TunnelResponse> resource(Inside in, const base::Context& ctx, std::string_view id) {
  if (auto st = refresh(in, ctx, id); !st) return base::Fail(st.error());
  auto view = describe(in, ctx, id);
  if (!view) return base::Fail(view.error());
  return respond(200, *view);
}

base::Result<base::Json> describe(Inside in, const base::Context& ctx, std::string_view id) {
  auto s = in.Locked([&](records& r, after&) -> std::optional<seen> {
    const session* found = r.sessions.get(id);
    if (found == nullptr) return std::nullopt;
    return see(*found);
  });
  if (!s) return base::Fail(reject(404, "not_found"));
  return sessionView(in, ctx, *s);
}

void InstallResources(Controller& c) {
  c.Plug([&c](Inside in) {
    c.Install(Route::Profiles, [in](ctx& x) { return profiles(in, x); });
    c.Install(Route::Connect, [in](ctx& x) { return connect(in, x); });
    c.Install(Route::SignIn, [in](ctx& x) { return signIn(in, x); });
    c.Install(Route::Logout, [in](ctx& x) { return logout(in, x); });
    c.Install(Route::Upload, [in](ctx& x) { return uploadPlace(in, x); });
    c.Install(Route::Workspace, [in](ctx& x) { return workspace(in, x); });
    c.Install(Route::ListWindows, [in](ctx& x) { return listWindows(in, x); });
    c.Install(Route::ListSessions, [in](ctx& x) { return listSessions(in, x); });
    c.Install(Route::CreateSession, [in](ctx& x) { return createSession(in, x); });
    c.Install(Route::GetSession, [in](ctx& x) { return getSession(in, x); });
    // An upload no workspace took in time goes with its file.
    in.Prune([](records& r, int64_t now, after& a) {
      std::erase_if(r.uploads, [&](const auto& u) {
        if (u.second.expiresAt > now) return false;
        a.files.push_back(u.second.path);
        return true;
      });
      // An identity no longer trusted is fetched afresh when asked for, so it need not be kept:
      // editors come and go, and their identities would pile up for the controller's life.
      // Those of editors bound to live sessions stay: the work list names places by them.
      std::erase_if(r.identities, [&](const auto& e) {
        if (now - e.second.at < kIdentityTrustMs) return false;
        bool bound = false;
        std::as_const(r.sessions).each([&](const std::string&, const session& s) {
          bound = bound || (s.state.kind == stateKind::ready && s.state.nativeID == e.first && s.live(now));
        });
        return !bound;
      });
    });
  });
}

}  // namespace corvantis::controller
