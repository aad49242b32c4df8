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

Then aiortc_answerer.py answers the viewer's offer instead, a few times over for H.264 and
once for VP8: its answer must name the one codec family offered, stream "studio" and track
"video", and the viewer must show a first 1280x720 frame. It must also answer Chromium's
captured offer with H.264 (no connection forms: that side is not there) and give an error
line and exit status 1 for a broken offer. Each run prints how long the answer took.
"""

import argparse
import asyncio
import json
import os
import sys
import time

import numpy
from aioice.ice import get_host_addresses
from aiortc import RTCPeerConnection, RTCSessionDescription, VideoStreamTrack
from av import VideoFrame

from aiortc_peer import quiet_libav

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(HERE, "aiortc_peer.py")
ANSWERER = os.path.join(HERE, "aiortc_answerer.py")
CHROMIUM_OFFER = os.path.join(HERE, "..", "..", "tests", "fixtures", "chromium-156-offer.sdp")
WIDTH, HEIGHT = 320, 240
ANSWERER_SIZE = (1280, 720)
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
    def __init__(self, proc, name="viewer"):
        self.proc = proc
        self.name = name
        self.lines = []

    async def send(self, obj):
        self.proc.stdin.write((json.dumps(obj) + "\n").encode())
        await self.proc.stdin.drain()

    async def next(self):
        raw = await self.proc.stdout.readline()
        if not raw:
            raise AssertionError(f"{self.name} ended early after {self.lines[-3:]}")
        msg = json.loads(raw)
        self.lines.append(msg)
        return msg

    async def until(self, key):
        while True:
            msg = await self.next()
            if key in msg:
                return msg

    async def finish(self):
        """Reads the remaining lines up to the end; the exit status."""
        while raw := await self.proc.stdout.readline():
            self.lines.append(json.loads(raw))
        return await self.proc.wait()

    def states(self):
        return [m["state"] for m in self.lines if "state" in m]

    async def end(self):
        if self.proc.returncode is None:
            self.proc.kill()
            await self.proc.wait()


def check(cond, what):
    if not cond:
        raise AssertionError(what)


async def spawn(name, *argv):
    proc = await asyncio.create_subprocess_exec(
        sys.executable, *argv, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE
    )
    return Child(proc, name)


def codecs_of(sdp):
    return {l.split()[1].split("/")[0] for l in sdp.splitlines() if l.startswith("a=rtpmap:")}


async def start(codec):
    child = await spawn("viewer", PEER, "--codec", codec)
    offer = (await child.until("offer"))["offer"]
    rtpmaps = codecs_of(offer)
    check(rtpmaps == {codec.upper(), "rtx"}, f"offer's codecs: {rtpmaps}")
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
        check(await child.finish() == 0, "viewer's exit status after close")
        states = child.states()
        check("connected" in states and states[-1] == "closed", f"states {states}")
        connected = next(m["ms"] for m in child.lines if m.get("state") == "connected")
        return {"codec": codec, "connectedMs": connected, "firstFrameMs": first["ms"], "last": stats[-1]}
    finally:
        await child.end()
        await pc.close()


async def bad_answer():
    child, _ = await start("h264")
    await child.send({"answer": "v=0\r\n"})
    msg = await child.until("error")
    check(await child.proc.wait() == 1, "viewer's exit status after an error")
    return {"badAnswer": msg["error"]}


async def ask_answer(answerer, offer):
    """Hands `offer` to the answerer once it is ready; its answer line, the milliseconds from
    the offer line written to the answer line read, and the moment the offer was written."""
    check((await answerer.next()).get("ready"), f"answerer's first line: {answerer.lines}")
    t0 = time.monotonic()
    await answerer.send({"offer": offer})
    msg = await answerer.next()
    check("answer" in msg, f"answerer's line after the offer: {msg}")
    return msg, round((time.monotonic() - t0) * 1000), t0


async def answered(codec):
    """The viewer's offer answered by aiortc_answerer.py, up to the frames shown."""
    answerer = await spawn("answerer", ANSWERER)  # its start-up overlaps the viewer's
    viewer, offer = await start(codec)
    try:
        reply, answer_ms, t_offer = await ask_answer(answerer, offer)
        answer = reply["answer"]
        check(codecs_of(answer) == {codec.upper(), "rtx"}, f"answer's codecs: {codecs_of(answer)}")
        check("\na=msid:studio video" in answer and "\na=sendonly" in answer, "answer's direction or msid")
        check(" 127.0.0.2 " in answer, "answer has no 127.0.0.2 candidate")
        await viewer.send({"answer": answer})

        track = (await viewer.until("track"))["track"]
        check(track == {"streamId": "studio", "trackId": "video"}, f"track {track}")
        first = None
        stats = []
        while len(stats) < 2:
            msg = await viewer.next()
            check("error" not in msg, f"viewer error: {msg}")
            if msg.get("firstFrame"):
                first = msg
                shown = round((time.monotonic() - t_offer) * 1000)
                check((msg["width"], msg["height"]) == ANSWERER_SIZE, f"first frame {msg}")
            elif "stats" in msg and first:
                stats.append(msg["stats"])
        check(stats[-1]["framesDecoded"] > stats[0]["framesDecoded"] > 0, f"frames do not grow: {stats}")

        await answerer.send({"close": True})
        check(await answerer.finish() == 0, "answerer's exit status after close")
        states = answerer.states()
        check("connected" in states and states[-1] == "closed", f"answerer's states {states}")
        await viewer.send({"close": True})
        check(await viewer.finish() == 0, "viewer's exit status after close")
        return {
            "answerer": codec,
            "answerMs": answer_ms,
            "answererOwnMs": reply["ms"],
            "firstFrameMs": first["ms"],
            "offerToFirstFrameMs": shown,
            "size": [first["width"], first["height"]],
        }
    finally:
        await answerer.end()
        await viewer.end()


async def answered_chromium():
    """Chromium's captured offer gets an H.264 answer; closing while ICE looks for a
    browser that is not there ends cleanly."""
    with open(CHROMIUM_OFFER, newline="") as f:
        offer = f.read()
    answerer = await spawn("answerer", ANSWERER)
    try:
        reply, answer_ms, _ = await ask_answer(answerer, offer)
        answer = reply["answer"]
        check(codecs_of(answer) == {"H264", "rtx"}, f"answer's codecs: {codecs_of(answer)}")
        check(" 127.0.0.2 " in answer, "answer has no 127.0.0.2 candidate")
        profiles = sorted(l.split("profile-level-id=")[1][:6] for l in answer.splitlines() if "profile-level-id=" in l)
        check((await answerer.until("state"))["state"] == "connecting", "answerer's first state")
        await answerer.send({"close": True})
        check(await answerer.finish() == 0, "answerer's exit status after close")
        check(answerer.states()[-1] == "closed", f"answerer's states {answerer.states()}")
        return {"answerer": "chromium offer", "answerMs": answer_ms, "answererOwnMs": reply["ms"], "profiles": profiles}
    finally:
        await answerer.end()


async def answerer_bad_offer():
    answerer = await spawn("answerer", ANSWERER)
    await answerer.send({"offer": "v=0\r\n"})
    msg = await answerer.until("error")
    check(await answerer.proc.wait() == 1, "answerer's exit status after an error")
    return {"badOffer": msg["error"]}


async def main(args):
    quiet_libav()  # the encoder's banner and statistics
    check("127.0.0.2" in get_host_addresses(True, True), "no 127.0.0.2 here: run inside the namespace (see --help)")
    results = [
        await asyncio.wait_for(stream("h264", args.save_offer), BOUND),
        await asyncio.wait_for(stream("vp8", None), BOUND),
        await asyncio.wait_for(bad_answer(), BOUND),
    ]
    for codec in ("h264", "h264", "h264", "vp8"):
        results.append(await asyncio.wait_for(answered(codec), BOUND))
    results.append(await asyncio.wait_for(answered_chromium(), BOUND))
    results.append(await asyncio.wait_for(answerer_bad_offer(), BOUND))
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
