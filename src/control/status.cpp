#include "control/status.h"

#include "base/json_members.h"

#include <fmt/format.h>

#include <utility>

namespace corvantis::control {
namespace {

base::Json optText(const std::optional<std::string>& s) { return s ? base::Json(*s) : base::Json(nullptr); }

using Members = base::JsonMembers;

base::Status all(std::initializer_list<base::Status> steps) {
  for (const auto& st : steps) {
    if (!st) return st;
  }
  return base::Ok();
}

std::unexpected<base::Error> notObject(std::string_view what) {
  return base::Fail(fmt::format("invalid {}: not a JSON object", what));
}

}  // namespace

base::Json StudioReadingToJson(const StudioReading& r) {
  base::Json j = base::Json::object();
  j["installed"] = r.Installed;
  j["open"] = r.Open ? base::Json(*r.Open) : base::Json(nullptr);
  if (!r.SignIn.empty()) j["signIn"] = r.SignIn;
  if (r.MCPOff) j["mcpOff"] = true;
  if (r.Outdated) j["outdated"] = true;
  return j;
}

base::Json WorkToJson(const Work& w) {
  base::Json j = base::Json::object();
  j["place"] = optText(w.Place);
  j["phase"] = w.Phase;
  j["tool"] = optText(w.Tool);
  j["since"] = optText(w.Since);
  if (w.ExpiresAt != 0) j["expiresAtMs"] = w.ExpiresAt;
  return j;
}

base::Json AccountToJson(const Account& a) {
  base::Json j = base::Json::object();
  j["handle"] = optText(a.Handle);
  j["displayName"] = optText(a.DisplayName);
  j["avatarUrl"] = optText(a.AvatarURL);
  j["robloxName"] = optText(a.RobloxName);
  if (a.Studio) {
    base::Json s = base::Json::object();
    s["name"] = a.Studio->Name;
    s["iconUrl"] = optText(a.Studio->IconURL);
    j["studio"] = std::move(s);
  } else {
    j["studio"] = nullptr;
  }
  return j;
}

base::Json StatusToJson(const Status& s) {
  base::Json j = base::Json::object();
  j["protocol"] = s.Protocol;
  j["version"] = s.Version;
  j["platform"] = s.Platform;
  j["pid"] = s.PID;
  j["computerName"] = s.ComputerName;
  j["state"] = state::StateToJson(s.State);
  j["studio"] = StudioReadingToJson(s.Studio);
  j["liveView"] = s.LiveView;
  j["lastServedAt"] = optText(s.LastServedAt);
  base::Json work = base::Json::array();
  for (const auto& w : s.Work) work.push_back(WorkToJson(w));
  j["work"] = std::move(work);
  if (s.Account) j["account"] = AccountToJson(*s.Account);
  return j;
}

base::Result<StudioReading> StudioReadingFromJson(const base::Json& j) {
  if (!j.is_object()) return notObject("studio reading");
  Members m(j, "studio reading");
  StudioReading r;
  if (auto st = all({m.boolean("installed", r.Installed), m.integer("open", r.Open), m.text("signIn", r.SignIn),
                     m.boolean("mcpOff", r.MCPOff), m.boolean("outdated", r.Outdated)});
      !st) {
    return base::Fail(st.error());
  }
  return r;
}

base::Result<Work> WorkFromJson(const base::Json& j) {
  if (!j.is_object()) return notObject("work");
  Members m(j, "work");
  Work w;
  if (auto st = all({m.text("place", w.Place), m.text("phase", w.Phase), m.text("tool", w.Tool),
                     m.text("since", w.Since), m.integer("expiresAtMs", w.ExpiresAt)});
      !st) {
    return base::Fail(st.error());
  }
  return w;
}

base::Result<Account> AccountFromJson(const base::Json& j) {
  if (!j.is_object()) return notObject("account");
  Members m(j, "account");
  Account a;
  if (auto st = all({m.text("handle", a.Handle), m.text("displayName", a.DisplayName),
                     m.text("avatarUrl", a.AvatarURL), m.text("robloxName", a.RobloxName)});
      !st) {
    return base::Fail(st.error());
  }
  if (const base::Json* s = m.find("studio")) {
    if (!s->is_object()) return notObject("pinned studio");
    Members sm(*s, "pinned studio");
    PinnedStudio p;
    if (auto st = all({sm.text("name", p.Name), sm.text("iconUrl", p.IconURL)}); !st) return base::Fail(st.error());
    a.Studio = std::move(p);
  }
  return a;
}

base::Result<Status> StatusFromJson(const base::Json& j) {
  if (!j.is_object()) return notObject("status");
  Members m(j, "status");
  Status s;
  if (auto st = all({m.integer("protocol", s.Protocol), m.text("version", s.Version), m.text("platform", s.Platform),
                     m.integer("pid", s.PID), m.text("computerName", s.ComputerName),
                     m.boolean("liveView", s.LiveView), m.text("lastServedAt", s.LastServedAt)});
      !st) {
    return base::Fail(st.error());
  }
  const base::Json* sj = m.find("state");
  if (sj == nullptr) return base::Fail("invalid status: state is missing");
  auto st = state::StateFromJson(*sj);
  if (!st) return base::Fail(st.error());
  s.State = std::move(*st);
  if (const base::Json* r = m.find("studio")) {
    auto reading = StudioReadingFromJson(*r);
    if (!reading) return base::Fail(reading.error());
    s.Studio = std::move(*reading);
  }
  if (const base::Json* w = m.find("work")) {
    if (!w->is_array()) return base::Fail(m.bad("work", "a list").error());
    for (const auto& item : *w) {
      auto one = WorkFromJson(item);
      if (!one) return base::Fail(one.error());
      s.Work.push_back(std::move(*one));
    }
  }
  if (const base::Json* a = m.find("account")) {
    auto account = AccountFromJson(*a);
    if (!account) return base::Fail(account.error());
    s.Account = std::move(*account);
  }
  return s;
}

}  // namespace corvantis::control
