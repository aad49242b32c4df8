// The MCP endpoint of a session: one JSON-RPC 2.0 request at a time, relayed by the service.
// "tools/list" answers Studio's own tools adjusted for the session; "tools/call" runs the
// call as an operation and answers its result. The caller must hold an access token granted
// for the session, and the session must be ready.
#include <utility>

#include "controller/answers.h"
#include "controller/file_tools.h"
#include "controller/operations.h"
#include "controller/readers.h"
#include "controller/sessions.h"

namespace corvantis::controller {
namespace {

using base::Value;

// A JSON-RPC request: its id (a number or a string, echoed as sent), method and params.
struct rpc {
  const Value* id = nullptr;
  std::string method;
  const Value* params = nullptr;  // null when absent (read as an empty object)
};

base::Result<rpc> readRPC(const ctx& c) {
  const Value& body = c.json();
  if (!body.IsObject()) return base::Fail(kInvalidRequest);
  const Value* version = body.Find("jsonrpc");
  if (version == nullptr || !version->IsString() || version->AsString() != "2.0") return base::Fail(kInvalidRequest);
  rpc q;
  // Notifications (no id) are refused too: every request is answered.
  q.id = body.Find("id");
  if (q.id == nullptr || !(q.id->IsNumber() || q.id->IsString())) return base::Fail(kInvalidRequest);
  const Value* method = body.Find("method");
  if (method == nullptr || !method->IsString()) return base::Fail(kInvalidRequest);
  q.method = method->AsString();
  q.params = body.Find("params");
  if (q.params != nullptr && !q.params->IsObject()) return base::Fail(kInvalidRequest);
  return q;
}

contract::TunnelResponse rpcAnswer(const rpc& q, const char* member, Value value) {
  return respond(200, Value::MakeObject({{"jsonrpc", Value::String("2.0")}, {"id", *q.id}, {member, std::move(value)}}));
}

// What the handler read of the session before the method runs.
struct reading {
  bool ready = false;
  std::string nativeID;
  std::string authorityMode;
  bool takesFiles = false;  // an input origin is allowed
};

// The host's own tool that takes the place of Studio's save_place on a full-Studio session.
Value saveDraftTool() {
  return Value::MakeObject({
      {"name", Value::String(std::string(kSaveDraft))},
      {"description", Value::String("Save the open place in Studio.")},
      {"inputSchema", Value::MakeObject({{"type", Value::String("object")},
                                         {"properties", Value::MakeObject()},
                                         {"additionalProperties", Value::Bool(false)}})},
  });
}

bool named(const Value& tool, std::string_view name) {
  const Value* n = tool.IsObject() ? tool.Find("name") : nullptr;
  return n != nullptr && n->IsString() && n->AsString() == name;
}

base::Result<contract::TunnelResponse> toolsList(Inside in, const ctx& c, const rpc& q, const reading& s) {
  auto tools = in.Studio().Tools(in.Until(c.deadline));
  if (!tools) return base::Fail(tools.error());
  Value::Array list;
  list.reserve(tools->size());
  for (Value& tool : *tools) {
    if (named(tool, "save_place")) {
      if (s.authorityMode == kFullStudio) list.push_back(saveDraftTool());
      continue;
    }
    list.push_back(std::move(tool));
  }
  if (s.takesFiles) {
    for (Value& t : fileToolList()) list.push_back(std::move(t));
  }
  return rpcAnswer(q, "result", Value::MakeObject({{"tools", Value::MakeArray(std::move(list))}}));
}

base::Result<contract::TunnelResponse> toolsCall(Inside in, const ctx& c, const rpc& q, const reading& s,
                                                 const std::string& authorization) {
  static const Value kNoParams = Value::MakeObject();
  const Value& params = q.params != nullptr ? *q.params : kNoParams;
  auto name = strLen(params, "name", 1, 100);
  if (!name) return base::Fail(name.error());
  const Value* arguments = params.Find("arguments");
  if (arguments != nullptr && !arguments->IsObject()) return base::Fail(kInvalidRequest);
  const Value* meta = params.Find("_meta");
  if (meta == nullptr || !meta->IsObject()) return base::Fail(kInvalidRequest);
  auto key = strLen(*meta, kOperationKeyMember, 8, 128);
  if (!key) return base::Fail(key.error());

  static const Value::Object kNoArguments;
  const expected e{c.params[0], s.nativeID, authorization};
  auto d = in.Locked([&](records& r, after&) {
    return dispatch(r, in.Now(), e, *key, *name, arguments != nullptr ? arguments->AsObject() : kNoArguments,
                    c.deadline);
  });
  if (!d) return base::Fail(reject(409, "session_not_ready", c.params[0]));
  if (d->start) {
    // The operation outlives this request when the request gives up; the controller waits
    // for it when it ends.
    if (!in.Go([in, k = *d->start] { complete(in, k); })) complete(in, *d->start);
  }
  // No limit of its own: the Studio call's limit bounds the wait.
  d->done->Wait();
  return rpcAnswer(q, "result", answerOf(in, d->id));
}

}  // namespace

base::Result<contract::TunnelResponse> mcp(Inside in, ctx& c) {
  const std::string& id = c.params[0];
  const std::string* header = findHeader(c.request.headers, "authorization");
  const std::string authorization = header != nullptr ? *header : "";
  const bool allowed =
      in.Locked([&](records& r, after&) { return granted(r, in.Now(), authorization, id) != nullptr; });
  if (!allowed) return refuse(401, "unauthorized");

  auto q = readRPC(c);
  if (!q) return base::Fail(q.error());
  if (auto st = refresh(in, in.Until(c.deadline), id); !st) return base::Fail(st.error());

  const reading s = in.Locked([&](records& r, after&) {
    reading out;
    const session* ses = r.sessions.get(id);
    if (ses == nullptr) return out;
    out.ready = ses->state.kind == stateKind::ready && in.Now() < ses->expiresAt;
    out.nativeID = ses->state.nativeID;
    out.authorityMode = ses->authorityMode;
    out.takesFiles = !r.origins.empty();
    return out;
  });
  if (!s.ready) return base::Fail(reject(409, "session_not_ready", id));

  if (q->method == "tools/call") return toolsCall(in, c, *q, s, authorization);
  if (q->method == "tools/list") return toolsList(in, c, *q, s);
  return rpcAnswer(*q, "error",
                   Value::MakeObject({{"code", Value::Integer(-32601)}, {"message", Value::String("Method not found")}}));
}

}  // namespace corvantis::controller
