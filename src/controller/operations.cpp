// Dispatching and completing operations, what they perform, their receipts (by id and by the
// session's operation key) and the pruning of ended ones.
#include "controller/operations.h"

#include <algorithm>
#include <utility>

#include "controller/answers.h"
#include "controller/file_tools.h"
#include "controller/inputs.h"
#include "controller/refusals.h"
#include "controller/sessions.h"
#include "controller/studio_answers.h"
#include "rnd/rnd.h"

namespace corvantis::controller {
namespace {

using base::Value;

// One row of what a call performs; the first row that applies answers.
struct performRow {
  bool (*applies)(const call& c);
  base::Result<studio::ToolResult> (*run)(Inside in, const call& c);
};

// Refused on this computer: answered with the reason, and Studio is not called.
bool refused(const call& c) { return refusal(c.name, c.arguments).has_value(); }
// The reason is computed again from the same name and arguments that `refused` just checked.
base::Result<studio::ToolResult> refuseCall(Inside, const call& c) {
  return failedResult(refusal(c.name, c.arguments).value_or(""));
}

bool isSaveDraft(const call& c) { return c.name == kSaveDraft; }

// The host's file tools; their input errors are answered, any other error fails the operation.
bool isFileToolCall(const call& c) { return isFileTool(c.name); }
// Builds the file tool's environment from the controller and the call. The `studio` callback lets
// the tool make its own Studio calls under the same limit, and it borrows `c`, so it is only
// usable during this call. Errors that `inputSentence` can phrase become a failed tool result (an
// answer); every other error is returned as is and fails the operation.
base::Result<studio::ToolResult> runFileTool(Inside in, const call& c) {
  fileToolEnv env;
  env.ctx = in.Background();
  env.client = &in.Client();
  env.origins = c.origins;
  env.inputsDir = in.InputsDir();
  env.limits = in.InputLimits();
  env.studio = [in, &c](std::string_view tool, base::Value::Object args) {
    return in.Studio().Call(in.Background(), tool, std::move(args), c.limit);
  };
  auto r = fileTool(env, c.name, c.withEditor, c.nativeID);
  if (!r) {
    if (auto sentence = inputSentence(r.error())) return failedResult(std::move(*sentence));
  }
  return r;
}

// Matches every call, so a table ending with this row always has a row that applies.
bool anyCall(const call&) { return true; }
// The limit bounds the call; the context only ends it early when the controller stops.
base::Result<studio::ToolResult> toStudio(Inside in, const call& c) {
  return in.Studio().Call(in.Background(), c.name, c.withEditor, c.limit);
}

// Row order is the policy. Refusal comes first, so a refused save or file tool never runs. The
// catch-all row must stay last, because rows after it would never be reached.
constexpr performRow kPerform[] = {
    {refused, refuseCall},
    {isSaveDraft, saveDraft},
    {isFileToolCall, runFileTool},
    // The captures come here: the engine's viewport frame, the guarded screen capture, stills
    // and recordings through the view helper, and the video capture. Until they land, those
    // tools go to Studio like any other.
    {anyCall, toStudio},
};

// Runs the first row whose predicate holds. The fallback after the loop only runs if no row
// applies.
base::Result<studio::ToolResult> perform(Inside in, const call& c) {
  for (const performRow& row : kPerform) {
    if (row.applies(c)) return row.run(in, c);
  }
  return toStudio(in, c);
}

// Joins the session id and the client's key with ':'. Session "s1" with key "k" gives "s1:k", so
// the same key under two sessions names two separate operations. An empty key gives "s1:".
std::string opKey(std::string_view sessionID, std::string_view key) {
  std::string k;
  k.reserve(sessionID.size() + 1 + key.size());
  k += sessionID;
  k += ':';
  k += key;
  return k;
}

// Receipts report an empty string as JSON null, so an operation without a diagnostic shows null
// rather than "".
base::Value nullOr(const std::string& s) { return s.empty() ? Value::Null() : Value::String(s); }

// Takes the first `operation_key` query value; a missing or empty one looks up the key
// "<session>:". An unknown session and an unknown key both answer 404 not_found.
base::Result<contract::TunnelResponse> lookup(Inside in, ctx& c) {
  std::string key;
  if (auto q = c.query.find("operation_key"); q != c.query.end() && !q->second.empty()) key = q->second.front();
  return in.Locked([&](records& r, after&) -> base::Result<contract::TunnelResponse> {
    const std::string& sessionID = c.params[0];
    if (r.sessions.get(sessionID) == nullptr) return base::Fail(reject(404, "not_found"));
    const auto id = r.byKey.find(opKey(sessionID, key));
    const operation* op = id == r.byKey.end() ? nullptr : r.operations.get(id->second);
    if (op == nullptr) return base::Fail(reject(404, "not_found"));
    return respond(200, receiptOf(*op));
  });
}

// Looks the operation up by id alone; its session is not checked here.
base::Result<contract::TunnelResponse> byID(Inside in, ctx& c) {
  return in.Locked([&](records& r, after&) -> base::Result<contract::TunnelResponse> {
    const operation* op = r.operations.get(c.params[0]);
    if (op == nullptr) return base::Fail(reject(404, "not_found"));
    return respond(200, receiptOf(*op));
  });
}

}  // namespace

// Pops entries from the top of `r.ended` while they finished more than `kKeepOperationMs` before
// `now`, and stops at the first one that is still recent. Ids whose operation is already gone are
// skipped.
void pruneOperations(records& r, int64_t now) {
  while (!r.ended.empty() && now - r.ended.top().first > kKeepOperationMs) {
    // The id is copied before `pop`, since `pop` discards the top entry.
    const std::string id = r.ended.top().second;
    r.ended.pop();
    const operation* op = r.operations.get(id);
    if (op == nullptr) continue;
    noteRemoved(r, *op);
    // The key entry is erased only if it still names this id, so a key that now points to another
    // operation keeps it.
    if (auto k = r.byKey.find(opKey(op->sessionID, op->key)); k != r.byKey.end() && k->second == id) r.byKey.erase(k);
    r.operations.remove(id);
  }
}

// Idempotent per session and key. A key that already names a stored operation returns that
// operation's id and done signal with no call, so the work is not started twice. Otherwise the
// session must be granted, ready, not closing, bound to the expected editor and unexpired, or
// nullopt is returned. The returned call is what the caller later passes to `complete`.
std::optional<dispatched> dispatch(records& r, int64_t now, const expected& e, std::string_view key,
                                   std::string_view name, const base::Value::Object& arguments, int64_t deadline) {
  std::string k = opKey(e.sessionID, key);
  if (auto it = r.byKey.find(k); it != r.byKey.end()) {
    if (const operation* op = r.operations.get(it->second)) return dispatched{op->id, op->done, std::nullopt};
  }
  const session* s = granted(r, now, e.authorization, e.sessionID);
  if (s == nullptr || s->closeBusy || s->state.kind != stateKind::ready || s->state.nativeID != e.nativeID ||
      now >= s->expiresAt) {
    return std::nullopt;
  }

  operation op;
  op.id = rnd::UUID();
  op.sessionID = s->id;
  op.generation = s->generation;
  op.key = std::string(key);
  op.name = std::string(name);
  op.arguments = arguments;
  // Forces `studio_id` to the session's editor, overriding any client value, except when listing
  // studios. `withEditor` carries these amended arguments, while `c.arguments` keeps the client's
  // originals.
  if (name != kListStudios) op.arguments.insert_or_assign("studio_id", Value::String(e.nativeID));
  op.startedAt = now;
  op.seq = ++r.dispatches;

  call c;
  c.opID = op.id;
  c.sessionID = s->id;
  c.nativeID = e.nativeID;
  c.authorization = e.authorization;
  c.name = op.name;
  c.arguments = arguments;
  c.withEditor = op.arguments;
  // The limit never drops below `kLeastStudioLimitMs`, even when the deadline has already passed
  // and `deadline - now` is zero or negative.
  c.limit = std::chrono::milliseconds(std::max(deadline - now, kLeastStudioLimitMs));
  // Shares the operation's done signal, so `complete`'s `Fire` wakes whoever waits on `op->done`.
  c.done = op.done;
  if (isFileTool(name)) c.origins = r.origins;

  sessionWork& w = r.work[op.sessionID];
  w.running.push_back(op.id);
  ++w.count;
  // No stored operation holds this key here, so `insert_or_assign` can only replace an entry whose
  // operation is gone.
  r.byKey.insert_or_assign(std::move(k), op.id);
  dispatched d{op.id, op.done, std::move(c)};
  r.operations.set(d.id, std::move(op));
  return d;
}

// `perform` runs outside the lock, so Studio calls never hold the records. The result is settled
// under the lock, and `Fire` comes after the lock, so waiters find the final state.
void complete(Inside in, const call& c) {
  auto result = perform(in, c);
  // Only the session's own editor may be seen in the list of editors.
  if (result && c.name == kListStudios) result = onlyStudio(*result, c.nativeID);
  in.Locked([&](records& r, after&) { settle(r, c.opID, std::move(result), in.Now()); });
  c.done->Fire();
}

// Only a dispatched operation changes state. A second settle, or one for a pruned id, is ignored,
// so the first result wins.
void settle(records& r, std::string_view opID, base::Result<studio::ToolResult> result, int64_t now) {
  operation* op = r.operations.get(opID);
  if (op == nullptr || op->state != opState::dispatched) return;
  if (result) {
    op->state = opState::succeeded;
    op->result = std::move(*result);
  } else {
    op->state = opState::failed;
    op->diagnostic = diagnosticOf(result.error());
  }
  op->finishedAt = now;
  // The finish time queued here is what `pruneOperations` ages against `kKeepOperationMs`.
  r.ended.emplace(op->finishedAt, op->id);
  noteEnded(r, *op);
}

// Copies the result and diagnostic under the lock and builds the answer outside it. Without a
// stored result (a failure, an unknown id, or a call not yet finished), it answers a failed result
// carrying the diagnostic, or "failed" when there is none.
base::Value answerOf(Inside in, std::string_view opID) {
  auto [result, diagnostic] = in.Locked([&](records& r, after&) {
    const operation* op = r.operations.get(opID);
    std::optional<studio::ToolResult> res;
    std::string diag;
    if (op != nullptr) {
      res = op->result;
      diag = op->diagnostic;
    }
    return std::pair{std::move(res), std::move(diag)};
  });
  if (!result) result = failedResult(diagnostic.empty() ? "failed" : diagnostic);
  Value::Object answer = std::move(result->fields);
  Value::Object meta;
  // An existing `_meta` object keeps its members and gains the operation id; a `_meta` that is not
  // an object is replaced.
  if (auto m = answer.find("_meta"); m != answer.end() && m->second.IsObject()) meta = m->second.AsObject();
  meta.insert_or_assign(std::string(kOperationIDMember), Value::String(std::string(opID)));
  answer.insert_or_assign("_meta", Value::MakeObject(std::move(meta)));
  return Value::MakeObject(std::move(answer));
}

// A Studio error kind wins, giving "studio_<kind>". Otherwise the first code starting with
// "viewport_" along the cause chain, starting at `e` itself, is used. Anything else becomes
// "studio_call_failed".
std::string diagnosticOf(const base::Error& e) {
  if (const std::string_view kind = StudioErrorKind(e); !kind.empty()) return "studio_" + std::string(kind);
  for (const base::Error* p = &e; p != nullptr; p = p->cause()) {
    if (p->code().starts_with("viewport_")) return p->code();
  }
  return "studio_call_failed";
}

// The `input` arguments are the stored ones, so they include the `studio_id` that `dispatch` set.
base::Value receiptOf(const operation& op) {
  return Value::MakeObject({
      {"id", Value::String(op.id)},
      {"session_id", Value::String(op.sessionID)},
      {"generation", Value::Integer(op.generation)},
      {"state", Value::String(std::string(opStateName(op.state)))},
      {"idempotency_key", Value::String(op.key)},
      {"result", op.result ? op.result->ToValue() : Value::Null()},
      {"diagnostic", nullOr(op.diagnostic)},
      {"input", Value::MakeObject({{"name", Value::String(op.name)}, {"arguments", Value::MakeObject(op.arguments)}})},
  });
}

// Routes are installed once `Plug` supplies the controller's inside view, and each handler keeps
// its own copy of it. `c` is captured by reference, so the Controller must outlive the plug
// callback. Pruning of ended operations is registered alongside the routes.
void InstallOperations(Controller& c) {
  c.SetWorkList(workList);
  c.Plug([&c](Inside in) {
    c.Install(Route::Mcp, [in](ctx& x) { return mcp(in, x); });
    c.Install(Route::Lookup, [in](ctx& x) { return lookup(in, x); });
    c.Install(Route::Operation, [in](ctx& x) { return byID(in, x); });
    in.Prune([](records& r, int64_t now, after&) { pruneOperations(r, now); });
  });
}

}  // namespace corvantis::controller
