#!/usr/bin/python3
"""A viewer built on aiortc, a second WebRTC stack beside Chromium.

    aiortc_viewer.py WS_URL

Joins the host at WS_URL the way the page does (it offers: "input-channel", "file-transfer" and a
receive-only H.264 video section), then takes one JSON command per line on standard input and
answers each with one JSON line on standard output:

    {"cmd": "state"}                              connection, channels, frames, signaling counts
    {"cmd": "sample", "points": [[x, y], ...]}    mean colours around points of the last frame
    {"cmd": "input", "events": [{...}, ...]}      each event as one text on "input-channel"
    {"cmd": "send_file", "name": N, "size": S, "seed": K}
                                                  a generated file on "file-transfer"; its sha256
    {"cmd": "files"}                              the files received so far
    {"cmd": "quit"}

Diagnostics go to standard error.
"""

import asyncio
import hashlib
import json
import os
import sys

import websockets
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.rtcrtpreceiver import RTCRtpReceiver
from aiortc.sdp import candidate_from_sdp

CHUNK = 65536


def log(*args):
    print("aiortc viewer:", *args, file=sys.stderr, flush=True)


def make_bytes(size, seed):
    """The same xorshift bytes as the tests' make_bytes."""
    out = bytearray(size)
    x = seed or 1
    for i in range(size):
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        out[i] = x & 0xFF
    return bytes(out)


class Viewer:
    def __init__(self, url):
        self.url = url
        self.pc = None
        self.ws = None
        self.answers = 0
        self.candidates = 0
        self.candidate_errors = []
        self.frame = None
        self.frames = 0
        self.files = []
        self.receiving = None

    async def start(self):
        self.ws = await websockets.connect(self.url, max_size=None)
        # No STUN server: the test's network has no way out, and aiortc would pick a public one.
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        self.input = self.pc.createDataChannel("input-channel")
        self.file = self.pc.createDataChannel("file-transfer")
        self.file.on("message", self.on_file_message)
        transceiver = self.pc.addTransceiver("video", direction="recvonly")
        codecs = RTCRtpReceiver.getCapabilities("video").codecs
        transceiver.setCodecPreferences([c for c in codecs if c.mimeType.lower() == "video/h264"])
        self.pc.on("track", self.on_track)
        # aiortc gathers before it answers here, so the offer already carries its candidates.
        await self.pc.setLocalDescription(await self.pc.createOffer())
        await self.ws.send(json.dumps({"type": "offer", "sdp": self.pc.localDescription.sdp}))
        asyncio.ensure_future(self.read_signaling())

    async def read_signaling(self):
        try:
            async for text in self.ws:
                message = json.loads(text)
                if message.get("type") == "answer" and message.get("sdp"):
                    await self.pc.setRemoteDescription(
                        RTCSessionDescription(sdp=message["sdp"], type="answer"))
                    self.answers += 1
                elif message.get("candidate"):
                    await self.add_candidate(message["candidate"])
        except Exception as e:  # the test reads the state; a dead socket shows there
            log("signaling ended:", repr(e))

    async def add_candidate(self, init):
        line = init.get("candidate", "")
        if line.startswith("candidate:"):
            line = line[len("candidate:"):]
        if not line:
            return
        try:
            candidate = candidate_from_sdp(line)
            candidate.sdpMid = init.get("sdpMid")
            candidate.sdpMLineIndex = init.get("sdpMLineIndex")
            await self.pc.addIceCandidate(candidate)
            self.candidates += 1
        except Exception as e:
            self.candidate_errors.append(repr(e))

    def on_track(self, track):
        async def pull():
            try:
                while True:
                    self.frame = await track.recv()
                    self.frames += 1
            except Exception as e:
                log("track ended:", repr(e))

        asyncio.ensure_future(pull())

    def on_file_message(self, message):
        if isinstance(message, str):
            kind = json.loads(message).get("type")
            if kind == "file-start":
                self.receiving = {"start": message, "hash": hashlib.sha256(), "size": 0}
            elif kind == "file-end" and self.receiving:
                r = self.receiving
                self.files.append({"start": r["start"], "end": message, "size": r["size"],
                                   "sha256": r["hash"].hexdigest()})
                self.receiving = None
        elif self.receiving:
            self.receiving["hash"].update(message)
            self.receiving["size"] += len(message)

    def remote_candidates(self):
        """What the ICE agent knows of the host's side, and the pair it chose."""
        try:
            connection = self.pc.getTransceivers()[0].receiver.transport.transport._connection
        except Exception:
            return {}
        nominated = [p.remote_candidate.type for p in connection._nominated.values()]
        return {"known": len(connection.remote_candidates), "nominated_remote_types": nominated}

    def state(self):
        sctp = self.pc.sctp
        return {
            "connection": self.pc.connectionState,
            "ice": self.pc.iceConnectionState,
            "dtls": sctp.transport.state if sctp else "none",
            "input": self.input.readyState,
            "file": self.file.readyState,
            "answers": self.answers,
            "candidates": self.candidates,
            "candidate_errors": self.candidate_errors,
            "remote": self.remote_candidates(),
            "frames": self.frames,
            "width": self.frame.width if self.frame else 0,
            "height": self.frame.height if self.frame else 0,
        }

    def sample(self, points, radius):
        if self.frame is None:
            return {"frames": 0, "width": 0, "height": 0, "colours": []}
        image = self.frame.to_ndarray(format="rgb24")
        h, w = image.shape[0], image.shape[1]
        colours = []
        for x, y in points:
            x0, x1 = max(0, int(x) - radius), min(w, int(x) + radius + 1)
            y0, y1 = max(0, int(y) - radius), min(h, int(y) + radius + 1)
            square = image[y0:y1, x0:x1].reshape(-1, 3)
            colours.append([int(round(v)) for v in square.mean(axis=0)] if len(square) else [])
        return {"frames": self.frames, "width": w, "height": h, "colours": colours}

    async def send_file(self, name, size, seed):
        data = make_bytes(size, seed)
        self.file.send(json.dumps({"type": "file-start", "name": name, "size": size,
                                   "mimeType": ""}))
        for at in range(0, size, CHUNK):
            # aiortc queues without bound; keep it near what a browser would hold.
            while self.file.bufferedAmount > 4 * CHUNK:
                await asyncio.sleep(0.01)
            self.file.send(data[at:at + CHUNK])
        self.file.send(json.dumps({"type": "file-end"}))
        return {"sha256": hashlib.sha256(data).hexdigest()}

    async def command(self, c):
        name = c.get("cmd")
        if name == "state":
            return self.state()
        if name == "sample":
            return self.sample(c["points"], c.get("radius", 6))
        if name == "input":
            for event in c["events"]:
                self.input.send(json.dumps(event))
            return {"sent": len(c["events"])}
        if name == "send_file":
            return await self.send_file(c["name"], c["size"], c["seed"])
        if name == "files":
            return {"files": self.files}
        return {"error": "unknown command " + repr(name)}


async def main():
    viewer = Viewer(sys.argv[1])
    loop = asyncio.get_running_loop()
    try:
        await viewer.start()
        # The pid lets a test freeze the viewer (SIGSTOP): a link gone silent without a close.
        print(json.dumps({"started": True, "pid": os.getpid()}), flush=True)
    except Exception as e:
        print(json.dumps({"started": False, "error": repr(e)}), flush=True)
        return 1
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            break
        c = json.loads(line)
        if c.get("cmd") == "quit":
            break
        try:
            answer = await viewer.command(c)
        except Exception as e:
            answer = {"error": repr(e)}
        print(json.dumps(answer), flush=True)
    await viewer.pc.close()
    await viewer.ws.close()
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
