#!/usr/bin/python3
"""A sending aiortc peer that answers a viewer's offer, driven over JSON lines.

The reference sender beside the live-view peer: it answers the same offer a viewer makes
(Chromium's or aiortc_peer.py's) with aiortc, and streams a moving 1280x720 pattern at
30 fps, so that the time from offer to first frame shown can be set against ours. One JSON
object per line on each side:

  out  {"ready": true}                        once started (Python's imports take about half
                                              a second): an offer sent after it is read at once
  in   {"offer": "<sdp>"}                     once; no connection is made before it arrives
  out  {"answer": "<sdp>", "ms": n}           after gathering (all candidates inside)
  out  {"state": "<connectionState>", "ms": n} on every connection state change
  in   {"close": true}  or end of input       closes the connection, exits 0
  out  {"error": "<text>"}                    then exit 1

"ms" counts from the moment the offer line was read. The video section prefers H.264 when
the offer has it (aiortc takes the profile it can send, with its RTX), and takes aiortc's
default order otherwise. The answer's a=msid names stream "studio" and track "video".

Usage: aiortc_answerer.py [--verbose]
Logging goes to stderr, warnings only unless --verbose.
"""

import argparse
import asyncio
import json
import logging
import sys
import time

import numpy
from aiortc import RTCPeerConnection, RTCSessionDescription, VideoStreamTrack
from aiortc.rtcdtlstransport import RTCCertificate
from aiortc.rtcrtpsender import RTCRtpSender
from av import VideoFrame

from aiortc_peer import emit, quiet_libav, read_lines

WIDTH, HEIGHT = 1280, 720
STEP = 8  # pixels the pattern moves left per frame (even, so chroma moves by whole samples)

log = logging.getLogger("aiortc_answerer")


def ramp(n):
    return (numpy.arange(n) % 256).astype(numpy.uint8)


class Pattern(VideoStreamTrack):
    """Diagonal luma bands and chroma bars scrolling sideways, made as yuv420p directly.

    Each plane repeats every 256 (luma) or 128 (chroma) columns, which divide the widths,
    so rolling a precomputed plane is seamless; a frame costs about 1.5 ms (three rolls,
    one concatenation, the copy into the frame)."""

    def __init__(self):
        super().__init__()
        self._id = "video"  # the track id the answer names
        # uint8 sums wrap at 256 by themselves: the planes take about a millisecond.
        x, y = ramp(WIDTH), ramp(HEIGHT)
        cx, cy = ramp(WIDTH // 2), ramp(HEIGHT // 2)
        self.luma = numpy.add.outer(y, x)
        self.cb = numpy.add.outer(numpy.zeros_like(cy), 2 * cx)
        self.cr = numpy.add.outer(cy + 128, 2 * cx)
        self.n = 0

    async def recv(self):
        pts, time_base = await self.next_timestamp()
        shift = -STEP * self.n
        self.n += 1
        planes = (
            numpy.roll(self.luma, shift, axis=1),
            numpy.roll(self.cb, shift // 2, axis=1),
            numpy.roll(self.cr, shift // 2, axis=1),
        )
        image = numpy.concatenate([p.ravel() for p in planes]).reshape(HEIGHT * 3 // 2, WIDTH)
        frame = VideoFrame.from_ndarray(image, format="yuv420p")
        frame.pts, frame.time_base = pts, time_base
        return frame


def offers_h264(sdp):
    """Whether some media section of `sdp` lists H.264 in an a=rtpmap."""
    for line in sdp.splitlines():
        if line.startswith("a=rtpmap:"):
            words = line.split()
            if len(words) > 1 and words[1].split("/")[0].lower() == "h264":
                return True
    return False


class Answerer:
    def __init__(self):
        self.pc = None
        self.t0 = None  # monotonic time the offer line was read
        self.silent = False  # set after an error line: nothing may follow it

    def ms(self):
        return round((time.monotonic() - self.t0) * 1000)

    async def answer(self, offer, t0):
        self.t0 = t0
        pc = self.pc = RTCPeerConnection()

        @pc.on("connectionstatechange")
        def on_state():
            if not self.silent:
                emit({"state": pc.connectionState, "ms": self.ms()})

        # Made before the offer is applied, so the offer's video section takes this
        # transceiver (and its preferences) rather than a receive-only one of its own.
        transceiver = pc.addTransceiver(Pattern(), direction="sendonly")
        transceiver.sender._stream_id = "studio"  # aiortc names the stream itself otherwise
        if offers_h264(offer):
            transceiver.setCodecPreferences(
                [
                    c
                    for c in RTCRtpSender.getCapabilities("video").codecs
                    if c.mimeType.lower() in ("video/h264", "video/rtx")
                ]
            )
        await pc.setRemoteDescription(RTCSessionDescription(sdp=offer, type="offer"))
        # setLocalDescription gathers every candidate before it returns (no trickle).
        await pc.setLocalDescription(await pc.createAnswer())
        sdp = pc.localDescription.sdp
        if "\na=candidate:" not in sdp:
            raise RuntimeError("no ICE candidate gathered (aioice skips 127.0.0.1: give lo another address such as 127.0.0.2)")
        emit({"answer": sdp, "ms": self.ms()})

    async def close(self):
        if self.pc:
            # aiortc starts ICE and DTLS in a task of its own that nobody awaits; closing
            # before it has run (or while it waits) makes it fail with the connection
            # closed, which asyncio would print at its end as an error nobody retrieved.
            loop = asyncio.get_running_loop()
            default = loop.get_exception_handler()

            def after_close(loop, context):
                if "exception" in context:
                    log.debug("after close: %r", context["exception"])
                elif default:
                    default(loop, context)
                else:
                    loop.default_exception_handler(context)

            loop.set_exception_handler(after_close)
            await self.pc.close()


async def run():
    # Every RTCPeerConnection makes its own DTLS certificate; the process's first one costs
    # about 10 ms more than later ones (OpenSSL's first key and signature). One made and
    # dropped here keeps that out of the time to answer, as a long-running sender would.
    RTCCertificate.generateCertificate()
    emit({"ready": True})
    answerer = Answerer()
    try:
        async for raw in read_lines():
            t0 = time.monotonic()
            line = raw.decode("utf-8").strip()
            if not line:
                continue
            try:
                msg = json.loads(line)
            except ValueError as e:
                raise RuntimeError(f"input is not JSON: {e}") from None
            if not isinstance(msg, dict):
                raise RuntimeError("input line is not a JSON object")
            if "offer" in msg:
                if answerer.t0 is not None:
                    raise RuntimeError("a second offer")
                if not isinstance(msg["offer"], str):
                    raise RuntimeError("the offer is not a string")
                await answerer.answer(msg["offer"], t0)
            elif msg.get("close"):
                break
            else:
                raise RuntimeError(f"unknown input: {line[:200]}")
    except Exception as e:  # every failure becomes the one error line
        log.debug("failed", exc_info=True)
        emit({"error": f"{type(e).__name__}: {e}" if str(e) else type(e).__name__})
        answerer.silent = True
        await answerer.close()
        return 1
    await answerer.close()
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--verbose", action="store_true", help="log aiortc's and aioice's progress to stderr")
    args = parser.parse_args()
    logging.basicConfig(stream=sys.stderr, level=logging.DEBUG if args.verbose else logging.WARNING)
    if not args.verbose:
        quiet_libav()
    sys.exit(asyncio.run(run()))


if __name__ == "__main__":
    main()
