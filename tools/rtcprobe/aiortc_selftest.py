#!/usr/bin/python3
"""Checks aiortc_peer.py against a sender made of aiortc itself, without corvantis.

Run it inside a namespace that has only loopback, with 127.0.0.2 for aioice (it skips
127.0.0.1):
  unshare -rn sh -c 'ip link set lo up; ip addr add 127.0.0.2/8 dev lo; \
      /usr/bin/python3 tools/rtcprobe/aiortc_selftest.py'

For H.264 and for VP8, this side answers with a sending track (stream "studio",
track "video") of a moving 320x240 pattern, and expects the track's ids, "connected", a
first frame of the right size and stats whose frame count grows. A broken answer must give
an error line and exit status 1. --save-offer PATH keeps the viewer's H.264 offer as written.
"""

import argparse
import asyncio
import json
import os
import sys

import numpy
from aioice.ice import get_host_addresses
from aiortc import RTCPeerConnection, RTCSessionDescription, VideoStreamTrack
from av import VideoFrame

from aiortc_peer import quiet_libav

PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "aiortc_peer.py")
WIDTH, HEIGHT = 320, 240
BOUND = 30  # seconds any one run may take


class Pattern(VideoStreamTrack):
    def __init__(self):
        super().__init__()
        self._id = "video"
        y, x = numpy.mgrid[0:HEIGHT, 0:WIDTH]
        self.base = numpy.stack([(x + y) % 256, (2 * x) % 256, (3 * y) % 256], axis=2)
        self.n = 0

    async def recv(self):
        pts, time_base = await self.next_timestamp()
        self.n += 1
        image = ((self.base + 4 * self.n) % 256).astype(numpy.uint8)
        frame = VideoFrame.from_ndarray(image, format="bgr24")
        frame.pts, frame.time_base = pts, time_base
        return frame


class Child:
    def __init__(self, proc):
        self.proc = proc
        self.lines = []

    async def send(self, obj):
        self.proc.stdin.write((json.dumps(obj) + "\n").encode())
        await self.proc.stdin.drain()

    async def next(self):
        raw = await self.proc.stdout.readline()
        if not raw:
            raise AssertionError(f"viewer ended early after {self.lines[-3:]}")
        msg = json.loads(raw)
        self.lines.append(msg)
        return msg

    async def until(self, key):
        while True:
            msg = await self.next()
            if key in msg:
                return msg


def check(cond, what):
    if not cond:
        raise AssertionError(what)


async def start(codec):
    proc = await asyncio.create_subprocess_exec(
        sys.executable, PEER, "--codec", codec, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE
    )
    child = Child(proc)
    offer = (await child.until("offer"))["offer"]
    rtpmaps = [l.split()[1].split("/")[0] for l in offer.splitlines() if l.startswith("a=rtpmap:")]
    check(set(rtpmaps) == {codec.upper(), "rtx"}, f"offer's codecs: {rtpmaps}")
    check(" 127.0.0.2 " in offer, "offer has no 127.0.0.2 candidate")
    return child, offer


async def stream(codec, save_offer):
    child, offer = await start(codec)
    if save_offer:
        with open(save_offer, "w", newline="") as f:
            f.write(offer)
    pc = RTCPeerConnection()
    try:
        await pc.setRemoteDescription(RTCSessionDescription(sdp=offer, type="offer"))
        sender = pc.addTrack(Pattern())
        sender._stream_id = "studio"  # aiortc names the stream itself otherwise
        await pc.setLocalDescription(await pc.createAnswer())
        await child.send({"answer": pc.localDescription.sdp})

        track = (await child.until("track"))["track"]
        check(track == {"streamId": "studio", "trackId": "video"}, f"track {track}")
        first = None
        stats = []
        while len(stats) < 4:
            msg = await child.next()
            check("error" not in msg, f"viewer error: {msg}")
            if msg.get("firstFrame"):
                first = msg
                check((msg["width"], msg["height"]) == (WIDTH, HEIGHT), f"first frame {msg}")
            elif "stats" in msg and first:
                stats.append(msg["stats"])
        check(stats[-1]["framesDecoded"] > stats[0]["framesDecoded"] > 0, f"frames do not grow: {stats}")
        check((stats[-1]["frameWidth"], stats[-1]["frameHeight"]) == (WIDTH, HEIGHT), f"stats {stats[-1]}")
        await child.send({"close": True})
        while raw := await child.proc.stdout.readline():  # the closing state lines, up to the end
            child.lines.append(json.loads(raw))
        check(await child.proc.wait() == 0, "viewer's exit status after close")
        states = [m["state"] for m in child.lines if "state" in m]
        check("connected" in states and states[-1] == "closed", f"states {states}")
        connected = next(m["ms"] for m in child.lines if m.get("state") == "connected")
        return {"codec": codec, "connectedMs": connected, "firstFrameMs": first["ms"], "last": stats[-1]}
    finally:
        if child.proc.returncode is None:
            child.proc.kill()
            await child.proc.wait()
        await pc.close()


async def bad_answer():
    child, _ = await start("h264")
    await child.send({"answer": "v=0\r\n"})
    msg = await child.until("error")
    check(await child.proc.wait() == 1, "viewer's exit status after an error")
    return {"badAnswer": msg["error"]}


async def main(args):
    quiet_libav()  # the encoder's banner and statistics
    check("127.0.0.2" in get_host_addresses(True, True), "no 127.0.0.2 here: run inside the namespace (see --help)")
    results = [
        await asyncio.wait_for(stream("h264", args.save_offer), BOUND),
        await asyncio.wait_for(stream("vp8", None), BOUND),
        await asyncio.wait_for(bad_answer(), BOUND),
    ]
    for r in results:
        print(json.dumps(r))
    print("ok")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--save-offer", metavar="PATH")
    try:
        asyncio.run(main(parser.parse_args()))
    except (AssertionError, asyncio.TimeoutError) as e:
        print(f"FAILED: {type(e).__name__}: {e}", file=sys.stderr)
        sys.exit(1)
