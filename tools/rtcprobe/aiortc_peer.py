#!/usr/bin/python3
"""A receive-only aiortc viewer driven over JSON lines.

corvantis-rtcprobe starts it (with Debian's python3 and python3-aiortc) to play a second
kind of viewer against the live-view sender. One JSON object per line on each side:

  out  {"offer": "<sdp>"}                     once, after gathering (all candidates inside)
  in   {"answer": "<sdp>"}                    applied with setRemoteDescription
  in   {"close": true}  or end of input       closes the connection, exits 0
  out  {"state": "<connectionState>", "ms": n} on every connection state change
  out  {"track": {"streamId": s, "trackId": t}} once the remote track arrives
  out  {"firstFrame": true, "ms": n, "width": w, "height": h}  once
  out  {"stats": {"framesDecoded": n, "frameWidth": w, "frameHeight": h}}  every ~250 ms
  out  {"error": "<text>"}                    then exit 1

"ms" counts from the moment the answer is handed to setRemoteDescription. streamId is the
first half of the answer's a=msid for the video section; trackId is the id aiortc gave the
remote track (the second half of a=msid when a=msid-semantic names the stream or "*").
Stats start when the track arrives; the size is 0 until a frame is decoded.

Usage: aiortc_peer.py [--codec h264|vp8] [--verbose]
Logging goes to stderr, warnings only unless --verbose.
"""

import argparse
import asyncio
import ctypes
import ctypes.util
import json
import logging
import os
import sys
import threading
import time

from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.mediastreams import MediaStreamError
from aiortc.rtcrtpreceiver import RTCRtpReceiver

STATS_INTERVAL = 0.25

log = logging.getLogger("aiortc_peer")


def quiet_libav():
    """Importing aiortc hands FFmpeg's logging back to FFmpeg's own callback, which prints
    info lines (encoder banners, statistics) to stderr; keep errors only."""
    name = ctypes.util.find_library("avutil")
    if name:
        ctypes.CDLL(name).av_log_set_level(16)  # AV_LOG_ERROR


def emit(obj):
    sys.stdout.write(json.dumps(obj, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def codec_preferences(name):
    """The receiver's capabilities reduced to one codec family plus RTX (as aiortc offers
    it by default: one RTX payload type per codec). For H.264 that is profile-level-ids
    42001f and 42e01f, both packetization-mode 1."""
    wanted = {"h264": "video/h264", "vp8": "video/vp8"}[name]
    return [
        c
        for c in RTCRtpReceiver.getCapabilities("video").codecs
        if c.mimeType.lower() in (wanted, "video/rtx")
    ]


def answer_stream_id(sdp, mid):
    """The stream id (first word of a=msid) of the answer's media section `mid`."""
    sections = []
    for line in sdp.splitlines():
        if line.startswith("m="):
            sections.append({"mid": None, "msid": None})
        elif sections and line.startswith("a=mid:"):
            sections[-1]["mid"] = line[len("a=mid:"):].strip()
        elif sections and line.startswith("a=msid:"):
            sections[-1]["msid"] = line[len("a=msid:"):].split()
    for s in sections:
        if s["mid"] == mid and s["msid"]:
            return s["msid"][0]
    return None


class Viewer:
    def __init__(self, codec):
        self.pc = RTCPeerConnection()
        self.codec = codec
        self.t0 = None  # monotonic time the answer was applied
        self.frames = 0
        self.width = 0
        self.height = 0
        self.remote_sdp = None
        self.tasks = []
        self.silent = False  # set after an error line: nothing may follow it

    def ms(self):
        return 0 if self.t0 is None else round((time.monotonic() - self.t0) * 1000)

    async def offer(self):
        pc = self.pc

        @pc.on("connectionstatechange")
        def on_state():
            if not self.silent:
                emit({"state": pc.connectionState, "ms": self.ms()})

        @pc.on("track")
        def on_track(track):
            mid = None
            for t in pc.getTransceivers():
                if t.receiver.track is track:
                    mid = t.mid
            stream_id = answer_stream_id(self.remote_sdp or "", mid)
            emit({"track": {"streamId": stream_id, "trackId": track.id}})
            self.tasks.append(asyncio.ensure_future(self.receive(track)))
            self.tasks.append(asyncio.ensure_future(self.report()))

        transceiver = pc.addTransceiver("video", direction="recvonly")
        transceiver.setCodecPreferences(codec_preferences(self.codec))
        # setLocalDescription gathers every candidate before it returns (no trickle).
        await pc.setLocalDescription(await pc.createOffer())
        if "\na=candidate:" not in pc.localDescription.sdp:
            raise RuntimeError("no ICE candidate gathered (aioice skips 127.0.0.1: give lo another address such as 127.0.0.2)")
        emit({"offer": pc.localDescription.sdp})

    async def answer(self, sdp):
        self.remote_sdp = sdp
        self.t0 = time.monotonic()
        await self.pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type="answer"))

    async def receive(self, track):
        while True:
            try:
                frame = await track.recv()
            except MediaStreamError:
                return
            self.frames += 1
            self.width, self.height = frame.width, frame.height
            if self.frames == 1:
                emit({"firstFrame": True, "ms": self.ms(), "width": frame.width, "height": frame.height})

    async def report(self):
        while True:
            await asyncio.sleep(STATS_INTERVAL)
            emit({"stats": {"framesDecoded": self.frames, "frameWidth": self.width, "frameHeight": self.height}})

    async def close(self):
        for t in self.tasks:
            t.cancel()
        await self.pc.close()


async def read_lines():
    """An async iterator over stdin's lines (bytes), ending at end of input.

    A thread reads the raw descriptor: an event loop cannot watch every kind of input (a
    regular file or /dev/null cannot be polled), and a daemon thread blocked in os.read
    holds no Python-level lock that would stall the exit."""
    loop = asyncio.get_running_loop()
    chunks = asyncio.Queue()

    def pump():
        while True:
            try:
                chunk = os.read(0, 65536)
            except OSError:
                chunk = b""
            try:
                loop.call_soon_threadsafe(chunks.put_nowait, chunk)
            except RuntimeError:  # the loop has ended: the program is on its way out
                return
            if not chunk:
                return

    threading.Thread(target=pump, name="stdin", daemon=True).start()
    pending = b""
    while True:
        chunk = await chunks.get()
        if not chunk:
            if pending:
                yield pending
            return
        pending += chunk
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            yield line + b"\n"


async def run(args):
    viewer = Viewer(args.codec)
    try:
        await viewer.offer()
        async for raw in read_lines():
            line = raw.decode("utf-8").strip()
            if not line:
                continue
            try:
                msg = json.loads(line)
            except ValueError as e:
                raise RuntimeError(f"input is not JSON: {e}") from None
            if not isinstance(msg, dict):
                raise RuntimeError("input line is not a JSON object")
            if "answer" in msg:
                if viewer.t0 is not None:
                    raise RuntimeError("a second answer")
                await viewer.answer(msg["answer"])
            elif msg.get("close"):
                break
            else:
                raise RuntimeError(f"unknown input: {line[:200]}")
    except Exception as e:  # every failure becomes the one error line
        log.debug("failed", exc_info=True)
        emit({"error": f"{type(e).__name__}: {e}" if str(e) else type(e).__name__})
        viewer.silent = True
        await viewer.close()
        return 1
    await viewer.close()
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--codec", choices=["h264", "vp8"], default="h264")
    parser.add_argument("--verbose", action="store_true", help="log aiortc's and aioice's progress to stderr")
    args = parser.parse_args()
    logging.basicConfig(stream=sys.stderr, level=logging.DEBUG if args.verbose else logging.WARNING)
    if not args.verbose:
        quiet_libav()
    sys.exit(asyncio.run(run(args)))


if __name__ == "__main__":
    main()
