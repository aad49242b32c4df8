/*
 * Runs three tools that take files as https links instead of local paths, then hands them to
 * Studio. `fileTool` checks that origins and a client exist, then dispatches on the tool name.
 * `storeImage` and `openCloud` fetch each link and write it into a `staged` folder under
 * `inputsDir`, then pass Studio the written paths. `uploadImage` fetches up to ten images and
 * serves them from an `imageServer` on loopback, passes Studio those loopback links, and runs
 * Studio's answer through `relink` so the caller sees its own links again. `fileToolList`
 * advertises closed schemas whose limits match the checks made here.
 */
#include "controller/file_tools.h"

#include <algorithm>
#include <memory>

#include "controller/image_server.h"
#include "controller/inputs.h"
#include "controller/staging.h"

namespace corvantis::controller {
namespace {

using base::Value;

Value str(std::string_view s) { return Value::String(std::string(s)); }

// A tool description with an object schema that takes no other members.
Value tool(std::string_view name, std::string_view description, Value::Object properties,
           std::vector<std::string_view> required) {
  // Every tool listed closes its schema with additionalProperties false, so the schema promises
  // what `exactlyStrings` and `openCloudRequest` enforce: no members beyond those named.
  Value::Array req;
  for (std::string_view r : required) req.push_back(str(r));
  return Value::MakeObject({
      {"name", str(name)},
      {"description", str(description)},
      {"inputSchema", Value::MakeObject({{"type", str("object")},
                                         {"properties", Value::MakeObject(std::move(properties))},
                                         {"required", Value::MakeArray(std::move(req))},
                                         {"additionalProperties", Value::Bool(false)}})},
  });
}
Value typed(std::string_view type) { return Value::MakeObject({{"type", str(type)}}); }
// An array schema of 1 to `most` closed objects; `fileToolList` passes 10 for uploads and 5 for
// Open Cloud, matching the size checks in `uploadImage` and `openCloudRequest`.
Value filesOf(Value::Object item, std::vector<std::string_view> required, int64_t most) {
  Value::Array req;
  for (std::string_view r : required) req.push_back(str(r));
  return Value::MakeObject({{"type", str("array")},
                            {"minItems", Value::Integer(1)},
                            {"maxItems", Value::Integer(most)},
                            {"items", Value::MakeObject({{"type", str("object")},
                                                         {"properties", Value::MakeObject(std::move(item))},
                                                         {"required", Value::MakeArray(std::move(req))},
                                                         {"additionalProperties", Value::Bool(false)}})}});
}

// Whether `args` holds exactly the members `keys`, every one a string.
bool exactlyStrings(const Value::Object& args, std::initializer_list<std::string_view> keys) {
  // Comparing sizes first means that, with distinct keys, finding every key leaves no room for an
  // extra member: {url, file_name, size} has 3 members against 2 keys and fails here.
  if (args.size() != keys.size()) return false;
  for (std::string_view k : keys) {
    const auto it = args.find(std::string(k));
    if (it == args.end() || !it->second.IsString()) return false;
  }
  return true;
}

// Form field names: letters, digits, '_', '.', '-'; empty is rejected, and so is "file content"
// because of its blank.
bool nameChars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
  });
}
// Unlike `nameChars`, this allows '+' and not '_'.
bool typeChars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '+' ||
           c == '-';
  });
}
// type "/" subtype, both of [A-Za-z0-9.+-]+.
bool mediaTypeForm(std::string_view s) {
  // Splits at the first slash: "image" has none and fails; in "a/b/c" the subtype "b/c" fails
  // because '/' isn't allowed in it.
  const size_t slash = s.find('/');
  return slash != std::string_view::npos && typeChars(s.substr(0, slash)) && typeChars(s.substr(slash + 1));
}

base::Result<studio::ToolResult> storeImage(const fileToolEnv& env, const Value::Object& args,
                                            std::string_view nativeID) {
  // The args must be exactly these three strings; the studio_id in them is not passed on, since
  // Studio gets `nativeID`.
  if (!exactlyStrings(args, {"studio_id", "url", "file_name"})) return base::Fail(inputError("media_unavailable"));
  // Uses the call's context, client, allowed origins and limits; any error from the fetch is
  // returned unchanged.
  auto im = fetchImage(env.ctx, *env.client, env.origins, &args.at("url"), env.limits);
  if (!im) return base::Fail(im.error());
  // Studio gets a local path, so the image is written into a staging folder under `inputsDir`
  // first.
  staged folder(env.inputsDir);
  auto path = folder.write(im->data, im->extension);
  if (!path) return base::Fail(path.error());
  return env.studio("store_image", {{"studio_id", str(nativeID)}, {"filePath", str(*path)}});
}

base::Result<studio::ToolResult> uploadImage(const fileToolEnv& env, const Value::Object& args,
                                             std::string_view nativeID) {
  const auto files = args.find("files");
  const auto id = args.find("studio_id");
  // Exactly studio_id and files, with 1 to 10 files, the same maximum that `filesOf` advertises.
  if (args.size() != 2 || id == args.end() || !id->second.IsString() || files == args.end() ||
      !files->second.IsArray() || files->second.AsArray().empty() || files->second.AsArray().size() > 10) {
    return base::Fail(inputError("media_unavailable"));
  }
  // Every entry is checked before any fetch, so a malformed tenth entry fails without fetching the
  // first nine.
  for (const Value& f : files->second.AsArray()) {
    if (!f.IsObject() || !exactlyStrings(f.AsObject(), {"url", "file_name"})) {
      return base::Fail(inputError("media_unavailable"));
    }
  }
  std::vector<image> images;
  std::vector<std::string> agentLinks;
  // Fetches in order, and the first failure ends the call; `agentLinks[i]` pairs with `images[i]`,
  // and later with `Links()[i]`, which `relink` relies on.
  for (const Value& f : files->second.AsArray()) {
    const Value& url = f.AsObject().at("url");
    auto im = fetchImage(env.ctx, *env.client, env.origins, &url, env.limits);
    if (!im) return base::Fail(im.error());
    images.push_back(std::move(*im));
    agentLinks.push_back(url.AsString());
  }
  // The server lives until this function returns, so Studio can fetch the links while `env.studio`
  // runs, and the server is destroyed once the answer is in.
  auto server = imageServer::Serve(std::move(images));
  if (!server) return base::Fail(server.error());
  Value::Array links;
  for (const std::string& l : (*server)->Links()) links.push_back(str(l));
  auto answer = env.studio("upload_image", {{"studio_id", str(nativeID)}, {"imagePaths", Value::MakeArray(std::move(links))}});
  if (!answer) return base::Fail(answer.error());
  // Studio's answer names the loopback links; each is swapped for the agent's link at the same
  // index.
  Value back = relink(answer->ToValue(), (*server)->Links(), agentLinks);
  return studio::ToolResult{back.AsObject()};
}

base::Result<studio::ToolResult> openCloud(const fileToolEnv& env, const Value::Object& args, std::string_view nativeID) {
  // All the request's checks run here, before any file is fetched.
  auto req = openCloudRequest(args);
  if (!req) return base::Fail(req.error());
  staged folder(env.inputsDir);
  Value::Array files;
  for (const cloudFile& f : req->files) {
    const auto link = parseURL(&f.url);
    // A link that doesn't parse or isn't from an allowed origin is answered "file_url_denied".
    if (!link || !inputAllowed(*link, env.origins)) return base::Fail(inputError("file_url_denied"));
    auto data = fetch(env.ctx, *env.client, *link, env.limits.fileBytes, "file", env.limits.fileTime);
    if (!data) return base::Fail(data.error());
    // An empty download is an "invalid_file", like a file of an unknown kind.
    if (data->empty()) return base::Fail(inputError("invalid_file"));
    auto path = folder.write(*data, f.extension);
    if (!path) return base::Fail(path.error());
    files.push_back(Value::MakeObject({{"name", str(f.name)}, {"path", str(*path)}, {"contentType", str(f.contentType)}}));
  }
  // Starts from method, endpoint and body/scopes when present, then studio_id and files are set to
  // `nativeID` and the staged list.
  Value::Object call = std::move(req->request);
  call.insert_or_assign("studio_id", str(nativeID));
  call.insert_or_assign("files", Value::MakeArray(std::move(files)));
  return env.studio("open_cloud_invoke", std::move(call));
}

// The string with each loopback link replaced by the agent's link of the same position.
std::string relinkText(const std::string& s, const std::vector<std::string>& loopback,
                       const std::vector<std::string>& agent) {
  // At each step, finds the earliest match of any non-empty loopback link from `at`; a tie keeps
  // the lower index, since only a strictly smaller position replaces `best`. Pairs past the
  // shorter vector are ignored. Example: s = "x L y" with loopback {"L"} and agent {"A"} gives
  // best = 2, out = "x A", at = 3, then no match, so " y" is appended and the result is "x A y".
  std::string out;
  size_t at = 0;
  while (at < s.size()) {
    size_t best = std::string::npos, which = 0;
    for (size_t i = 0; i < loopback.size() && i < agent.size(); ++i) {
      if (loopback[i].empty()) continue;
      const size_t p = s.find(loopback[i], at);
      if (p < best) {
        best = p;
        which = i;
      }
    }
    if (best == std::string::npos) break;
    out.append(s, at, best - at);
    out += agent[which];
    at = best + loopback[which].size();
  }
  // A match moves `at` past a non-empty link, so `at` stays 0 only when nothing matched, and the
  // input is returned as it came.
  if (at == 0) return s;
  out.append(s, at, std::string::npos);
  return out;
}

}  // namespace

bool isFileTool(std::string_view name) {
  return name == kStoreImageTool || name == kUploadImageTool || name == kOpenCloudTool;
}

std::vector<base::Value> fileToolList() {
  const Value s = typed("string");
  // Order is store, upload, Open Cloud; the test checks it.
  return {
      tool(kStoreImageTool, "Store an image from a signed link as a Roblox image asset",
           {{"studio_id", s}, {"url", s}, {"file_name", s}}, {"studio_id", "url", "file_name"}),
      tool(kUploadImageTool, "Upload images from signed links as Roblox image assets",
           {{"studio_id", s}, {"files", filesOf({{"url", s}, {"file_name", s}}, {"url", "file_name"}, 10)}},
           {"studio_id", "files"}),
      tool(kOpenCloudTool,
           "Send an Open Cloud request with files from signed links, under the account signed in to Studio",
           {{"studio_id", s},
            {"method", Value::MakeObject({{"type", str("string")},
                                          {"enum", Value::MakeArray({str("POST"), str("PUT"), str("PATCH")})}})},
            {"endpoint", s},
            {"body", s},
            {"scopes", Value::MakeObject({{"type", str("array")}, {"items", s}})},
            {"files", filesOf({{"name", s}, {"url", s}, {"file_name", s}, {"contentType", s}},
                              {"name", "url", "file_name"}, 5)}},
           {"studio_id", "method", "endpoint", "files"}),
  };
}

base::Result<studio::ToolResult> fileTool(const fileToolEnv& env, std::string_view name,
                                          const base::Value::Object& arguments, std::string_view nativeID) {
  // Without origins or a client nothing can be fetched, so all three tools answer
  // "media_unavailable", as does an unknown name.
  if (env.origins.empty() || env.client == nullptr) return base::Fail(inputError("media_unavailable"));
  if (name == kStoreImageTool) return storeImage(env, arguments, nativeID);
  if (name == kUploadImageTool) return uploadImage(env, arguments, nativeID);
  if (name == kOpenCloudTool) return openCloud(env, arguments, nativeID);
  return base::Fail(inputError("media_unavailable"));
}

base::Result<cloudRequest> openCloudRequest(const base::Value::Object& args) {
  const auto invalid = [] { return base::Fail(inputError("invalid_upload")); };
  // The checks run in order (member names, required members, method, endpoint, body, scopes, file
  // count, then each file), and the first failure is returned.
  for (const auto& [k, v] : args) {
    if (k != "studio_id" && k != "method" && k != "endpoint" && k != "files" && k != "body" && k != "scopes") {
      return invalid();
    }
  }
  const auto member = [&](std::string_view k) -> const Value* {
    const auto it = args.find(std::string(k));
    return it == args.end() ? nullptr : &it->second;
  };
  const Value* method = member("method");
  const Value* endpoint = member("endpoint");
  const Value* files = member("files");
  // studio_id only has to be present; its type isn't checked here.
  if (member("studio_id") == nullptr || method == nullptr || endpoint == nullptr || files == nullptr) return invalid();
  if (!method->IsString() ||
      (method->AsString() != "POST" && method->AsString() != "PUT" && method->AsString() != "PATCH")) {
    return invalid();
  }
  if (!endpoint->IsString()) return invalid();
  const Value* body = member("body");
  // body may be absent, null or a string; a null is copied into the request as null.
  if (body != nullptr && !body->IsNull() && !body->IsString()) return invalid();
  const Value* scopes = member("scopes");
  if (scopes != nullptr && !scopes->IsNull()) {
    if (!scopes->IsArray()) return invalid();
    for (const Value& sc : scopes->AsArray()) {
      if (!sc.IsString()) return invalid();
    }
  }
  if (!files->IsArray() || files->AsArray().empty() || files->AsArray().size() > 5) return invalid();

  cloudRequest out;
  for (const Value& f : files->AsArray()) {
    if (!f.IsObject()) return invalid();
    const Value::Object& o = f.AsObject();
    // Every member of a file must be one of these four names and hold a string.
    for (const auto& [k, v] : o) {
      if ((k != "name" && k != "url" && k != "file_name" && k != "contentType") || !v.IsString()) return invalid();
    }
    if (!o.contains("name") || !o.contains("url") || !o.contains("file_name")) return invalid();
    cloudFile cf;
    cf.name = o.at("name").AsString();
    if (!nameChars(cf.name)) return invalid();
    const std::string& fileName = o.at("file_name").AsString();
    // The extension is what follows the last dot: "archive.tar.gz" gives "gz", and "model.FBX"
    // gives "fbx" after the lowering below.
    const size_t dot = fileName.rfind('.');
    if (dot == std::string::npos) return base::Fail(inputError("invalid_file"));
    cf.extension = fileName.substr(dot + 1);
    // Lowers ASCII letters only.
    for (char& c : cf.extension) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    const auto known = mediaType(cf.extension);
    if (!known) return base::Fail(inputError("invalid_file"));
    const auto given = o.find("contentType");
    // An empty contentType counts as absent and falls back to the type mapped from the extension.
    // A given type is checked only for its form, so "image/x-raw" on a .png is kept.
    cf.contentType = given != o.end() && !given->second.AsString().empty() ? given->second.AsString() : std::string(*known);
    if (!mediaTypeForm(cf.contentType)) return invalid();
    // The link is kept as the Value the agent sent; `openCloud` parses it when fetching.
    cf.url = o.at("url");
    out.files.push_back(std::move(cf));
  }
  // Only method, endpoint, and body/scopes when present go into the request; studio_id and files
  // are added by `openCloud`.
  out.request.emplace("method", *method);
  out.request.emplace("endpoint", *endpoint);
  if (body != nullptr) out.request.emplace("body", *body);
  if (scopes != nullptr) out.request.emplace("scopes", *scopes);
  return out;
}

// Recurses through arrays and objects, rewriting object keys as well as string values. If two keys
// rewrite to the same text, `insert_or_assign` keeps the later one. Numbers, booleans and null
// come back unchanged.
base::Value relink(const base::Value& v, const std::vector<std::string>& loopback, const std::vector<std::string>& agent) {
  if (v.IsString()) return Value::String(relinkText(v.AsString(), loopback, agent));
  if (v.IsArray()) {
    Value::Array out;
    out.reserve(v.AsArray().size());
    for (const Value& e : v.AsArray()) out.push_back(relink(e, loopback, agent));
    return Value::MakeArray(std::move(out));
  }
  if (v.IsObject()) {
    Value::Object out;
    for (const auto& [k, e] : v.AsObject()) out.insert_or_assign(relinkText(k, loopback, agent), relink(e, loopback, agent));
    return Value::MakeObject(std::move(out));
  }
  return v;
}

}  // namespace corvantis::controller
