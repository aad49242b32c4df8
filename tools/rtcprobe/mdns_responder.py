#!/usr/bin/python3
"""Answers multicast DNS queries for one ".local" name, using aioice's own mDNS protocol.

Usage: mdns_responder.py NAME.local ADDRESS

Prints {"ready": true} on stdout once it listens on 224.0.0.251:5353 and runs until its
standard input closes; {"error": "<text>"} and exit 1 when it cannot start. Answers go to
the group (224.0.0.251:5353), as aioice sends them, with the cache-flush class bit set and a
TTL of 120 s; a query for A, AAAA or ANY gets the A (or AAAA) record of the name.

In a network namespace that has only `lo`, the group needs a route and `lo` the multicast
flag before anything here can join or send:
  ip link set lo up multicast on
  ip route add 224.0.0.0/4 dev lo
"""

import asyncio
import ipaddress
import json
import os
import sys
import threading

from aioice import mdns


def emit(obj):
    sys.stdout.write(json.dumps(obj, separators=(",", ":")) + "\n")
    sys.stdout.flush()


async def wait_for_end_of_input():
    """Reads stdin's raw descriptor in a daemon thread: an event loop cannot poll every kind
    of input (/dev/null, regular files)."""
    loop = asyncio.get_running_loop()
    ended = loop.create_future()

    def drain():
        try:
            while os.read(0, 4096):
                pass
        except OSError:
            pass
        try:
            loop.call_soon_threadsafe(ended.set_result, None)
        except RuntimeError:  # the loop has ended already
            pass

    threading.Thread(target=drain, name="stdin", daemon=True).start()
    await ended


async def run(name, address):
    try:
        if not mdns.is_mdns_hostname(name):
            raise ValueError(f"{name!r} is not a NAME.local host name")
        ipaddress.ip_address(address)
        protocol = await mdns.create_mdns_protocol()
    except Exception as e:
        emit({"error": f"{type(e).__name__}: {e}"})
        return 1
    try:
        await protocol.publish(name, address)
        emit({"ready": True})
        await wait_for_end_of_input()
    finally:
        await protocol.close()
    return 0


def main():
    if len(sys.argv) != 3:
        sys.stderr.write("usage: mdns_responder.py NAME.local ADDRESS\n")
        sys.exit(2)
    sys.exit(asyncio.run(run(sys.argv[1], sys.argv[2])))


if __name__ == "__main__":
    main()
