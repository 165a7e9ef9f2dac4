"""What a broken or malicious agent's media can do to the client over an established session, for
the test agent (tools/testbed.py, POST /test/agent/media): units the H.264 parser breaks on, a VP8
key frame over any picture size, a new SSRC every few packets, garbage SRTP. Each fault answers at
once and runs on for its time; the agent's state counts what it sent ("media_fault_sent")."""

import asyncio
import secrets
import time

class MediaFault:
    """A hostile agent's media, for rate packets a second during seconds, beside or inside the
    real stream:
    - h264-subset-sps: NAL units of type 15 (subset SPS) with a header h264parse 1.22 fails to read
      and then frees twice, and SVC/MVC units (14, 20), alone, aggregated (STAP-A) and fragmented
      (FU-A), added to each picture of the stream (same SSRC, in sequence);
    - h264-garbage: random payloads (any first byte, so any NAL type, aggregate or fragment),
      added to each picture of the stream as h264-subset-sps adds its units;
    - vp8-oversized-key-frame: the next predicted picture says it is a key frame of 16383 x 16383;
      the pictures after it are the stream's own;
    - new-ssrcs: valid-looking packets of the stream's payload type, a new SSRC every 3 packets,
      through the agent's own SRTP context (authentic);
    - garbage-srtp: random datagrams shaped as SRTP (version 2, random SSRC) from the agent's
      address, which no key authenticates."""

    SUBSET_SPS = bytes([0x6f, 0x76, 0x00, 0x1f, 0xac, 0xd9, 0x40, 0x50, 0x05, 0xbb, 0x01, 0x10, 0x00, 0x00,
                        0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0xc0, 0xf1, 0x83, 0x19, 0x60, 0xff, 0xff])
    PREFIX = bytes([0x6e, 0x40, 0x00, 0x00, 0x00])
    SLICE_EXT = bytes([0x74, 0x40, 0x00, 0x00, 0x11, 0x22, 0x33])

    KINDS = ("h264-subset-sps", "h264-garbage", "vp8-oversized-key-frame", "new-ssrcs", "garbage-srtp")

    @classmethod
    def of(cls, agent, args):
        """The fault a POST /test/agent/media body asks for: {"kind", "rate", "seconds"}."""
        if args.get("kind") not in cls.KINDS:
            raise RuntimeError(f"kind must be one of {', '.join(cls.KINDS)}")
        try:
            return cls(agent, args["kind"], float(args.get("rate", 300)), float(args.get("seconds", 5)))
        except (TypeError, ValueError):
            raise RuntimeError("rate and seconds are numbers")

    def __init__(self, agent, kind, rate, seconds):
        self.agent, self.kind, self.rate = agent, kind, max(1.0, rate)
        self.until = time.monotonic() + max(0.0, seconds)
        self.sent = 0

    @classmethod
    def h264_units(cls, count):
        """count payloads of unused NAL units: single, STAP-A, FU-A (start and end)."""
        sps = cls.SUBSET_SPS
        stap = bytes([0x18]) + b"".join(len(n).to_bytes(2, "big") + n for n in (sps, cls.PREFIX, cls.SLICE_EXT))
        half = len(sps) // 2
        fu_start = bytes([0x7c, 0x80 | 15]) + sps[1:half]
        fu_end = bytes([0x7c, 0x40 | 15]) + sps[half:]
        cycle = [sps, stap, fu_start, fu_end, cls.PREFIX, cls.SLICE_EXT]
        return [cycle[i % len(cycle)] for i in range(count)]

    def wrap_frames(self, sender, fps):
        """Changes the payloads of each encoded picture the sender sends while the fault lasts."""
        original = sender._next_encoded_frame
        per_frame = max(1, round(self.rate / max(1, fps)))

        async def next_encoded_frame(codec):
            frame = await original(codec)
            if time.monotonic() >= self.until:
                sender._next_encoded_frame = original
                return frame
            if self.kind == "h264-subset-sps":
                frame.payloads = self.h264_units(per_frame) + frame.payloads
            elif self.kind == "h264-garbage":
                frame.payloads = [secrets.token_bytes(1 + secrets.randbelow(300)) for _ in range(per_frame)] + frame.payloads
            elif self.kind == "vp8-oversized-key-frame" and self.oversize_vp8(frame.payloads):
                sender._next_encoded_frame = original
            self.sent += per_frame
            return frame

        sender._next_encoded_frame = next_encoded_frame

    @staticmethod
    def oversize_vp8(payloads):
        """Makes a predicted VP8 picture's first packet say it starts a key frame of 16383 x 16383
        (the tag's key frame bit, the start code and the sizes put in); False when the picture is
        a key frame. The pictures after it refer to the stream's real last key frame, so only a new
        one mends the stream."""
        if not payloads:
            return False
        data = bytearray(payloads[0])
        at = 1
        if data[0] & 0x80:  # X: the extension byte, then picture id, TL0PICIDX, TID/KEYIDX
            ext = data[1]
            at = 2
            if ext & 0x80:
                at += 2 if data[at] & 0x80 else 1
            if ext & 0x40:
                at += 1
            if ext & 0x30:
                at += 1
        if not data[0] & 0x10 or len(data) < at + 3 or not data[at] & 0x01:
            return False
        data[at] &= 0xfe
        data[at + 3:at + 3] = b"\x9d\x01\x2a" + (0x3fff).to_bytes(2, "little") * 2
        payloads[0] = bytes(data)
        return True

    async def flood(self, sender, payload_type):
        """Packets beside the stream, rate a second, in bursts every 10 ms."""
        from aiortc.rtp import RtpPacket

        dtls = sender.transport
        ice = dtls.transport
        sequence, ssrc = 0, secrets.randbits(32)
        per_tick = max(1, round(self.rate / 100))
        while time.monotonic() < self.until and self.agent.pc is not None:
            started = time.monotonic()
            for _ in range(per_tick):
                try:
                    if self.kind == "new-ssrcs":
                        if self.sent % 3 == 0:
                            ssrc = secrets.randbits(32)
                        packet = RtpPacket(payload_type=payload_type, sequence_number=sequence & 0xffff,
                                           timestamp=sequence * 3000, ssrc=ssrc, marker=1)
                        packet.payload = bytes([0x65, 0x88]) + secrets.token_bytes(100)
                        await dtls._send_rtp(packet.serialize())
                    else:
                        header = bytes([0x80, secrets.choice([payload_type, 0x80 | payload_type,
                                                              secrets.randbelow(128)])])
                        await ice._send(header + secrets.token_bytes(10 + 100 + 10))
                except ConnectionError:
                    return
                sequence += 1
                self.sent += 1
            await asyncio.sleep(max(0.0, 0.01 - (time.monotonic() - started)))

    async def start(self):
        sender = self.agent.transceiver.sender if self.agent.transceiver else None
        if sender is None or self.agent.pc is None or self.agent.pc.connectionState != "connected":
            raise RuntimeError("no connected video sender")
        codec = self.agent.transceiver._codecs[0]
        if self.kind in ("h264-subset-sps", "h264-garbage", "vp8-oversized-key-frame"):
            if self.kind.startswith("h264") != (codec.mimeType == "video/H264"):
                raise RuntimeError(f"the stream is {codec.mimeType}")
            self.wrap_frames(sender, self.agent.args.fps)
        else:
            asyncio.ensure_future(self.flood(sender, codec.payloadType))
        return {"ok": True, "codec": codec.mimeType, "payload_type": codec.payloadType}
