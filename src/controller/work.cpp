// The work list: what each live session of the agent is doing, as the host's status and the
// tray show it. Each session shows one of its operations: a running one before an ended one,
// and between two of a kind the later start (equal starts: the one dispatched first). The
// picks are kept as operations start, end and go, so the list is built from the sessions alone.
#include <algorithm>
#include <vector>

#include "base/timefmt.h"
#include "control/status.h"
#include "controller/operations.h"
#include "controller/sessions.h"

namespace corvantis::controller {
namespace {

// Whether `a` takes the place of `b` as its session's pick among operations of one kind.
bool replaces(const operation& a, const operation& b) {
  return a.startedAt > b.startedAt || (a.startedAt == b.startedAt && a.seq < b.seq);
}

// The operation the session shows, or null.
const operation* pick(const records& r, const std::string& sessionID) {
  const auto w = r.work.find(sessionID);
  if (w == r.work.end()) return nullptr;
  const operation* best = nullptr;
  for (const std::string& id : w->second.running) {
    const operation* op = r.operations.get(id);
    if (op != nullptr && (best == nullptr || replaces(*op, *best))) best = op;
  }
  if (best == nullptr && !w->second.last.empty()) best = r.operations.get(w->second.last);
  return best;
}

// The place's name for people: a place file's name without its extension and suffix, else
// the editor's identity's name; none when neither is known.
std::optional<std::string> placeName(const records& r, const session& s, bool withIdentity) {
  if (s.target.kind == targetKind::file) return displayName(s.target.file);
  if (!withIdentity) return std::nullopt;
  const auto known = r.identities.find(s.state.nativeID);
  if (known == r.identities.end() || !known->second.id || known->second.id->Name.empty()) return std::nullopt;
  return known->second.id->Name;
}

}  // namespace

void noteEnded(records& r, const operation& op) {
  const auto it = r.work.find(op.sessionID);
  if (it == r.work.end()) return;
  sessionWork& w = it->second;
  std::erase(w.running, op.id);
  const operation* last = w.last.empty() ? nullptr : r.operations.get(w.last);
  if (last == nullptr || replaces(op, *last)) w.last = op.id;
}

void noteRemoved(records& r, const operation& op) {
  const auto it = r.work.find(op.sessionID);
  if (it == r.work.end()) return;
  sessionWork& w = it->second;
  std::erase(w.running, op.id);
  if (--w.count == 0) {
    r.work.erase(it);
    return;
  }
  if (w.last != op.id) return;
  // The pick itself goes (its session has been idle for an hour): look for the next one.
  w.last.clear();
  const operation* best = nullptr;
  r.operations.each([&](const std::string&, const operation& o) {
    if (o.sessionID == op.sessionID && o.id != op.id && o.state != opState::dispatched &&
        (best == nullptr || replaces(o, *best))) {
      best = &o;
    }
  });
  if (best != nullptr) w.last = best->id;
}

base::Json workList(const records& r, int64_t now) {
  std::vector<const session*> live;
  r.sessions.each([&](const std::string&, const session& s) {
    if (s.live(now)) live.push_back(&s);
  });
  std::stable_sort(live.begin(), live.end(), [](const session* a, const session* b) {
    return a->openedAt != b->openedAt ? a->openedAt < b->openedAt : a->id < b->id;
  });

  base::Json list = base::Json::array();
  for (const session* s : live) {
    control::Work w;
    w.ExpiresAt = s->expiresAt;
    if (s->state.kind == stateKind::starting) {
      w.Place = placeName(r, *s, false);
      w.Phase = "opening";
      w.Since = base::ISO(s->state.since);
    } else {
      w.Place = placeName(r, *s, true);
      w.Phase = "idle";
      if (const operation* op = pick(r, s->id)) {
        w.Tool = op->name;
        const bool running = op->state == opState::dispatched;
        if (running) w.Phase = "working";
        w.Since = base::ISO(running ? op->startedAt : op->finishedAt);
      }
    }
    list.push_back(base::WriteRecord(w));
  }
  return list;
}

}  // namespace corvantis::controller
