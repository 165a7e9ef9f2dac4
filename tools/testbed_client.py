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
    p.add_argument("--audio", choices=["none", "inactive"], default="none")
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


async def run(args, result):
    from aiortc import (RTCConfiguration, RTCPeerConnection,
                        RTCSessionDescription)
    from aiortc.sdp import candidate_from_sdp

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

        pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        frames_done = asyncio.get_running_loop().create_future()
        channel_open = asyncio.Event()
        clipboard = asyncio.get_running_loop().create_future()
        result.update(frames=0, signals=[], channel_open=False, control_received=[])

        async def read_video(track):
            sizes = set()
            first = None
            try:
                while result["frames"] < args.frames:
                    frame = await track.recv()
                    if first is None:
                        first = time.monotonic()
                        result["first_frame_ms"] = ms()
                    sizes.add((frame.width, frame.height))
                    result["frames"] += 1
                    result["width"], result["height"] = frame.width, frame.height
                if result["frames"] > 1:
                    result["fps_measured"] = round(
                        (result["frames"] - 1) / max(1e-6, time.monotonic() - first), 2)
                result["sizes"] = sorted(list(s) for s in sizes)
                frames_done.set_result(True)
            except Exception as e:  # the track ended
                if not frames_done.done():
                    frames_done.set_exception(e)

        @pc.on("track")
        def on_track(track):
            if track.kind == "video":
                asyncio.ensure_future(read_video(track))

        pc.addTransceiver("video", direction="recvonly")
        if args.audio == "inactive":
            pc.addTransceiver("audio", direction="inactive")
        channel = pc.createDataChannel(CONTROL_LABEL)

        @channel.on("open")
        def on_open():
            result["channel_open"] = True
            result["channel_open_ms"] = ms()
            channel_open.set()

        @channel.on("message")
        def on_message(message):
            if isinstance(message, str):
                result["control_received"].append(message)
                try:
                    data = json.loads(message)
                except ValueError:
                    return
                if isinstance(data, dict) and data.get("type") == "clipboard" \
                        and not clipboard.done():
                    clipboard.set_result(data.get("text"))

        async with http.ws_connect(ws_url) as ws:
            await pc.setLocalDescription(await pc.createOffer())
            await ws.send_str(dumps({"type": "offer", "sdp": pc.localDescription.sdp}))

            async def read_signals():
                async for msg in ws:
                    if msg.type != aiohttp.WSMsgType.TEXT:
                        continue
                    data = json.loads(msg.data)
                    kind = data.get("type")
                    result["signals"].append(kind)
                    if kind == "answer":
                        result["answer_ms"] = ms()
                        result["answer_video_codecs"] = video_codecs(data.get("sdp") or "")
                        await pc.setRemoteDescription(
                            RTCSessionDescription(sdp=data.get("sdp") or "", type="answer"))
                    elif kind == "candidate" and data.get("candidate"):
                        line = data["candidate"].removeprefix("a=").removeprefix("candidate:")
                        c = candidate_from_sdp(line)
                        c.sdpMid = data.get("sdpMid")
                        c.sdpMLineIndex = data.get("sdpMLineIndex")
                        await pc.addIceCandidate(c)
                    elif kind == "clipboard" and not clipboard.done():
                        clipboard.set_result(data.get("text"))

            signals = asyncio.ensure_future(read_signals())
            try:
                await asyncio.wait_for(channel_open.wait(), args.timeout)
                for text in args.send:
                    channel.send(text)
                if args.clipboard_get:
                    channel.send(dumps({"t": "clipboard_get"}))
                    result["clipboard"] = await asyncio.wait_for(clipboard, args.timeout)
                if args.frames > 0:
                    await asyncio.wait_for(frames_done, args.timeout)
                result["pc_state"] = pc.connectionState
                # let the agent read the last control messages before the channel goes
                await asyncio.sleep(0.2)
            finally:
                signals.cancel()
                await pc.close()
    return True


def main():
    args = parse_args()
    result = {}
    try:
        ok = asyncio.run(asyncio.wait_for(run(args, result), args.timeout + 10))
    except Exception as e:
        result["error"] = f"{type(e).__name__}: {e}"
        ok = False
    print(dumps(result), flush=True)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
