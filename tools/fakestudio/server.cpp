/*
 * Serves JSON-RPC lines from standard input. Run reads each line, and handle parses it, applies
 * the Options' counters and delays, and answers initialize, ping and tools/list inline through
 * answer. Each tools/call goes to a detached thread that runs serveCall, which checks faultFor and
 * then callTool before reply. Every answer goes through write, whose writeMu_ keeps lines whole.
 * calls_, guarded by callsMu_, counts calls on their threads so that Run can wait for them before
 * ending the process. The state file is reread for each question that needs it, so faults and
 * editors can change while the server runs.
 */
#include "server.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "answer.h"
#include "files.h"
#include "luau.h"
#include "png.h"
#include "world.h"

namespace fakestudio {

namespace {

// Sent as JSON-RPC error -32000 to the first opts_.stale tool calls.
constexpr const char* kStaleMessage = "Proxy is out of date: restart Roblox Studio to update it";

struct ToolInfo {
  // Each property becomes an inputSchema property whose "type" is the paired JSON type string;
  // required lists the property names a caller must give.
  const char* name;
  const char* description;
  std::vector<std::pair<const char*, const char*>> properties;  // name, JSON type
  std::vector<const char*> required;
};

// The tools this server lists, in order. Tools without behaviour of their own echo their arguments.
const std::vector<ToolInfo>& listedTools() {
  // Built once; this order is the order tools/list reports, and isListed searches the same list.
  static const std::vector<ToolInfo> tools = {
      {"list_roblox_studios", "List the Roblox Studio editors that are open.", {}, {}},
      {"execute_luau",
       "Run Luau code in an editor's data model and answer what it returns.",
       {{"studio_id", "string"}, {"datamodel_type", "string"}, {"code", "string"}},
       {"studio_id", "code"}},
      {"save_place", "Save the place open in an editor.", {{"studio_id", "string"}}, {"studio_id"}},
      {"screen_capture",
       "Take a picture of an editor's viewport.",
       {{"studio_id", "string"}, {"capture_id", "string"}},
       {"studio_id"}},
      {"store_image", "Store an image file as an image asset.", {{"studio_id", "string"}, {"filePath", "string"}},
       {"studio_id", "filePath"}},
      {"upload_image", "Upload image files as image assets.", {{"studio_id", "string"}, {"imagePaths", "array"}},
       {"studio_id", "imagePaths"}},
      {"open_cloud_invoke",
       "Send an Open Cloud request as the signed-in account.",
       {{"studio_id", "string"}, {"method", "string"}, {"endpoint", "string"}, {"body", "object"}, {"files", "array"}},
       {"studio_id", "method", "endpoint"}},
      {"get_console_output", "Read the output window of an editor.", {{"studio_id", "string"}}, {"studio_id"}},
      {"insert_model", "Insert a model from the marketplace.", {{"studio_id", "string"}, {"query", "string"}},
       {"studio_id", "query"}},
      {"http_get", "Fetch a page of Roblox's own sites.", {{"url", "string"}}, {"url"}},
  };
  return tools;
}

Value toolsList() {
  // Each tool becomes {name, description, inputSchema: {type "object", properties, required}}.
  Value::Array list;
  for (const ToolInfo& t : listedTools()) {
    Value::Object props;
    for (const auto& [name, type] : t.properties) props.emplace(name, obj({{"type", str(type)}}));
    Value::Array required;
    for (const char* r : t.required) required.push_back(str(r));
    list.push_back(obj({{"name", str(t.name)},
                        {"description", str(t.description)},
                        {"inputSchema", obj({{"type", str("object")},
                                             {"properties", obj(std::move(props))},
                                             {"required", arr(std::move(required))}})}}));
  }
  return arr(std::move(list));
}

bool isListed(const std::string& name) {
  for (const ToolInfo& t : listedTools()) {
    if (name == t.name) return true;
  }
  return false;
}

// The scene: the state file, read afresh for every question so that it can change while
// the server runs.
Value readState(const std::string& path) {
  // An empty path or an unreadable file gives an empty object, meaning no editors and no faults;
  // text that is not a JSON object also warns on standard error.
  if (path.empty()) return obj();
  auto text = corvantis::base::ReadFile(path);
  if (!text) return obj();
  auto v = Value::Parse(*text);
  if (!v || !v->IsObject()) {
    std::fprintf(stderr, "fakestudio: the state file %s is not a JSON object\n", path.c_str());
    return obj();
  }
  return std::move(*v);
}

// The open editors: the scene file's, then those of the stand-in Studios running now, unless
// the MCP server is switched off for the account signed in now. A live editor's identity
// names that account as the place's creator.
Value readScene(const std::string& path) {
  Value state = readState(path);
  const std::string account = SignedIn();
  // With the server switched off for the account, only the scene file's own editors are reported.
  if (SwitchOff(account)) return state;
  Value::Object& top = state.AsObject();
  // A missing or non-array "studios" is replaced by an empty array, so live editors can always be
  // appended.
  if (const Value* studios = state.Find("studios"); studios == nullptr || !studios->IsArray()) top["studios"] = arr();
  Value::Array& list = top["studios"].AsArray();
  for (const Editor& e : LiveEditors()) {
    // userId and creatorId are both the signed-in account.
    Value identity = obj({{"userId", str(account)},
                          {"placeId", str(e.place)},
                          {"universeId", str(e.universe)},
                          {"creatorId", str(account)},
                          {"creatorType", str("User")},
                          {"name", str(e.placeName)}});
    list.push_back(obj({{"id", str(e.id)},
                        {"mode", str(e.mode)},
                        {"file", str(e.file)},
                        {"name", str(e.name)},
                        {"identity", std::move(identity)}}));
  }
  return state;
}

const Value* findStudio(const Value& state, const std::string& id) {
  // Returns the first studio whose "id" is a string equal to id; entries without a string id are
  // passed over.
  const Value* studios = state.Find("studios");
  if (studios == nullptr || !studios->IsArray()) return nullptr;
  for (const Value& s : studios->AsArray()) {
    const Value* sid = s.Find("id");
    if (sid != nullptr && sid->IsString() && sid->AsString() == id) return &s;
  }
  return nullptr;
}

std::string studioMode(const Value& studio) {
  const Value* m = studio.Find("mode");
  // A missing or non-string mode counts as "edit".
  return m != nullptr && m->IsString() ? m->AsString() : "edit";
}

std::string selfExecutable() { return corvantis::base::SelfExecutable(); }

// A misbehaviour the scene asks of one tool call.
struct Fault {
  // hang leaves the call unanswered; exitAfterMs ends the process after that many milliseconds;
  // delayMs sleeps before answering; rpcError answers with that message as a JSON-RPC error.
  bool hang = false;
  std::optional<int64_t> exitAfterMs;
  int64_t delayMs = 0;
  std::optional<std::string> rpcError;
};

std::optional<int64_t> millis(const Value* v) {
  // Only a whole, non-negative integer is accepted: the text of 1.5, 1e3 or -1 fails the
  // full-length parse or the sign check and gives nothing.
  if (v == nullptr || !v->IsNumber()) return std::nullopt;
  const std::string& text = v->NumberText();
  int64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || p != text.data() + text.size() || n < 0) return std::nullopt;
  return n;
}

// The first entry of the scene's `faults` that applies to a call of `tool` with `args`:
// its `tool` names the tool and its `match`, when given, is part of the arguments as
// compact JSON. Entries that are not objects, name no tool or ask for nothing are skipped.
std::optional<Fault> faultFor(const Value& state, const std::string& tool, const Value& args) {
  const Value* faults = state.Find("faults");
  if (faults == nullptr || !faults->IsArray()) return std::nullopt;
  // Dumped once, so that each match is a plain substring search; a match of "print" applies to any
  // arguments containing that text.
  const std::string argsText = args.Dump();
  for (const Value& entry : faults->AsArray()) {
    const Value* name = entry.Find("tool");
    if (name == nullptr || !name->IsString() || name->AsString() != tool) continue;
    if (const Value* match = entry.Find("match"); match != nullptr) {
      if (!match->IsString() || argsText.find(match->AsString()) == std::string::npos) continue;
    }
    Fault f;
    const Value* hang = entry.Find("hang");
    f.hang = hang != nullptr && hang->IsBool() && hang->AsBool();
    f.exitAfterMs = millis(entry.Find("exitAfterMs"));
    f.delayMs = millis(entry.Find("delayMs")).value_or(0);
    if (const Value* e = entry.Find("rpcError"); e != nullptr && e->IsString()) f.rpcError = e->AsString();
    // An entry that asks for nothing is skipped, letting a later entry for the same tool apply.
    if (!f.hang && !f.exitAfterMs && f.delayMs == 0 && !f.rpcError) continue;
    return f;
  }
  return std::nullopt;
}

}  // namespace

Server::Server(Options o) : opts_(std::move(o)) {
  if (!opts_.announce.empty()) {
    // Left open until the process ends, so that a reader sees the end of the stream then.
    int fd = ::open(opts_.announce.c_str(), O_WRONLY | O_CLOEXEC);
    // Without O_CREAT the file must already exist; if it does not, the id is simply not announced.
    if (fd >= 0) {
      std::string pid = std::to_string(::getpid()) + "\n";
      [[maybe_unused]] ssize_t n = ::write(fd, pid.data(), pid.size());
    }
  }
  // If the record file cannot be opened, record_ stays null and nothing is recorded.
  if (!opts_.record.empty()) record_ = std::fopen(opts_.record.c_str(), "ab");
}

void Server::Run() {
  // Unties the C++ streams from C stdio, which speeds up std::getline on std::cin.
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) handle(line);
  // The client is gone: the calls still under way answer (or end the process) first, and
  // calls left hanging keep nothing alive.
  {
    // Hung calls do not block this wait: serveCall returns without answering and the task still
    // decrements calls_.
    std::unique_lock lock(callsMu_);
    callsDone_.wait(lock, [&] { return calls_ == 0; });
  }
  {
    std::lock_guard lock(writeMu_);
    // std::_Exit flushes no stdio buffers and runs no destructors, so output and the record are
    // flushed by hand first.
    std::fflush(stdout);
  }
  if (record_ != nullptr) std::fflush(record_);
  std::_Exit(0);
}

void Server::write(const std::string& line) {
  std::string out;
  // The newline is added before taking the lock so that the whole line goes out in a single
  // fwrite.
  out.reserve(line.size() + 1);
  out += line;
  out += '\n';
  std::lock_guard lock(writeMu_);
  std::fwrite(out.data(), 1, out.size(), stdout);
  // Flushed after every line so the client sees each answer at once.
  std::fflush(stdout);
}

void Server::handle(const std::string& line) {
  // Every line is recorded before any checks, including blank and unparsable ones.
  if (record_ != nullptr) {
    std::fwrite(line.data(), 1, line.size(), record_);
    std::fputc('\n', record_);
    std::fflush(record_);
  }
  std::string_view text = corvantis::base::TrimSpace(line);
  if (text.empty()) return;
  auto msg = Value::Parse(text);
  if (!msg || !msg->IsObject()) {
    // The id cannot be read from unparsable input, so it is null.
    write(R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
    return;
  }
  const Value* method = msg->Find("method");
  const Value* id = msg->Find("id");
  // Answers to requests of ours (there are none) and notifications need no answer.
  if (method == nullptr || !method->IsString() || id == nullptr || id->IsNull()) return;

  // Only requests with a method and an id are counted; with exit_after 2, the first is answered
  // and the second ends the process with code 3.
  ++requests_;
  if (opts_.exit_after > 0 && requests_ >= opts_.exit_after) std::_Exit(3);
  // The request that reaches hang_after, and every later one, is still counted and recorded but
  // never answered.
  if (opts_.hang_after > 0 && requests_ >= opts_.hang_after) return;

  static const Value kNoParams = obj();
  const Value* params = msg->Find("params");
  // A missing or non-object params is treated as an empty object.
  if (params == nullptr || !params->IsObject()) params = &kNoParams;
  const std::string& m = method->AsString();

  // A late answer: the delay holds up everything behind it, like a busy server.
  std::string lateKey = m;
  // Delays are looked up by tool name for tools/call and by method otherwise; sleeping on the
  // reading thread holds up every later line.
  if (m == "tools/call") lateKey = stringArg(*params, "name");
  if (auto it = opts_.late_ms.find(lateKey); it != opts_.late_ms.end()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(it->second));
  }

  if (m == "tools/call") {
    // Counted here, in the order read, so that the first N calls are the stale ones.
    const bool stale = ++toolCalls_ <= opts_.stale;
    {
      // Incremented on the reading thread before the thread starts, so Run cannot see zero while
      // this call is still pending.
      std::lock_guard lock(callsMu_);
      ++calls_;
    }
    // The lambda copies id and params because msg is destroyed when handle returns.
    auto task = [this, id = *id, params = *params, stale] {
      serveCall(id, params, stale);
      std::lock_guard lock(callsMu_);
      --calls_;
      callsDone_.notify_all();
    };
    try {
      std::thread(task).detach();
    } catch (const std::system_error&) {
      // When std::thread cannot start a thread it throws std::system_error; the call then runs
      // here and blocks reading until it is answered.
      task();  // no thread to be had: answered in turn
    }
    return;
  }

  bool isRpcError = false;
  std::optional<Value::Object> body = answer(m, *params, isRpcError);
  if (body) reply(*id, m, std::move(*body), isRpcError);
}

void Server::serveCall(const Value& id, const Value& params, bool stale) {
  // A stale call is answered before any fault is looked at.
  if (stale) {
    reply(id, "tools/call", Value::Object{{"code", num(-32000)}, {"message", str(kStaleMessage)}}, true);
    return;
  }
  const std::string name = stringArg(params, "name");
  static const Value kNoArgs = obj();
  const Value* args = params.Find("arguments");
  if (args == nullptr || !args->IsObject()) args = &kNoArgs;

  bool isRpcError = false;
  std::optional<Value::Object> body;
  // Faults are checked in this order: hang, then exit, then delay. A delay without rpcError still
  // goes on to callTool.
  if (std::optional<Fault> f = faultFor(readState(opts_.state_path), name, *args)) {
    if (f->hang) return;
    if (f->exitAfterMs) {
      // A Studio crash: gone in the middle of the call, without a word.
      std::this_thread::sleep_for(std::chrono::milliseconds(*f->exitAfterMs));
      std::_Exit(3);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(f->delayMs));
    if (f->rpcError) {
      isRpcError = true;
      body = Value::Object{{"code", num(-32000)}, {"message", str(*f->rpcError)}};
    }
  }
  // The id's JSON text is passed on for emit_lines' $ID substitution.
  if (!body) body = callTool(name, *args, id.Dump(), isRpcError);
  if (body) reply(id, "tools/call", std::move(*body), isRpcError);
}

void Server::reply(const Value& id, const std::string& method, Value::Object body, bool isRpcError) {
  Value::Object reply{{"id", id}, {"jsonrpc", str("2.0")}};
  // The body becomes the "error" member when isRpcError is set, and the "result" member otherwise.
  reply.emplace(isRpcError ? "error" : "result", obj(std::move(body)));
  std::string out = obj(reply).Dump();
  // Only successful tool-call results are padded; errors and other methods keep their natural
  // length.
  if (method == "tools/call" && opts_.huge_line > 0 && !isRpcError) {
    // Pad the answer so that its line is exactly the asked length.
    auto& result = reply["result"].AsObject();
    // The length is measured with an empty padding, and then 'x's are added, which need no
    // escaping; a 120-byte base with huge_line 1000 gets 880 of them, so the line without its
    // newline is exactly 1000 bytes.
    result["padding"] = str("");
    const std::string base = obj(reply).Dump();
    // A base already longer than huge_line is sent unpadded.
    if (static_cast<int64_t>(base.size()) <= opts_.huge_line) {
      result["padding"] = str(std::string(static_cast<size_t>(opts_.huge_line) - base.size(), 'x'));
      out = obj(std::move(reply)).Dump();
    }
  }
  write(out);
}

std::optional<Value::Object> Server::answer(const std::string& method, const Value& params, bool& isRpcError) {
  if (method == "initialize") {
    const Value* version = params.Find("protocolVersion");
    // Echoes the client's protocolVersion when it is a string, and uses the default otherwise.
    return Value::Object{{"protocolVersion", version != nullptr && version->IsString() ? *version : str("2025-06-18")},
            {"capabilities", obj({{"tools", obj({{"listChanged", Value::Bool(false)}})}})},
            {"serverInfo", obj({{"name", str("fakestudio")}, {"version", str("1.0.0")}})}};
  }
  if (method == "ping") return Value::Object{};
  if (method == "tools/list") {
    // The scene may replace the list, with any JSON value.
    Value state = readState(opts_.state_path);
    // A scene "tools_list" of any JSON value replaces the built-in list.
    if (const Value* list = state.Find("tools_list")) return Value::Object{{"tools", *list}};
    return Value::Object{{"tools", toolsList()}};
  }
  // Any other method is answered with JSON-RPC error -32601.
  isRpcError = true;
  return Value::Object{{"code", num(-32601)}, {"message", str("Method not found: " + method)}};
}

std::optional<Value::Object> Server::callTool(const std::string& name, const Value& args, const std::string& idText,
                               bool& isRpcError) {
  if (name == "list_roblox_studios") {
    Value state = readScene(opts_.state_path);
    Value::Array list;
    // Only id, mode, file and name are copied, so each studio's identity stays out of the listing;
    // the answer is that JSON as text.
    if (const Value* studios = state.Find("studios"); studios != nullptr && studios->IsArray()) {
      for (const Value& s : studios->AsArray()) {
        Value::Object entry;
        for (const char* key : {"id", "mode", "file", "name"}) {
          if (const Value* v = s.Find(key)) entry.emplace(key, *v);
        }
        list.push_back(obj(std::move(entry)));
      }
    }
    return toolAnswer(obj({{"studios", arr(std::move(list))}}).Dump(), false);
  }

  if (name == "execute_luau" || name == "save_place" || name == "screen_capture") {
    const std::string id = stringArg(args, "studio_id");
    Value state = readScene(opts_.state_path);
    const Value* studio = findStudio(state, id);
    // An unknown studio is a tool error, with isError set, not a JSON-RPC error.
    if (studio == nullptr) return toolAnswer("No Roblox Studio editor with id " + corvantis::base::Quote(id), true);
    // Any mode other than "edit" counts as playing.
    const bool playing = studioMode(*studio) != "edit";

    if (name == "execute_luau") {
      std::string model = stringArg(args, "datamodel_type");
      // The checks run in order: with no datamodel_type, Edit is assumed; while editing, "Client"
      // passes both mode checks and is reported as unknown.
      if (model.empty()) model = "Edit";
      if (model == "Edit" && playing) return toolAnswer("Edit DataModel is not available in Play Mode", true);
      if (model == "Server" && !playing) return toolAnswer("There is no Server DataModel while editing", true);
      if (model != "Edit" && model != "Server") return toolAnswer("Unknown datamodel_type " + model, true);
      const std::string code = stringArg(args, "code");
      // Any code that mentions StudioService answers with the studio's identity as JSON, or {}
      // when it has none.
      if (code.find("StudioService") != std::string::npos) {
        const Value* identity = studio->Find("identity");
        return toolAnswer(identity != nullptr ? identity->Dump() : "{}", false);
      }
      // The small part of Luau the stand-in runs; any other code answers "nil". The waits
      // hold up this call's thread only.
      std::optional<LuauRun> run = RunLuau(code);
      if (!run) return toolAnswer("nil", false);
      // The waits are slept in order before the text is answered.
      for (std::chrono::microseconds wait : run->waits) std::this_thread::sleep_for(wait);
      return toolAnswer(std::move(run->text), run->isError);
    }

    if (name == "save_place") {
      const Value* file = studio->Find("file");
      const bool local = file != nullptr && file->IsString() && !file->AsString().empty();
      // saves_ is atomic because calls run on many threads; version counts saves across all
      // editors, starting at 1.
      Value::Object receipt{
          {"status", str("Saved")}, {"location", str(local ? "LocalFile" : "Cloud")}, {"version", num(++saves_)}};
      // The scene may dictate the answer, for example {"status": "Busy"}.
      if (const Value* save = studio->Find("save"); save != nullptr && save->IsObject()) {
        // The scene's keys overwrite the receipt's, including status and version.
        for (const auto& [k, v] : save->AsObject()) receipt[k] = v;
      }
      Value::Object result = toolAnswer(obj(receipt).Dump(), false);
      result.emplace("structuredContent", obj(std::move(receipt)));
      return result;
    }

    // screen_capture
    int width = 64, height = 36;
    // Without a capture object the picture is 64 × 36.
    if (const Value* cap = studio->Find("capture"); cap != nullptr) {
      auto dim = [&](const char* key, int& out) {
        const Value* v = cap->Find(key);
        // atoi reads only the leading integer, so 12.7 gives 12, and the result is clamped to
        // 1–4096.
        if (v != nullptr && v->IsNumber()) out = std::clamp(std::atoi(v->NumberText().c_str()), 1, 4096);
      };
      dim("width", width);
      dim("height", height);
    }
    const std::string png = ViewportPNG(width, height);
    return Value::Object{{"content", arr({obj({{"type", str("image")},
                                  {"mimeType", str("image/png")},
                                  {"data", str(corvantis::base::Base64Encode(png, corvantis::base::B64::Std))}})})},
            {"isError", Value::Bool(false)}};
  }

  // Test hooks, not listed: a JSON-RPC error, and raw lines written before the answer.
  if (name == "raise_error") {
    // The message member is copied as whatever JSON value was given; without it, the error carries
    // only a code.
    isRpcError = true;
    Value::Object err{{"code", num(-32000)}};
    if (const Value* m = args.Find("message")) err.emplace("message", *m);
    return err;
  }
  if (name == "emit_lines") {
    if (const Value* lines = args.Find("lines"); lines != nullptr && lines->IsArray()) {
      for (const Value& l : lines->AsArray()) {
        if (!l.IsString()) continue;
        std::string text = l.AsString();
        // Each $ID becomes the request id's JSON, so id 7 gives 7 and id "a" gives "a" in quotes.
        for (size_t p; (p = text.find("$ID")) != std::string::npos;) text.replace(p, 3, idText);
        write(text);
      }
    }
    const Value* a = args.Find("answer");
    // With "answer": false the call writes its lines and sends no reply at all.
    if (a != nullptr && a->IsBool() && !a->AsBool()) return std::nullopt;
    return toolAnswer("emitted", false);
  }

  // Tools that read files here or fetch links, while they answer.
  if (name == "store_image") return StoreImage(args);
  // These three answer through functions of their own, on this call's thread.
  if (name == "upload_image") return UploadImage(args);
  if (name == "open_cloud_invoke") return OpenCloudInvoke(args);

  // A name that is neither handled above nor listed is a JSON-RPC error -32602; listed tools such
  // as get_console_output fall through to the echo.
  if (!isListed(name)) {
    isRpcError = true;
    return Value::Object{{"code", num(-32602)}, {"message", str("Unknown tool: " + name)}};
  }
  // Every other listed tool echoes what it was given.
  return Value::Object{{"content", arr({textBlock(args.Dump())})},
          {"isError", Value::Bool(false)},
          {"structuredContent", obj({{"tool", str(name)},
                                     {"arguments", args},
                                     {"pid", num(::getpid())},
                                     {"executable", str(selfExecutable())}})}};
}

}  // namespace fakestudio
