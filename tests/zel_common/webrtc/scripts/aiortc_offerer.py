#!/usr/bin/python3
"""A WebRTC peer that nobody on this project wrote (aiortc), on 127.0.0.1 only.

It offers a data channel "bootstrap" (with "--unordered-first", an unordered channel
"unordered" before it) and speaks the stream's fragment format on it. Lines on stdout and stdin:
  -> OFFER webrtc://...          the offer as endpoint text, its candidates in the SDP
  <- ANSWER webrtc://...         the answer, then CANDIDATE <line> for each of its candidates
  <- END
  -> OPEN                        "bootstrap" is open; it sends one message of 150,000 bytes
  -> GOT <n>                     a whole message of n bytes arrived; it is sent back
  -> CLOSED <label>              a channel closed
"""
import asyncio
import base64
import json
import sys

import aioice.ice
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

FRAGMENT = 60000


def say(*words):
    print(*words, flush=True)


def fragments(message):
    offset = 0
    while True:
        end = offset + FRAGMENT
        if end < len(message):
            yield b"\x01" + message[offset:end]
            offset = end
        else:
            yield b"\x00" + message[offset:]
            return


def pattern(n, seed):
    return bytes((i * 31 + seed) & 0xFF for i in range(n))


async def read_line():
    return (await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)).strip()


async def main():
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    if "--unordered-first" in sys.argv:
        unordered = pc.createDataChannel("unordered", ordered=False)
        unordered.on("close", lambda: say("CLOSED", "unordered"))
    channel = pc.createDataChannel("bootstrap")
    assembling = bytearray()

    @channel.on("open")
    def on_open():
        say("OPEN")
        for f in fragments(pattern(150000, 5)):
            channel.send(f)

    @channel.on("message")
    def on_message(data):
        nonlocal assembling
        assembling += data[1:]
        if data[0] == 0:
            message, assembling = bytes(assembling), bytearray()
            say("GOT", len(message))
            for f in fragments(message):
                channel.send(f)

    channel.on("close", lambda: say("CLOSED", "bootstrap"))

    await pc.setLocalDescription(await pc.createOffer())
    text = json.dumps({"sdp": pc.localDescription.sdp, "type": "offer"}, separators=(",", ":"))
    say("OFFER", "webrtc://" + base64.b64encode(text.encode()).decode())

    answer = json.loads(base64.b64decode((await read_line()).split(" ", 1)[1][len("webrtc://"):]))
    candidates = []
    while (line := await read_line()) != "END":
        candidates.append("a=" + line.split(" ", 1)[1])
    # Our answer carries no candidate lines; they are put back into its one media section.
    sdp = answer["sdp"].rstrip("\r\n") + "\r\n" + "".join(c + "\r\n" for c in candidates)
    await pc.setRemoteDescription(RTCSessionDescription(sdp=sdp + "a=end-of-candidates\r\n",
                                                        type=answer["type"]))
    while await read_line():
        pass  # until the test closes stdin
    await pc.close()


asyncio.run(main())
