"""What a broken or malicious agent can do to the client over an established session, for the
test agent (tools/testbed.py, POST /test/agent/hostile): open data channels the client never asked
for, flood it with RTCP it has no use for, and with junk on the control channel. Each act answers at once; a flood runs on in the
background for its time and leaves its figures in the agent's state ("hostile")."""

import asyncio
import os
import random
import struct
import time

RR, SDES, BYE, PSFB = 201, 202, 203, 206


def receiver_report(ssrc):
    """An RTCP RR with no report blocks, from ssrc."""
    return struct.pack("!BBHI", 0x80, RR, 1, ssrc)


def source_description(ssrc):
    """An RTCP SDES with one chunk: ssrc's CNAME."""
    cname = b"hostile-%08x" % ssrc
    items = bytes([1, len(cname)]) + cname + b"\0"
    items += b"\0" * (-len(items) % 4)
    body = struct.pack("!I", ssrc) + items
    return struct.pack("!BBH", 0x81, SDES, len(body) // 4) + body


def picture_loss(sender, media):
    """An RTCP PLI (payload-specific feedback, FMT 1) from sender about media."""
    return struct.pack("!BBHII", 0x81, PSFB, 2, sender, media)


def goodbye(ssrc):
    """An RTCP BYE of ssrc."""
    return struct.pack("!BBHI", 0x81, BYE, 1, ssrc)


def compound(kind, ssrc, media):
    """One compound RTCP packet of the kind asked for (each starts with a report, as RFC 3550
    wants, or the receiver would drop it before reading what comes next)."""
    if kind == "rr":
        return receiver_report(ssrc)
    if kind == "sdes":
        return receiver_report(ssrc) + source_description(ssrc)
    if kind == "pli":
        return receiver_report(ssrc) + picture_loss(ssrc, media)
    if kind == "bye":
        return receiver_report(ssrc) + goodbye(ssrc)
    raise ValueError(f"unknown RTCP kind {kind!r}")


def video_ssrc(agent):
    sender = agent.transceiver.sender if agent.transceiver else None
    return getattr(sender, "_ssrc", 0) if sender else 0


async def rtcp_flood(agent, kind, rate, seconds, new_ssrc):
    """rate compound packets a second for seconds, in bursts every 10 ms, each from a new SSRC
    when new_ssrc (else from the video sender's own)."""
    transport = agent.transceiver.sender.transport
    own = video_ssrc(agent)
    state = agent.hostile.setdefault("rtcp", {"sent": 0, "errors": 0})
    started = time.monotonic()
    tick = 0.01
    while time.monotonic() - started < seconds:
        burst_start = time.monotonic()
        for _ in range(max(1, int(rate * tick))):
            ssrc = random.getrandbits(32) if new_ssrc else own
            try:
                await transport._send_rtp(compound(kind, ssrc, random.getrandbits(32)))
                state["sent"] += 1
            except (ConnectionError, OSError):
                state["errors"] += 1
        await asyncio.sleep(max(0.0, tick - (time.monotonic() - burst_start)))
    state["seconds"] = round(time.monotonic() - started, 2)


def open_channels(agent, ids, count):
    """Data channels opened from the agent's side with the in-band handshake: on the stream ids
    given, then count more on the ids the agent picks."""
    pc = agent.pc
    opened = agent.hostile.setdefault("channels", [])
    for stream in ids:
        opened.append(pc.createDataChannel(f"stray-{stream}", id=int(stream)).label)
    for n in range(count):
        opened.append(pc.createDataChannel(f"stray-auto-{n}").label)
    return len(opened)


def junk(n):
    """The n-th of a cycle of control messages no client can use: bytes, broken or deeply nested
    JSON, members of the wrong type, text that is not UTF-8."""
    cycle = (
        lambda: os.urandom(100),
        lambda: "{",
        lambda: "[1,2]",
        lambda: '{"type":"clipboard"}',
        lambda: '{"type":"clipboard","text":5}',
        lambda: '{"type":"clipboard","text":"' + "\\ud800" * 50 + '"}',
        lambda: "[" * 2000 + "]" * 2000,
        lambda: b'{"type":"clipboard","text":"\xff\xfe"}',
        lambda: '{"t":"k","code":"KeyA","down":true}' * 100,
    )
    return cycle[n % len(cycle)]()


async def control_junk(agent, rate, seconds):
    """rate junk messages a second on the control channel for seconds, in bursts every 10 ms; a
    burst waits while the channel holds more than 1 MB unsent."""
    state = agent.hostile.setdefault("junk", {"sent": 0})
    started = time.monotonic()
    tick = 0.01
    while time.monotonic() - started < seconds:
        burst_start = time.monotonic()
        channel = agent.channel
        if channel is None or channel.readyState != "open":
            break
        if channel.bufferedAmount < 1_000_000:
            for _ in range(max(1, int(rate * tick))):
                channel.send(junk(state["sent"]))
                state["sent"] += 1
        await asyncio.sleep(max(0.0, tick - (time.monotonic() - burst_start)))
    state["seconds"] = round(time.monotonic() - started, 2)


async def act(agent, args):
    """One hostile act on the agent's current connection."""
    if agent.pc is None or agent.transceiver is None:
        raise RuntimeError("no connection to be hostile on")
    what = args.get("act")
    if what == "channels":
        return {"ok": True, "opened": open_channels(agent, args.get("ids", []), int(args.get("count", 0)))}
    if what == "rtcp":
        kind = args.get("kind", "rr")
        compound(kind, 1, 1)  # an unknown kind fails here, before anything is sent
        agent.hostile.pop("rtcp", None)
        asyncio.ensure_future(rtcp_flood(agent, kind, float(args.get("rate", 1000)),
                                         float(args.get("seconds", 5)), bool(args.get("new_ssrc", True))))
        return {"ok": True, "pid": os.getpid()}
    if what == "junk":
        if agent.channel is None or agent.channel.readyState != "open":
            raise RuntimeError("control channel not open")
        agent.hostile.pop("junk", None)
        asyncio.ensure_future(control_junk(agent, float(args.get("rate", 1000)), float(args.get("seconds", 5))))
        return {"ok": True}
    if what == "state":
        return {"ok": True, **agent.hostile}
    raise RuntimeError(f"unknown hostile act {what!r}")
