// The Studio watch: one reading of Roblox Studio at start-up, then a reading every 2 s while
// no editor is open and every 10 s while one is. A query of Studio's open editors runs on a
// task of its own and leaves its answer in a box, so a Studio that hangs never holds up the
// daemon: a reading waits for the answer at most 3 s, and the next reading collects a late
// answer instead of asking again.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/daemon.h"

namespace corvantis::daemon {
namespace {

constexpr std::string_view kStudioTooOld = "Roblox Studio is too old to have its MCP server; it updates when opened";
constexpr std::string_view kStudioNotInstalled = "Roblox Studio is not installed for this user";
constexpr std::string_view kStudioTooSlow = "Studio took too long to answer";

using Editors = base::Result<std::vector<studio::Open>>;

// Room for one answer.
struct Box {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Editors> answer;

  void Put(Editors e) {
    {
      std::lock_guard lock(mu);
      answer = std::move(e);
    }
    cv.notify_all();
  }
  std::optional<Editors> Take(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, limit, [&] { return answer.has_value(); });
    return std::exchange(answer, std::nullopt);
  }
};

}  // namespace

// One query of Studio's open editors: its task and the box it answers into. Ending a query
// joins its task, which returns once the call has answered (the watch's context bounds it).
struct Daemon::StudioQuery {
  std::shared_ptr<Box> box = std::make_shared<Box>();
  std::jthread task;
};

void Daemon::watchStudio(const base::Context& wctx, std::shared_ptr<StudioQuery> outstanding) {
  for (;;) {
    bool open;
    {
      std::lock_guard lock(mu);
      open = reading.Open && *reading.Open > 0;
    }
    const base::Context pause = wctx.WithTimeout(open ? o.StudioPauseOpen : o.StudioPauseClosed);
    if (shutdown.Wait(pause) || wctx.Done()) break;
    outstanding = refreshStudio(wctx, std::move(outstanding));
  }
  // An outstanding query ends with the watch's context, so letting it go is quick.
  wctx.Cancel();
}

std::shared_ptr<Daemon::StudioQuery> Daemon::refreshStudio(const base::Context& wctx,
                                                           std::shared_ptr<StudioQuery> q) {
  control::StudioReading next;
  std::string problem;
  next.Installed = o.StudioInstalled();
  if (!next.Installed) {
    next.Outdated = o.StudioPresent();
    problem = next.Outdated ? kStudioTooOld : kStudioNotInstalled;
  } else {
    if (!q) {
      auto fresh = std::make_shared<StudioQuery>();
      try {
        fresh->task = std::jthread([port = o.Studio, box = fresh->box, wctx] { box->Put(port->Studios(wctx)); });
        q = std::move(fresh);
      } catch (const std::system_error& e) {
        // No task to ask Studio on (the system gave no thread): this reading goes without.
        fresh->box->Put(base::Fail("internal", std::string("Studio could not be asked: ") + e.what()));
        q = std::move(fresh);
      }
    }
    if (std::optional<Editors> answer = q->box->Take(o.StudioAnswerLimit)) {
      q.reset();
      if (!*answer) {
        problem = answer->error().message();
      } else {
        next.Open = static_cast<int64_t>((*answer)->size());
        if (*next.Open == 0) next.MCPOff = mcpOff();
      }
    } else {
      problem = kStudioTooSlow;
    }
  }

  control::StudioReading previous;
  {
    std::lock_guard lock(mu);
    previous = std::exchange(reading, next);
    studioRead = true;
  }
  noteStudioProblem(problem);
  if (previous.Installed != next.Installed || previous.Outdated != next.Outdated ||
      previous.Open != next.Open || previous.MCPOff != next.MCPOff) {
    changed();
    nudge->TrySend(true);
  }
  return q;
}

void Daemon::noteStudioProblem(const std::string& problem) {
  bool first;
  std::string was;
  {
    std::lock_guard lock(mu);
    first = !studioNoted;
    studioNoted = true;
    was = std::exchange(studioErr, problem);
  }
  // The first reading is always logged, so the log says how Studio stood at start.
  if (!first && was == problem) return;
  if (!problem.empty()) {
    o.Log.Warn("studio unreachable", {{"reason", problem}});
  } else {
    o.Log.Info("studio reachable", {{"version", o.StudioVersion()}});
  }
}

bool Daemon::mcpOff() {
  std::string user;
  {
    std::lock_guard lock(mu);
    if (creds.Paired) user = creds.Paired->RobloxUserID;
  }
  return !user.empty() && o.MCPServerOff(user);
}

std::string Daemon::StudioIssue() {
  std::lock_guard lock(mu);
  if (!studioRead) return "";
  if (reading.Outdated) return "outdated";
  if (!reading.Installed) return "not_installed";
  if (reading.MCPOff) return "mcp_off";
  return "";
}

}  // namespace corvantis::daemon
