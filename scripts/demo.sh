#!/bin/sh
# Installs what is needed, builds Corvantis and runs its main job: the host daemon against
# the stand-in service on loopback, paired through `host pair` and approved the way a
# person would approve it in the browser, then serving a request relayed by the service;
# then the stand-in Roblox Studio installed, a place opened in it, the host telling who is
# signed in, and the agent's way to Studio: a session on that place, and tool calls through
# the session's MCP endpoint while the host's status shows what Studio is doing, and a picture
# the agent hands Studio from an https origin the service allows; last, the live view's WebRTC
# peer streaming to a real browser and to aiortc in a network of their own.
set -eu
cd "$(dirname "$0")/.."

./scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "${JOBS:-$(nproc)}"

bin=$(pwd)/build/default/corvantis
service=$(pwd)/build/default/tools/devservice/corvantis-devservice
fakestudio=$(pwd)/build/default/tools/fakestudio/corvantis-fakestudio
studioctl=$(pwd)/build/default/tools/studioctl/corvantis-studioctl
rtcprobe=$(pwd)/build/default/tools/rtcprobe/corvantis-rtcprobe

# A home and application data folders of its own, so the demo never touches a real pairing
# or a real Studio.
. scripts/workdir.sh
export CORVANTIS_STUDIO_HOST_HOME="$work/home" APPDATA="$work/roaming" LOCALAPPDATA="$work/local"
unset CORVANTIS_STUDIO_MCP

say() { printf '\n\033[1m$ %s\033[0m\n' "$*"; }

echo "Starting the stand-in service (corvantis-devservice) on loopback"
"$service" --listen 127.0.0.1:0 --interval 1 >"$work/service.out" 2>"$work/service.err" &
pids="$pids $!"
await has_line '^listening on ' "$work/service.out"
origin=$(sed -n 's/^listening on //p' "$work/service.out" | head -n 1)
export CORVANTIS_SERVER="$origin"
echo "  $origin"

# The agent's files come from https origins the service announces, and the host trusts only the
# system's certificate authorities. The demo's origin on loopback has a throwaway authority: the
# host runs in a private mount namespace where a bundle of the system's authorities plus that one
# is bound over the bundle libcurl reads. Where such namespaces are refused, the host runs as it
# is and the file tools are left out of the demo.
mkdir -p "$work/files"
(
  cd "$work/files"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=demo-ca \
    -keyout ca.key -out ca.pem
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 -keyout site.key -out site.csr
  printf 'subjectAltName=IP:127.0.0.1\n' >site.ext
  openssl x509 -req -in site.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -extfile site.ext -out site.pem
  ffmpeg -loglevel error -f lavfi -i testsrc=size=160x90 -frames:v 1 -y viewport.png
) >/dev/null 2>&1
ca_target=$(curl-config --ca 2>/dev/null || true)
mounts="-m"
[ "$(id -u)" -eq 0 ] || mounts="-rm"
in_private_mounts() {
  unshare $mounts --propagation private sh -c 'mount --bind "$0" "$1" && shift && exec "$@"' \
    "$work/ca-bundle.pem" "$ca_target" "$@"
}
inputs=""
if [ -f "$ca_target" ] && [ -f "$work/files/viewport.png" ]; then
  cat "$ca_target" "$work/files/ca.pem" >"$work/ca-bundle.pem"
  if in_private_mounts true 2>/dev/null; then inputs=yes; fi
fi

say "corvantis host run &        (its log goes to $work/host.log)"
if [ -n "$inputs" ]; then
  in_private_mounts "$bin" host run 2>"$work/host.log" &
else
  "$bin" host run 2>"$work/host.log" &
fi
pids="$pids $!"
await "$bin" host status

say "corvantis host status"
"$bin" host status || true

say "corvantis host pair"
"$bin" host pair >"$work/pair.out" 2>&1 &
pair=$!
await has_line 'Code:' "$work/pair.out"
cat "$work/pair.out"
code=$(sed -n 's/.*Code: //p' "$work/pair.out" | tr -d '-')
echo "  (approving $code at the service, as the person would in the browser)"
curl -fsS -X POST "$origin/dev/approve" -d "{\"userCode\":\"$code\",\"robloxUserId\":\"123\"}" >"$work/approve.json"
status=0
wait "$pair" || status=$?
sed -n '3,$p' "$work/pair.out"
[ "$status" -eq 0 ] || { echo "host pair failed ($status)" >&2; exit 1; }
host_id=$(sed -n 's/.*"hostId":"\([^"]*\)".*/\1/p' "$work/approve.json")

online() { "$bin" host status --json | grep -q '"kind": "online"'; }
await online
say "corvantis host status"
"$bin" host status

echo
echo "The service relays a request to the host (GET /v1/no-such-route, signed):"
curl -fsS -X POST "$origin/dev/hosts/$host_id/relay" \
  -d '{"method":"GET","path":"/v1/no-such-route","signature":"good","waitMs":20000}'
echo

echo
echo "Roblox Studio (the stand-in) is installed for this user, who signs in as Roblox user 123:"
say "corvantis-fakestudio install"
"$fakestudio" install
"$fakestudio" sign-in 123
say "corvantis-studioctl open-place 1818 13058      (opens the cloud place the way the host does)"
"$studioctl" open-place 1818 13058
echo
studio_open() { "$bin" host status --json | grep -q '"open": 1'; }
await studio_open
signed_in() { "$bin" host status --json | grep -q '"signIn": "theirs"'; }
# The sign-in comes with the next hello, which the change of Studio's reading prompts.
await signed_in
say "corvantis host status"
"$bin" host status

say "corvantis host status --json"
"$bin" host status --json

# A request the service relays to the host: METHOD PATH [BODY [HEADERS]], HEADERS a JSON
# object. Prints the host's answer.
relay() {
  python3 -c 'import json, sys
req = {"method": sys.argv[1], "path": sys.argv[2], "waitMs": 20000}
if len(sys.argv) > 3 and sys.argv[3]: req["body"] = sys.argv[3]
if len(sys.argv) > 4: req["headers"] = json.loads(sys.argv[4])
print(json.dumps(req))' "$@" >"$work/relay-request.$$.json"
  curl -fsS -X POST "$origin/dev/hosts/$host_id/relay" -d @"$work/relay-request.$$.json" |
    python3 -c 'import json, sys; a = json.load(sys.stdin); print(a["status"], a.get("bodyText", ""))'
}
# The "id" of the JSON answer that relay printed.
id_of() { printf '%s' "$1" | cut -d' ' -f2- | python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])'; }

echo
echo "The agent builds its way to Studio through the service: a connection for Roblox user 123,"
echo "a workspace on the cloud place Studio has open, and a session that binds its editor."
say "relay GET /v1/profiles"
relay GET /v1/profiles
say "relay POST /v1/connections"
connection=$(relay POST /v1/connections "{\"profile_id\":\"host_$host_id\",\"expected_roblox_user_id\":\"123\"}")
echo "$connection"
say "relay POST /v1/workspaces"
workspace=$(relay POST /v1/workspaces '{"kind":"live_cloud_place","target":{"place_id":"1818","universe_id":"13058","creator":{"type":"user","id":"123"}}}')
echo "$workspace"
say "relay POST /v1/sessions"
session=$(relay POST /v1/sessions "{\"connection_id\":\"$(id_of "$connection")\",\"workspace_id\":\"$(id_of "$workspace")\"}")
echo "$session"
session_id=$(id_of "$session")
say "relay POST /v1/sessions/$session_id/writer-lease"
lease=$(relay POST "/v1/sessions/$session_id/writer-lease" '{"expected_generation":1}')
echo "$lease"
say "relay POST /v1/sessions/$session_id/access"
access=$(relay POST "/v1/sessions/$session_id/access" "{\"expected_generation\":1,\"lease_id\":\"$(id_of "$lease")\",\"expected_lease_fence\":1}")
echo "$access"
token=$(printf '%s' "$access" | cut -d' ' -f2- | python3 -c 'import json, sys; print(json.load(sys.stdin)["access_token"])')
auth="{\"authorization\":\"Bearer $token\"}"
mcp="/v1/sessions/$session_id/mcp"
# A tool call of the agent: TOOL ARGUMENTS OPERATION-KEY.
tool_call() {
  relay POST "$mcp" "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"$1\",\"arguments\":$2,\"_meta\":{\"remote_roblox_studio.operation_key\":\"$3\"}}}" "$auth"
}

echo
echo "The agent works in Studio through the session's MCP endpoint, with the access token:"
echo "Studio's tools (its save_place is the host's own save on a full-Studio session)..."
say "relay POST $mcp   tools/list"
relay POST "$mcp" '{"jsonrpc":"2.0","id":1,"method":"tools/list"}' "$auth" |
  cut -d' ' -f2- | python3 -c 'import json, sys; print("  " + ", ".join(t["name"] for t in json.load(sys.stdin)["result"]["tools"]))'
echo "...and a call that takes a while: the host's status shows what Studio is doing."
say "relay POST $mcp   tools/call execute_luau"
tool_call execute_luau '{"code":"task.wait(2) print(\"hello from Studio\") return \"hi\""}' demo-key-0001 >"$work/call.txt" &
call_job=$!
working() { "$bin" host status --json | grep -q '"phase": "working"'; }
await working
say "corvantis host status"
"$bin" host status
wait "$call_job"
cat "$work/call.txt"
operation=$(cut -d' ' -f2- "$work/call.txt" | python3 -c 'import json, sys; print(json.load(sys.stdin)["result"]["_meta"]["remote_roblox_studio.operation_id"])')
say "relay GET /v1/operations/$operation"
relay GET "/v1/operations/$operation"
say "corvantis host status"
"$bin" host status
echo "The same key again joins the first call: Studio is not asked twice."
say "relay POST $mcp   tools/call execute_luau (the same operation key)"
tool_call execute_luau '{"code":"return \"again\""}' demo-key-0001
say "relay POST $mcp   tools/call remote_roblox_studio_save_draft"
tool_call remote_roblox_studio_save_draft '{}' demo-key-0002

if [ -n "$inputs" ]; then
  echo
  echo "The agent hands Studio a picture from an https origin the service announces (here one on"
  echo "loopback). The host fetches it, checks it is a picture, stages it owner-only for Studio and"
  echo "removes it once Studio has it:"
  (cd "$work/files" && exec openssl s_server -accept 127.0.0.1:0 -cert site.pem -key site.key -WWW) \
    >"$work/files.out" 2>&1 &
  pids="$pids $!"
  await has_line '^ACCEPT ' "$work/files.out"
  files_origin="https://$(sed -n 's/^ACCEPT //p' "$work/files.out" | head -n 1)"
  say "POST $origin/dev/input-origins   {\"origins\":[\"$files_origin\"]}"
  curl -fsS -X POST "$origin/dev/input-origins" -d "{\"origins\":[\"$files_origin\"]}"
  echo
  # The next hello brings the origin, and with it the host's file tools.
  has_file_tools() { relay POST "$mcp" '{"jsonrpc":"2.0","id":1,"method":"tools/list"}' "$auth" | grep -q remote_roblox_studio_store_image; }
  await has_file_tools
  say "relay POST $mcp   tools/list (its end)"
  relay POST "$mcp" '{"jsonrpc":"2.0","id":1,"method":"tools/list"}' "$auth" |
    cut -d' ' -f2- | python3 -c 'import json, sys; print("  ... " + ", ".join(t["name"] for t in json.load(sys.stdin)["result"]["tools"][-3:]))'
  say "relay POST $mcp   tools/call remote_roblox_studio_store_image"
  tool_call remote_roblox_studio_store_image "{\"url\":\"$files_origin/viewport.png\",\"file_name\":\"viewport.png\"}" demo-key-0003
  echo "A link of another origin is refused before anything is fetched:"
  say "relay POST $mcp   tools/call remote_roblox_studio_store_image   (http://example.com/x.png)"
  tool_call remote_roblox_studio_store_image '{"url":"http://example.com/x.png","file_name":"x.png"}' demo-key-0004
fi

say "relay GET /v1/windows"
relay GET /v1/windows
say "relay POST /v1/sessions/$session_id/stop"
relay POST "/v1/sessions/$session_id/stop" '{"expected_generation":1}'

say "corvantis host unpair"
"$bin" host unpair

say "corvantis host logs"
"$bin" host logs | tail -n 8

echo
echo "The live view's WebRTC peer: Chromium (headless) offers to receive video, our peer answers and"
echo "streams a moving 1280x720 H.264 picture to it, inside a network namespace with only loopback."
echo "Each line is one viewer as the browser saw it; the last sums up:"
# Where network namespaces are refused, the probe says so in its summary and the demo goes on.
show_probe() {
  "$rtcprobe" "$@" | python3 -c '
import json, sys
for line in sys.stdin:
    j = json.loads(line)
    if j.get("summary"):
        print("  summary: ok=%s  first frame (median) %s ms  %s" % (j["ok"], j["firstFrameMsMedian"], j["error"]))
    else:
        print("  viewer %d: %s %s, %dx%d, %d frames decoded, connected in %s ms, first frame in %s ms, stream %r, via %s" % (
            j["viewer"], j["profile"], j["payloadType"], j["frameWidth"], j["frameHeight"], j["framesDecoded"],
            j["connectMs"], j["firstFrameMs"], j["streamId"], j["localCandidateType"] or "-") + (
            ("  NACKs %d, packets resent %d" % (j["nackCount"], j["retransmitted"])) if j["nackCount"] else "") + (
            ("  error: " + j["error"]) if j["error"] else ""))
' || true
}
say "corvantis-rtcprobe --viewers 2"
show_probe --viewers 2
say "corvantis-rtcprobe --fault loss:5        (5 % of our packets dropped: the browser's NACKs are answered)"
show_probe --fault loss:5
say "corvantis-rtcprobe --peer aiortc --turn tls   (our side only through a TURN relay over TLS)"
show_probe --peer aiortc --turn tls
