#!/usr/bin/env python3
"""Writes the seeds of controller_handle_fuzz into fuzz/corpus/controller_handle/.

    python3 fuzz/corpus/controller_handle.py

The target reads its input through libFuzzer's FuzzedDataProvider, which takes its values
from both ends of the data:
  * strings (ConsumeRandomLengthString(max)) from the front, one after the other: each ends
    at a backslash followed by any character other than a backslash (both are consumed), and
    "\\\\" (two backslashes) stands for one backslash in the string. A string that reaches
    `max` characters ends there without a terminator.
  * integrals (ConsumeIntegral, ConsumeIntegralInRange(lo, hi)) from the end, backwards: a
    value in a range of R = hi - lo takes as many bytes as R needs (one byte per 8 bits of R),
    the first consumed byte (the last of the data) being the most significant, and gives
    lo + (bytes % (R + 1)). So the first integral consumed is written last, each one's bytes
    in little-endian order.
The input's layout (what the target consumes, in order) is described at the top of
fuzz/controller_handle_fuzz.cpp; this script mirrors it in Seed.request.
"""

import os
import shutil

METHODS = ["GET", "POST", "PUT", "DELETE", "get"]
MAX_REQUESTS = 12
MAX_BODY = 1 << 17

# Flags of a request.
IDEM = 1        # an idempotency key follows the headers
DEADLINE = 2    # the deadline is given as text
BASE64 = 4      # the body is sent as base64 (with RAW: URL-safe, unpadded)
RAW = 8         # without BASE64: the body text is sent as is
UNSIGNED = 16   # no signature
CLOCK = 32      # the clock moves first by a number of seconds
STUDIO_FAILS = 64  # Studio cannot list its editors for this request


class Seed:
    def __init__(self):
        self.front = bytearray()
        self.back = []  # integrals in the order consumed

    def string(self, s, limit):
        if isinstance(s, str):
            s = s.encode()
        if len(s) > limit:
            raise ValueError("string longer than %d: %r" % (limit, s[:40]))
        self.front += s.replace(b"\\", b"\\\\")
        if len(s) < limit:
            self.front += b"\\;"

    def integral(self, lo, hi, value):
        if not lo <= value <= hi:
            raise ValueError("%d outside %d..%d" % (value, lo, hi))
        r, n = hi - lo, 0
        while n < 8 and (r >> (8 * n)) > 0:
            n += 1
        self.back.append((value - lo).to_bytes(n, "little"))

    def request(self, method, path, body=b"", flags=None, headers=(), key=None, deadline_ms=300000,
                deadline_text=None, advance_s=None):
        if flags is None:
            flags = BASE64 if body else 0
        if key is not None:
            flags |= IDEM
        if deadline_text is not None:
            flags |= DEADLINE
        if advance_s is not None:
            flags |= CLOCK
        self.integral(0, len(METHODS) - 1, METHODS.index(method))
        self.string(path, 300)
        self.integral(0, 255, flags)
        if flags & CLOCK:
            self.integral(0, 65535, advance_s or 0)
        self.integral(0, 3, len(headers))
        for name, value in headers:
            self.string(name, 30)
            self.string(value, 60)
        if flags & IDEM:
            self.string(key or "", 20)
        if flags & DEADLINE:
            self.string(deadline_text or "", 40)
        else:
            self.integral(-1000, 20 * 60000, deadline_ms)
        self.string(body, MAX_BODY)
        return self

    def bytes(self, count):
        head = Seed()
        head.integral(1, MAX_REQUESTS, count)  # consumed before every request's integrals
        return bytes(self.front) + b"".join(reversed(head.back + self.back))


def seed(*requests):
    if not 1 <= len(requests) <= MAX_REQUESTS:
        raise ValueError("1 to %d requests" % MAX_REQUESTS)
    s = Seed()
    for r in requests:
        s.request(*r[0], **r[1])
    return s.bytes(len(requests))


def req(method, path, body=b"", **kw):
    return ((method, path, body), kw)


CONNECT = req("POST", "/v1/connections", '{"profile_id":"host_fuzz","expected_roblox_user_id":"156"}')


def cloud(place, universe="13058", creator="user"):
    return req("POST", "/v1/workspaces",
               '{"kind":"live_cloud_place","target":{"place_id":"%s","universe_id":"%s",'
               '"creator":{"type":"%s","id":"77"}}}' % (place, universe, creator))


def create(extra=""):
    return req("POST", "/v1/sessions", '{"connection_id":"{c}","workspace_id":"{w}"%s}' % extra)


GET_SESSION = req("GET", "/v1/sessions/{s}")
LEASE = req("POST", "/v1/sessions/{s}/writer-lease", '{"expected_generation":1}')
BINARY_PLACE = b"<roblox!" + bytes(range(256))
XML_PLACE = b'<roblox version="4"><Item class="Workspace"/></roblox>'

LEASE_ACCESS = req("POST", "/v1/sessions/{s}/access",
                   '{"expected_generation":1,"lease_id":"{l}","expected_lease_fence":1}')
MCP_AUTH = [("authorization", "Bearer {a}")]


def mcp(body, **kw):
    return req("POST", "/v1/sessions/{s}/mcp", body, headers=MCP_AUTH, **kw)


def call(name, key, arguments="{}"):
    return mcp('{"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"%s","arguments":%s,'
               '"_meta":{"remote_roblox_studio.operation_key":"%s"}}}' % (name, arguments, key))


SEEDS = {
    # The intents of the single-request seeds.
    "dot_segments": seed(req("GET", "/v1/x/../windows", key="key-1", deadline_ms=60000)),
    "header_and_deadline_text": seed(req("DELETE", "/v1/sessions/%41bc", '{"a":[1,2,{"b":null}]}',
                                         flags=RAW, headers=[("x-corvantis-test", "1")],
                                         deadline_text="2026-01-01T00:10:00.000Z")),
    "session_start": seed(CONNECT, cloud("1818"),
                          create(',"ttl_seconds":3600,"n":12345678901234567890')),
    "session_stop": seed(req("POST", "/v1/sessions/s1/stop", "{}")),
    "stream_query": seed(req("GET", "/v1/sessions/x/viewport/stream?fps=12&fps=30&a+b=c%20d+e&&flag&bad=%zz&e=")),
    "unsigned": seed(req("GET", "/v1/profiles", flags=UNSIGNED)),
    "wake_rawurl": seed(req("POST", "/v1/wake/abcdefgh", '{"n":5,"s":"abc","d":2.5,"reject":true}',
                            flags=BASE64 | RAW)),
    "windows": seed(req("GET", "/v1/windows")),
    # Chains through the route groups.
    "profiles": seed(req("GET", "/v1/profiles"), req("GET", "/v1/sessions")),
    "connect_signin_logout": seed(
        req("POST", "/v1/connections", '{"profile_id":"host_fuzz","expected_roblox_user_id":"156"}', key="c1"),
        req("GET", "/v1/connections/{c}/signin"),
        req("POST", "/v1/connections", '{"profile_id":"host_other","expected_roblox_user_id":"1"}'),
        req("POST", "/v1/connections/{c}/logout"),
        req("GET", "/v1/connections/{c}/signin", flags=STUDIO_FAILS)),
    "upload_binary_local_place": seed(
        CONNECT, req("PUT", "/v1/places", BINARY_PLACE, key="u1"),
        req("POST", "/v1/workspaces", '{"kind":"local_place","place_upload":"{u}"}'),
        create(), GET_SESSION,
        req("POST", "/v1/sessions/{s}/stop", '{"expected_generation":1,"close_studio":true}')),
    "upload_xml_expires": seed(
        req("PUT", "/v1/places", XML_PLACE),
        req("POST", "/v1/workspaces", '{"kind":"local_place","place_upload":"{u}"}', advance_s=1801),
        req("POST", "/v1/workspaces", '{"kind":"local_place","place_upload":"{u}"}')),
    "upload_refusals": seed(
        req("PUT", "/v1/places", b"", flags=BASE64),
        req("PUT", "/v1/places", b"not a place"),
        req("PUT", "/v1/places", b"<roblox"),
        req("PUT", "/v1/places", XML_PLACE, flags=BASE64 | RAW)),
    "workspace_kinds": seed(
        cloud("1818"), cloud("1818", creator="group"),
        req("POST", "/v1/workspaces", '{"kind":"local_template","template":"baseplate"}'),
        req("POST", "/v1/workspaces", '{"kind":"local_template","template":"city"}'),
        req("POST", "/v1/workspaces", '{"kind":"open_window","native_id":"w1"}'),
        req("POST", "/v1/workspaces", '{"kind":"remote_place"}')),
    "template_session": seed(
        CONNECT, req("POST", "/v1/workspaces", '{"kind":"local_template","template":"baseplate"}'),
        create(',"authority_mode":"managed_inspection","ttl_seconds":120.0'), GET_SESSION,
        req("POST", "/v1/sessions/{s}/access", '{"expected_generation":1,"ttl_seconds":30}', key="a1"),
        req("GET", "/v1/sessions/{s}", advance_s=121)),
    "window_session": seed(
        CONNECT, req("POST", "/v1/workspaces", '{"kind":"open_window","native_id":"w2"}'),
        create(), req("GET", "/v1/windows"),
        req("POST", "/v1/sessions/{s}/close-editor", '{"expected_generation":1}'),
        req("POST", "/v1/sessions/{s}/stop", '{"expected_generation":2}')),
    "window_not_listed": seed(
        CONNECT, req("POST", "/v1/workspaces", '{"kind":"open_window","native_id":"gone"}'),
        create(), GET_SESSION, req("GET", "/v1/sessions")),
    "cloud_launch": seed(
        CONNECT, cloud("4242", "99"), create(), GET_SESSION,
        req("POST", "/v1/sessions/{s}/stop", '{"expected_generation":1,"close_studio":true}'),
        req("GET", "/v1/windows")),
    "cloud_launch_times_out": seed(
        CONNECT, cloud("4242", "99"), create(',"ttl_seconds":86400'),
        req("GET", "/v1/sessions/{s}", advance_s=21, flags=STUDIO_FAILS),
        req("GET", "/v1/sessions/{s}", advance_s=181)),
    "session_get_stop_close": seed(
        CONNECT, cloud("1818"), create(), GET_SESSION,
        req("POST", "/v1/sessions/{s}/close-editor", '{"expected_generation":1}'),
        req("POST", "/v1/sessions/{s}/stop", '{"expected_generation":1}')),
    "place_open_twice": seed(
        CONNECT, cloud("1818"), create(), create(),
        req("POST", "/v1/workspaces", '{"kind":"open_window","native_id":"w1"}'), create()),
    "idempotent_create": seed(
        CONNECT, cloud("1818"),
        req("POST", "/v1/sessions", '{"connection_id":"{c}","workspace_id":"{w}"}', key="k1"),
        req("POST", "/v1/sessions", '{"connection_id":"{c}","workspace_id":"other"}', key="k1"),
        req("GET", "/v1/sessions")),
    "lease_renew_access": seed(
        CONNECT, cloud("1818"), create(), LEASE,
        req("POST", "/v1/sessions/{s}/writer-lease/{l}/renew", '{"expected_generation":1,"expected_fence":1}'),
        req("POST", "/v1/sessions/{s}/access",
            '{"expected_generation":1,"lease_id":"{l}","expected_lease_fence":1,"ttl_seconds":600}', key="a1")),
    "lease_fenced": seed(
        CONNECT, cloud("1818"), create(), LEASE, LEASE,
        req("POST", "/v1/sessions/{s}/access", '{"expected_generation":1,"lease_id":"{l}","expected_lease_fence":1}')),
    "lease_expires": seed(
        CONNECT, cloud("1818"), create(), LEASE,
        req("POST", "/v1/sessions/{s}/writer-lease/{l}/renew", '{"expected_generation":1,"expected_fence":1}',
            advance_s=61),
        req("POST", "/v1/sessions/{s}/writer-lease", '{"expected_generation":1}', advance_s=7300)),
    "managed_access": seed(
        CONNECT, cloud("1818"), create(',"authority_mode":"managed_inspection"'),
        req("POST", "/v1/sessions/{s}/writer-lease", '{"expected_generation":1}'),
        req("POST", "/v1/sessions/{s}/access", '{"expected_generation":1}'),
        req("POST", "/v1/sessions/{s}/access", '{"expected_generation":"1","ttl_seconds":29}')),
    "mcp_list_and_call": seed(
        CONNECT, cloud("1818"), create(), LEASE, LEASE_ACCESS,
        mcp('{"jsonrpc":"2.0","id":"l1","method":"tools/list"}')),
    "mcp_call_receipts": seed(
        CONNECT, cloud("1818"), create(), LEASE, LEASE_ACCESS,
        call("execute_luau", "key-0001", '{"code":"return 1","studio_id":"other"}')),
    "mcp_receipts_and_repeat": seed(
        CONNECT, cloud("1818"), create(), LEASE, LEASE_ACCESS,
        call("execute_luau", "key-0001"), call("execute_luau", "key-0001", '{"code":2}'),
        req("GET", "/v1/operations/{o}"),
        req("GET", "/v1/sessions/{s}/operations/lookup?operation_key=key-0001"),
        req("GET", "/v1/sessions/{s}/operations/lookup", advance_s=3601),
        req("GET", "/v1/operations/{o}")),
    "mcp_special_tools": seed(
        CONNECT, cloud("1818"), create(), LEASE, LEASE_ACCESS,
        call("list_roblox_studios", "key-list"), call("remote_roblox_studio_save_draft", "key-save"),
        call("save_place", "key-refused"), call("subagent", "key-refus2"),
        mcp('{"jsonrpc":"2.0","id":1.50,"method":"resources/list","params":{}}'),
        mcp('{"jsonrpc":"2.0","method":"tools/call","params":{"name":"x"}}')),
    "mcp_bad_tokens": seed(
        CONNECT, cloud("1818"), create(), LEASE, LEASE_ACCESS,
        req("POST", "/v1/sessions/{s}/mcp", '{"jsonrpc":"2.0","id":1,"method":"tools/list"}',
            headers=[("authorization", "bearer {a}")]),
        req("POST", "/v1/sessions/{s}/mcp", '{"jsonrpc":"2.0","id":1,"method":"tools/list"}'),
        call("execute_luau", "1234567"),
        req("POST", "/v1/sessions/{s}/close-editor", '{"expected_generation":1}')),
    "windows_studio_fails": seed(
        CONNECT, cloud("1818"), create(), req("GET", "/v1/windows", flags=STUDIO_FAILS),
        req("GET", "/v1/sessions/{s}", flags=STUDIO_FAILS), req("GET", "/v1/windows")),
}


def main():
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "controller_handle")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for name, data in sorted(SEEDS.items()):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    print("wrote %d seeds to %s" % (len(SEEDS), folder))


if __name__ == "__main__":
    main()
