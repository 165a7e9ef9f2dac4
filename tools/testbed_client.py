#!/usr/bin/python3
"""A minimal controlling client for the Korvalen test server, built on aiortc.

Creates a session over REST, opens the signalling WebSocket, offers a receive-only video
transceiver and the "korvalen-control" data channel, receives frames, sends control messages and
prints one JSON object with what it saw. Exit code 0 when all asked-for steps worked.

  /usr/bin/python3 tools/testbed_client.py --server http://127.0.0.1:PORT --code C --password P \
      [--frames 30] [--send '{"t":"m","x":0.5,"y":0.5}'] [--clipboard-get] [--timeout 20]
"""

import argparse
import asyncio
import json
import os
import sys
import time

import aiohttp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from testbed import CONTROL_LABEL, dumps, use_loopback_only  # noqa: E402


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--server", required=True)
    p.add_argument("--code", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--frames", type=int, default=30, help="video frames to receive")
    p.add_argument("--send", action="append", default=[], help="control message text to send")
    p.add_argument("--clipboard-get", action="store_true", help='send {"t":"clipboard_get"}')
    p.add_argument("--audio", choices=["none", "inactive", "recvonly"], default="none")
    p.add_argument("--offers", type=int, default=1,
                   help="negotiate this many peer connections one after another on one link")
    p.add_argument("--junk", action="store_true", help="send malformed frames before the offer")
    p.add_argument("--hold", type=float, default=0.0, help="seconds to stay connected at the end")
    p.add_argument("--timeout", type=float, default=20.0)
    return p.parse_args()


def video_codecs(sdp):
    """Codec names of the first m=video section, in payload order."""
    names, order, in_video = {}, [], False
    for line in sdp.splitlines():
        if line.startswith("m="):
            if in_video:
                break
            in_video = line.startswith("m=video")
            if in_video:
                order = line.split()[3:]
        elif in_video and line.startswith("a=rtpmap:"):
            pt, rest = line[len("a=rtpmap:"):].split(" ", 1)
            names[pt] = rest.split("/")[0]
    return [names.get(pt, pt) for pt in order]


class Round:
    """One peer connection: offer, answer, frames, control channel."""

    def __init__(self, args, result, ms):
        from aiortc import RTCConfiguration, RTCPeerConnection

        loop = asyncio.get_running_loop()
        self.args, self.result, self.ms = args, result, ms
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        self.frames_done = loop.create_future()
        self.channel_open = loop.create_future()
        self.clipboard = loop.create_future()
        self.frames = 0
        self.finished = False
        self.pc.on("track", self.on_track)
        self.pc.on("connectionstatechange", self.on_state)
        self.pc.addTransceiver("video", direction="recvonly")
        if args.audio != "none":
            self.pc.addTransceiver("audio", direction=args.audio)
        self.channel = self.pc.createDataChannel(CONTROL_LABEL)
        self.channel.on("open", self.on_open)
        self.channel.on("message", self.on_message)

    def fail_all(self, error):
        self.finished = True
        for fut in (self.frames_done, self.channel_open, self.clipboard):
            if not fut.done():
                fut.set_exception(error)
                fut.exception()  # whoever awaits it still gets the error; nobody else must

    def on_state(self):
        if self.finished:
            return
        self.result["pc_state"] = self.pc.connectionState
        if self.pc.connectionState == "failed":
            self.fail_all(ConnectionError("peer connection failed"))

    def on_track(self, track):
        if track.kind == "video":
            asyncio.ensure_future(self.read_video(track))

    async def read_video(self, track):
        r = self.result
        sizes, first = set(), None
        try:
            while self.frames < self.args.frames:
                frame = await track.recv()
                if first is None:
                    first = time.monotonic()
                    r["first_frame_ms"] = self.ms()
                sizes.add((frame.width, frame.height))
                self.frames += 1
                r["frames"] = self.frames
            if self.frames > 1:
                r["fps_measured"] = round((self.frames - 1) / max(1e-6, time.monotonic() - first), 2)
            r["sizes"] = sorted(list(s) for s in sizes)
            self.frames_done.set_result(True)
        except Exception as e:  # the track ended
            if not self.frames_done.done():
                self.frames_done.set_exception(e)

    def on_open(self):
        self.result["channel_open"] = True
        self.result["channel_open_ms"] = self.ms()
        if not self.channel_open.done():
            self.channel_open.set_result(True)

    def on_message(self, message):
        if not isinstance(message, str):
            self.result["control_received"].append({"binary": len(message)})
            return
        self.result["control_received"].append(message)
        self.on_clipboard_text(message)

    def on_clipboard_text(self, text):
        try:
            data = json.loads(text)
        except ValueError:
            return
        if isinstance(data, dict) and data.get("type") == "clipboard" and not self.clipboard.done():
            self.clipboard.set_result(data.get("text"))

    async def on_signal(self, data):
        from aiortc import RTCSessionDescription
        from aiortc.sdp import candidate_from_sdp

        kind = data.get("type")
        if kind == "answer":
            self.result["answer_ms"] = self.ms()
            sdp = data.get("sdp") or ""
            self.result["answer_video_codecs"] = video_codecs(sdp)
            try:
                await self.pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type="answer"))
            except Exception as e:
                self.result["answer_error"] = f"{type(e).__name__}: {e}"
                self.fail_all(ConnectionError("answer not usable"))
        elif kind == "candidate" and data.get("candidate"):
            line = data["candidate"].removeprefix("a=").removeprefix("candidate:")
            c = candidate_from_sdp(line)
            c.sdpMid = data.get("sdpMid")
            c.sdpMLineIndex = data.get("sdpMLineIndex")
            await self.pc.addIceCandidate(c)

    async def run(self, ws):
        args = self.args
        await self.pc.setLocalDescription(await self.pc.createOffer())
        await ws.send_str(dumps({"type": "offer", "sdp": self.pc.localDescription.sdp}))
        await asyncio.wait_for(self.channel_open, args.timeout)
        for text in args.send:
            self.channel.send(text)
        if args.clipboard_get:
            self.channel.send(dumps({"t": "clipboard_get"}))
            self.result["clipboard"] = await asyncio.wait_for(self.clipboard, args.timeout)
        if args.frames > 0:
            await asyncio.wait_for(self.frames_done, args.timeout)
        if args.hold:
            await asyncio.sleep(args.hold)
        # let the agent read the last control messages before the channel goes
        await asyncio.sleep(0.2)
        self.result["pc_state"] = self.pc.connectionState
        self.finished = True


async def run(args, result):
    use_loopback_only()
    t0 = time.monotonic()
    ms = lambda: round((time.monotonic() - t0) * 1000)  # noqa: E731
    async with aiohttp.ClientSession() as http:
        body = dumps({"device_code": args.code, "password": args.password})
        async with http.post(args.server.rstrip("/") + "/api/sessions", data=body,
                             headers={"Content-Type": "application/json"}) as resp:
            result["status"] = resp.status
            answer = await resp.json(content_type=None)
        if resp.status != 200:
            result["detail"] = answer.get("detail") if isinstance(answer, dict) else None
            return False
        result["session_id"] = answer["session_id"]
        ws_url = args.server.replace("http://", "ws://", 1).rstrip("/") + answer["signal_url"]
        result.update(frames=0, signals=[], channel_open=False, control_received=[], rounds=0)
        current = None

        async with http.ws_connect(ws_url) as ws:
            async def read_signals():
                async for msg in ws:
                    if msg.type != aiohttp.WSMsgType.TEXT:
                        continue
                    data = json.loads(msg.data)
                    result["signals"].append(data.get("type"))
                    if data.get("type") == "clipboard":
                        result["signal_clipboard"] = data.get("text")
                    if current is not None:
                        await current.on_signal(data)
                result["signalling_closed_ms"] = ms()

            signals = asyncio.ensure_future(read_signals())
            if args.junk:
                # frames the relay and the agent must survive
                for junk in ("hello", "[1,2]", "{", '{"type":"offer"}', '{"type":"candidate"}'):
                    await ws.send_str(junk)
                await ws.send_bytes(b"\x00\x01binary")
            try:
                for _ in range(args.offers):
                    if current is not None:
                        await current.pc.close()
                    current = Round(args, result, ms)
                    await current.run(ws)
                    result["rounds"] += 1
            finally:
                signals.cancel()
                if current is not None:
                    await current.pc.close()
    return True


def main():
    args = parse_args()
    result = {}
    try:
        limit = args.offers * (args.timeout + args.hold) + 10
        ok = asyncio.run(asyncio.wait_for(run(args, result), limit))
    except Exception as e:
        result["error"] = f"{type(e).__name__}: {e}"
        ok = False
    print(dumps(result), flush=True)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
