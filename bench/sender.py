#!/usr/bin/python3
"""Latency benchmark sender: a WebRTC answerer that streams a live H.264 picture over loopback.

Every frame carries its paint time (CLOCK_REALTIME, microseconds) as a row of 16x16 black/white
blocks at the top-left, so a receiver can tell how long the frame took to reach its view:

    blocks 0-3: start pattern white, black, white, black
    blocks 4-67: the 64 bits of the time, most significant first (white = 1)
    block 68:   parity (white when the number of one bits is odd)
    block 69:   black

Signalling is a WebSocket on 127.0.0.1: the receiver sends {"type":"offer","sdp"} and trickled
{"type":"candidate","candidate","sdpMid","sdpMLineIndex"}; the sender answers {"type":"answer"}
and its candidates, streams for --duration seconds from the first frame, then sends
{"type":"bye","sender":{...}} with its own figures (encode time per frame, frames sent) and
closes. One receiver at a time; the process exits after --sessions sessions.

--replay: the encoder is taken out of the timed part. Before listening the sender encodes one
group of pictures (2 s, the first an IDR) with the same encoder settings, each frame carrying its
index in the clip as its code instead of a time, and then sends that clip in a loop, each access
unit at its place on a fixed schedule (start + n / fps). When the first frame goes out it sends
{"type":"clock","start_us","interval_us","frames"} on the WebSocket, so a receiver turns the
index it reads back into the moment that frame was sent. A receiver at 2160p then measures
itself, not a live encoder that falls behind. Key frame requests are counted but not answered
(the clip's own IDR comes every 2 s).

Run it with Debian's interpreter (python3-gi, gir1.2-gst-plugins-bad-1.0, python3-aiohttp).
"""

import argparse
import asyncio
import collections
import ctypes
import json
import random
import re
import sys
import threading
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstSdp", "1.0")
gi.require_version("GstWebRTC", "1.0")
gi.require_version("GstVideo", "1.0")
gi.require_version("GstRtp", "1.0")
from gi.repository import Gst, GstRtp, GstSdp, GstVideo, GstWebRTC  # noqa: E402

from aiohttp import WSMsgType, web  # noqa: E402

TWCC_URI = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"
MID_URI = "urn:ietf:params:rtp-hdrext:sdes:mid"
BLOCK = 16
CODE_BLOCKS = 70

# Bits per second for each frame size at 30 fps; 60 fps gets 1.5 times as much.
BITRATE_30 = {720: 4_000_000, 1080: 8_000_000, 2160: 25_000_000}


# PyGObject maps buffers read-only; the frame is painted through the C API instead.
class _MapInfo(ctypes.Structure):
    _fields_ = [("memory", ctypes.c_void_p), ("flags", ctypes.c_int),
                ("data", ctypes.c_void_p), ("size", ctypes.c_size_t),
                ("maxsize", ctypes.c_size_t), ("user_data", ctypes.c_void_p * 4),
                ("_gst_reserved", ctypes.c_void_p * 4)]


_libgst = ctypes.CDLL("libgstreamer-1.0.so.0")
_libgst.gst_buffer_peek_memory.argtypes = [ctypes.c_void_p, ctypes.c_uint]
_libgst.gst_buffer_peek_memory.restype = ctypes.c_void_p
_libgst.gst_memory_map.argtypes = [ctypes.c_void_p, ctypes.POINTER(_MapInfo), ctypes.c_int]
_libgst.gst_memory_map.restype = ctypes.c_int
_libgst.gst_memory_unmap.argtypes = [ctypes.c_void_p, ctypes.POINTER(_MapInfo)]
GST_MAP_READWRITE = 3
_KEEP = []


def code_row(value_us):
    bits = [(value_us >> (63 - i)) & 1 for i in range(64)]
    blocks = [1, 0, 1, 0] + bits + [sum(bits) & 1, 0]
    return b"".join((b"\xeb" if b else b"\x10") * BLOCK for b in blocks)


class Painter:
    """Writes the time code into each raw frame just after it is made (the "capture" moment)."""

    def __init__(self, info, code=None):
        self.info = info
        self.code = code or (lambda: time.time_ns() // 1000)
        self.painted = 0
        self.failed = 0
        w = CODE_BLOCKS * BLOCK
        self.grey_u = b"\x80" * (w // 2)

    def probe(self, pad, probe_info):
        # The Python wrapper holds a reference of its own, so the buffer never looks writable;
        # its one memory block is ours alone (fresh from the source), so map that for writing.
        buf = probe_info.get_buffer()
        if buf.n_memory() != 1:
            self.failed += 1
            return Gst.PadProbeReturn.OK
        mem = _libgst.gst_buffer_peek_memory(hash(buf), 0)
        m = _MapInfo()
        if not _libgst.gst_memory_map(mem, ctypes.byref(m), GST_MAP_READWRITE):
            self.failed += 1
            return Gst.PadProbeReturn.OK
        try:
            row = code_row(self.code())
            ys, us, vs = self.info.stride[0], self.info.stride[1], self.info.stride[2]
            yo, uo, vo = self.info.offset[0], self.info.offset[1], self.info.offset[2]
            for y in range(BLOCK):
                ctypes.memmove(m.data + yo + y * ys, row, len(row))
            for y in range(BLOCK // 2):
                ctypes.memmove(m.data + uo + y * us, self.grey_u, len(self.grey_u))
                ctypes.memmove(m.data + vo + y * vs, self.grey_u, len(self.grey_u))
            self.painted += 1
        finally:
            _libgst.gst_memory_unmap(mem, ctypes.byref(m))
        return Gst.PadProbeReturn.OK


class EncodeTimer:
    """Encode time per frame: from the encoder's sink pad to its source pad. Tuned for zero
    latency the encoder gives out each frame before it takes the next, in order (its output
    timestamps carry an offset of its own, so they cannot be matched)."""

    def __init__(self):
        self.started = collections.deque()
        self.times_ms = []

    def on_in(self, pad, info):
        self.started.append(time.monotonic_ns())
        return Gst.PadProbeReturn.OK

    def on_out(self, pad, info):
        now = time.monotonic_ns()
        if self.started:
            self.times_ms.append((now - self.started.popleft()) / 1e6)
        return Gst.PadProbeReturn.OK


def percentile(values, q):
    if not values:
        return None
    s = sorted(values)
    return s[min(len(s) - 1, int(round(q / 100 * (len(s) - 1))))]


PROFILE_IDC = {"constrained-baseline": "42", "high": "64"}


def h264_profile(fmtp):
    """The profile name webrtcbin gives a profile-level-id (it matches formats by that name)."""
    m = re.search(r"profile-level-id=([0-9a-fA-F]{6})", fmtp)
    if not m:
        return "constrained-baseline"
    idc, iop = m.group(1)[:2].lower(), int(m.group(1)[2:4], 16)
    if idc == "42":
        return "constrained-baseline" if iop & 0x40 else "baseline"
    if idc == "64" and iop & 0x08:
        return "constrained-high" if iop & 0x04 else "progressive-high"
    return {"4d": "main", "64": "high", "f4": "high-4:4:4"}.get(idc, idc)


def pick_h264(offer_sdp, profile):
    """The offer's video m-line: (index, payload type, fmtp, twcc and mid extmap ids) of the H.264 format
    with packetization-mode=1 in the wanted profile (else the first with packetization-mode=1)."""
    sections = re.split(r"\r?\n(?=m=)", offer_sdp)
    index = -1
    for section in sections:
        if not section.startswith("m="):
            continue
        index += 1
        if not section.startswith("m=video"):
            continue
        exts = {uri: int(i) for i, uri in re.findall(r"^a=extmap:(\d+)\S* (\S+)", section, re.M)}
        twcc_id = exts.get(TWCC_URI)
        mid_id = exts.get(MID_URI)
        candidates = []
        for pt in section.split("\n", 1)[0].split()[3:]:
            rtpmap = re.search(rf"^a=rtpmap:{pt} H264/90000", section, re.M | re.I)
            fmtp = re.search(rf"^a=fmtp:{pt} (\S+)", section, re.M)
            if rtpmap and fmtp and "packetization-mode=1" in fmtp.group(1):
                candidates.append((int(pt), fmtp.group(1)))
        for pt, fmtp in candidates:
            if h264_profile(fmtp) == profile:
                return index, pt, fmtp, twcc_id, mid_id
        if candidates:
            return (index,) + candidates[0] + (twcc_id, mid_id)
    raise ValueError("the offer has no H.264 video with packetization-mode=1")


def encoder_settings(args):
    """The x264 element, its caps filter and the bit rate, the same for the live and the clip
    encoder."""
    fps = args.fps
    bitrate = args.bitrate or int(BITRATE_30.get(args.height, 8_000_000) * (1.5 if fps > 30 else 1))
    enc = (f"x264enc name=enc tune=zerolatency speed-preset=ultrafast key-int-max={2 * fps} "
           f"bitrate={bitrate // 1000} vbv-buf-capacity={max(1, 1000 // fps * 2)} "
           f"threads={args.threads or (4 if args.height <= 1080 else 0)} ! "
           f"video/x-h264,profile={args.profile}")
    return enc, bitrate


def encode_clip(args):
    """One group of pictures (2 s) encoded ahead of time: a list of (access unit bytes, is key
    frame). Frame n carries n as its code."""
    frames = 2 * args.fps
    raw = (f"video/x-raw,format=I420,width={args.width},height={args.height},"
           f"framerate={args.fps}/1")
    enc, _ = encoder_settings(args)
    pipe = Gst.parse_launch(
        f"videotestsrc num-buffers={frames} pattern={args.pattern} horizontal-speed=4 name=src ! "
        f"{raw} ! {enc},stream-format=byte-stream,alignment=au ! "
        "appsink name=out sync=false emit-signals=false max-buffers=0")
    info = GstVideo.VideoInfo.new_from_caps(Gst.Caps.from_string(raw))
    counter = {"n": 0}

    def next_index():
        counter["n"] += 1
        return counter["n"] - 1
    painter = Painter(info, next_index)
    pipe.get_by_name("src").get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER, painter.probe)
    out = pipe.get_by_name("out")
    pipe.set_state(Gst.State.PLAYING)
    clip = []
    while True:
        sample = out.emit("try-pull-sample", 60 * Gst.SECOND)
        if sample is None:
            break
        buf = sample.get_buffer()
        ok, m = buf.map(Gst.MapFlags.READ)
        if ok:
            clip.append((bytes(m.data), not buf.has_flags(Gst.BufferFlags.DELTA_UNIT)))
            buf.unmap(m)
    pipe.set_state(Gst.State.NULL)
    if len(clip) != frames or not clip[0][1] or painter.failed:
        raise RuntimeError(f"clip encoding gave {len(clip)} of {frames} frames")
    return clip


class Replayer:
    """Sends the clip in a loop on a fixed schedule from its own thread: access unit n leaves at
    start + n / fps (running time n / fps), so each frame's send moment is known from its index."""

    def __init__(self, clip, fps, appsrc, on_start):
        self.clip, self.fps, self.appsrc, self.on_start = clip, fps, appsrc, on_start
        self.late_ms = []
        self.sent = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        interval_ns = 1_000_000_000 // self.fps
        start_ns = time.time_ns() + 20_000_000
        self.on_start(start_ns // 1000, interval_ns // 1000, len(self.clip))
        n = 0
        while not self.stopping.is_set():
            due = start_ns + n * interval_ns
            wait = due - time.time_ns()
            if wait > 0:
                time.sleep(wait / 1e9)
            self.late_ms.append((time.time_ns() - due) / 1e6)
            data, key = self.clip[n % len(self.clip)]
            buf = Gst.Buffer.new_wrapped(data)
            buf.pts = n * interval_ns
            buf.duration = interval_ns
            if not key:
                buf.set_flags(Gst.BufferFlags.DELTA_UNIT)
            if self.appsrc.emit("push-buffer", buf) != Gst.FlowReturn.OK:
                break
            self.sent += 1
            n += 1

    def stop(self):
        self.stopping.set()
        if self.thread.is_alive():
            self.thread.join(timeout=2)


class Session:
    """One peer connection: its pipeline, its WebSocket and its figures."""

    def __init__(self, args, ws, loop, clip=None):
        self.args = args
        self.clip = clip
        self.replayer = None
        self.ws = ws
        self.loop = loop
        self.pipe = None
        self.webrtc = None
        self.mids = {}
        self.painter = None
        self.encode = EncodeTimer()
        self.first_frame_at = None
        self.sent_frames = 0
        self.done = asyncio.Event()
        self.error = None
        self.ssrc = random.randint(1, 0xFFFFFFFE)
        self.bitrate = None
        self.handlers = []
        # Milliseconds since the offer arrived, for the start-up figures.
        self.offer_at = None
        self.key_requests = 0
        self.first_key_request_ms = None
        self.answer_ms = None
        self.connected_ms = None

    def send(self, obj):
        text = json.dumps(obj)
        self.loop.call_soon_threadsafe(lambda: asyncio.ensure_future(self._send(text)))

    async def _send(self, text):
        if not self.ws.closed:
            await self.ws.send_str(text)

    def build(self, offer_sdp):
        a = self.args
        index, pt, fmtp, twcc_id, mid_id = pick_h264(offer_sdp, a.profile)
        self.payload_profile = h264_profile(fmtp)
        fps = a.fps
        enc, bitrate = encoder_settings(a)
        self.bitrate = bitrate
        if self.clip is None:
            source = (f"videotestsrc is-live=true pattern={a.pattern} horizontal-speed=4 name=src ! "
                      f"video/x-raw,format=I420,width={a.width},height={a.height},framerate={fps}/1 ! "
                      "queue max-size-buffers=1 max-size-bytes=0 max-size-time=0 leaky=downstream name=q ! "
                      f"{enc} ! ")
        else:
            source = (f"appsrc name=clip is-live=true format=time do-timestamp=false "
                      f"caps=\"video/x-h264,stream-format=byte-stream,alignment=au,profile={a.profile},"
                      f"width={a.width},height={a.height},framerate={fps}/1\" ! ")
        pipe = Gst.parse_launch(
            "webrtcbin name=webrtc bundle-policy=max-bundle latency=0 "
            f"{source}"
            f"rtph264pay name=pay config-interval=-1 aggregate-mode=zero-latency pt={pt} mtu=1200 "
            f"ssrc={self.ssrc} ! "
            # The payloader does not name the profile in its caps; webrtcbin matches formats by it.
            f"capssetter caps=\"application/x-rtp,profile=(string){h264_profile(fmtp)}\" ! "
            f"application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload={pt} ! "
            "webrtc.")
        self.pipe = pipe
        self.webrtc = pipe.get_by_name("webrtc")
        if self.clip is None:
            caps_src = pipe.get_by_name("src").get_static_pad("src")
            info = GstVideo.VideoInfo.new_from_caps(Gst.Caps.from_string(
                f"video/x-raw,format=I420,width={a.width},height={a.height},framerate={fps}/1"))
            self.painter = Painter(info)
            caps_src.add_probe(Gst.PadProbeType.BUFFER, self.painter.probe)
            enc = pipe.get_by_name("enc")
            enc.get_static_pad("sink").add_probe(Gst.PadProbeType.BUFFER, self.encode.on_in)
            enc.get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER, self.encode.on_out)
            enc.get_static_pad("src").add_probe(Gst.PadProbeType.EVENT_UPSTREAM, self._on_upstream)
        else:
            appsrc = pipe.get_by_name("clip")
            appsrc.get_static_pad("src").add_probe(Gst.PadProbeType.EVENT_UPSTREAM, self._on_upstream)
            self.replayer = Replayer(self.clip, fps, appsrc, self._on_clock)
        pay = pipe.get_by_name("pay")
        pay.get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER, self._on_rtp)
        # The SSRC is fixed before the answer names it, and every packet carries the mid: a
        # receiver that demultiplexes by either finds the stream from its first packet.
        for uri, ext_id in ((TWCC_URI, twcc_id), (MID_URI, mid_id)):
            if ext_id is None:
                continue
            ext = GstRtp.RTPHeaderExtension.create_from_uri(uri)
            if ext is None:
                continue
            ext.set_id(ext_id)
            if uri == MID_URI:
                offer_mid = re.findall(r"^a=mid:(\S+)", offer_sdp, re.M)
                ext.set_property("mid", offer_mid[index] if index < len(offer_mid) else str(index))
            pay.emit("add-extension", ext)
        self.first_rtp = True

        # No SSDP multicast from the nice agent; loopback is the only network.
        ice = self.webrtc.get_property("ice-agent")
        # webrtcbin 1.22 leaves its ICE object floating: the Python wrapper sinks it, and would
        # destroy it with the wrapper. Keep the wrapper for the life of the process.
        _KEEP.append(ice)
        agent = ice.get_property("agent")
        agent.set_property("upnp", False)
        ice.emit("add-local-ip-address", "127.0.0.1")
        ice.set_property("ice-tcp", False)

        self.handlers = [self.webrtc.connect("on-ice-candidate", self._on_candidate),
                         self.webrtc.connect("notify::ice-connection-state", self._on_state),
                         self.webrtc.connect("notify::connection-state", self._on_connection)]

        # The transceiver made by the linked sink pad sends only, in the offer's format.
        trans = self.webrtc.emit("get-transceiver", 0)
        trans.set_property("direction", GstWebRTC.WebRTCRTPTransceiverDirection.SENDONLY)
        prefs = (f"application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,"
                 f"payload={pt},rtcp-fb-nack=true,rtcp-fb-nack-pli=true,rtcp-fb-ccm-fir=true,"
                 f"rtcp-fb-transport-cc=true")
        # Matched by profile name, as webrtcbin reads the offer: the offer's level (3.1) is below
        # what 720p60 and up need, and the encoder's own level goes into the answer (the offer
        # allows level asymmetry).
        prefs += f",profile=(string){h264_profile(fmtp)}"
        for kv in fmtp.split(";"):
            if "=" in kv:
                k, v = kv.split("=", 1)
                if k in ("packetization-mode", "level-asymmetry-allowed"):
                    prefs += f",{k}=(string){v}"
        if twcc_id is not None:
            prefs += f",extmap-{twcc_id}=(string){TWCC_URI}"
        if mid_id is not None:
            prefs += f",extmap-{mid_id}=(string){MID_URI}"
        trans.set_property("codec-preferences", Gst.Caps.from_string(prefs))
        self.mline = index
        pipe.set_state(Gst.State.PLAYING)

    def _on_clock(self, start_us, interval_us, frames):
        self.send({"type": "clock", "start_us": start_us, "interval_us": interval_us, "frames": frames})

    def _on_connection(self, element, _pspec):
        # The clip starts once DTLS is up: its one IDR a loop must not be lost to a transport
        # that cannot send yet.
        if element.get_property("connection-state") == GstWebRTC.WebRTCPeerConnectionState.CONNECTED \
                and self.replayer is not None and not self.replayer.thread.is_alive() \
                and not self.replayer.stopping.is_set():
            self.replayer.thread.start()

    def _on_upstream(self, pad, info):
        event = info.get_event()
        if event is not None and GstVideo.video_event_is_force_key_unit(event):
            self.key_requests += 1
            if self.first_key_request_ms is None and self.offer_at is not None:
                self.first_key_request_ms = (time.monotonic() - self.offer_at) * 1000
        return Gst.PadProbeReturn.OK

    def _on_rtp(self, pad, info):
        if self.first_frame_at is None:
            self.first_frame_at = time.monotonic()
        return Gst.PadProbeReturn.OK

    def _on_state(self, element, _pspec):
        state = element.get_property("ice-connection-state")
        if state in (GstWebRTC.WebRTCICEConnectionState.CONNECTED, GstWebRTC.WebRTCICEConnectionState.COMPLETED) \
                and self.connected_ms is None and self.offer_at is not None:
            self.connected_ms = (time.monotonic() - self.offer_at) * 1000
        if state in (GstWebRTC.WebRTCICEConnectionState.FAILED,):
            self.error = "ICE failed"
            self.loop.call_soon_threadsafe(self.done.set)

    def poll_bus(self):
        if self.pipe is None:
            return
        msg = self.pipe.get_bus().pop_filtered(Gst.MessageType.ERROR)
        if msg is not None:
            err, debug = msg.parse_error()
            self.error = f"{err.message} ({debug})"
            self.done.set()

    def _on_candidate(self, _element, mline, candidate):
        self.send({"type": "candidate", "candidate": candidate,
                   "sdpMid": self.mids.get(mline, str(mline)), "sdpMLineIndex": mline})

    def on_offer(self, sdp_text):
        self.offer_at = time.monotonic()
        self.offered = sorted(set(re.findall(r"profile-level-id=([0-9a-fA-F]{6})", sdp_text)))
        self.build(sdp_text)
        _, sdp = GstSdp.SDPMessage.new_from_text(sdp_text)
        offer = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.OFFER, sdp)
        promise = Gst.Promise.new_with_change_func(self._on_remote_set, None)
        self.webrtc.emit("set-remote-description", offer, promise)

    def _on_remote_set(self, promise, _):
        promise.wait()
        # Transport-wide feedback every 50 ms rather than per frame: the sender's stream stays
        # steady and the first frame is not held up by early RTCP.
        rtpbin = self.webrtc.get_by_name("rtpbin")
        if rtpbin is not None:
            session = rtpbin.emit("get-internal-session", 0)
            if session is not None and session.find_property("twcc-feedback-interval"):
                session.set_property("twcc-feedback-interval", 50 * Gst.MSECOND)
        promise = Gst.Promise.new_with_change_func(self._on_answer, None)
        self.webrtc.emit("create-answer", None, promise)

    def _on_answer(self, promise, _):
        promise.wait()
        reply = promise.get_reply()
        answer = reply.get_value("answer") if reply else None
        if answer is None:
            self.error = f"create-answer failed: {reply.to_string() if reply else 'no reply'}"
            self.loop.call_soon_threadsafe(self.done.set)
            return
        self.webrtc.emit("set-local-description", answer, Gst.Promise.new())
        text = answer.sdp.as_text()
        idx = -1
        for line in text.splitlines():
            if line.startswith("m="):
                idx += 1
            elif line.startswith("a=mid:"):
                self.mids[idx] = line[6:]
        self.send({"type": "answer", "sdp": text})
        self.answer_sdp = text
        self.answer_ms = (time.monotonic() - self.offer_at) * 1000

    def on_candidate(self, msg):
        cand = msg.get("candidate")
        if cand is None:
            return
        mline = msg.get("sdpMLineIndex")
        if mline is None:
            mline = 0
        if cand.startswith("a="):
            cand = cand[2:]
        self.webrtc.emit("add-ice-candidate", int(mline), cand)

    def figures(self):
        t = self.encode.times_ms
        frame_ms = 1000 / self.args.fps
        p95 = percentile(t, 95)
        duration = time.monotonic() - self.first_frame_at if self.first_frame_at else 0
        encoded = len(t)
        return {
            "width": self.args.width, "height": self.args.height, "fps": self.args.fps,
            "bitrate": self.bitrate, "profile": self.args.profile, "frame_budget_ms": round(frame_ms, 2),
            "frames_painted": self.painter.painted if self.painter else 0,
            "paint_failed": self.painter.failed if self.painter else 0,
            "frames_encoded": encoded,
            "encoded_fps": round(encoded / duration, 2) if duration else 0,
            "encode_ms_p50": round(percentile(t, 50) or 0, 3),
            "encode_ms_p95": round(p95 or 0, 3),
            "encode_ms_max": round(max(t) if t else 0, 3),
            "answer_ms": self.answer_ms, "ice_connected_ms": self.connected_ms,
            "answer_ssrc": re.findall(r"^a=ssrc:(\d+)", getattr(self, "answer_sdp", ""), re.M)[:1],
            "ssrc": self.ssrc, "offered_profile_level_ids": getattr(self, "offered", []),
            "payload_profile": getattr(self, "payload_profile", None),
            "answer_extmap": re.findall(r"^a=extmap:.*$", getattr(self, "answer_sdp", ""), re.M),
            "key_frame_requests": self.key_requests, "first_key_request_ms": self.first_key_request_ms,
            "keeps_up": bool(t) and p95 < frame_ms and encoded / max(duration, 1e-9) > 0.95 * self.args.fps,
        } if self.replayer is None else {
            "width": self.args.width, "height": self.args.height, "fps": self.args.fps,
            "bitrate": self.bitrate, "profile": self.args.profile, "frame_budget_ms": round(frame_ms, 2),
            "replay": True, "clip_frames": len(self.clip),
            "frames_sent": self.replayer.sent,
            "sent_fps": round(self.replayer.sent / duration, 2) if duration else 0,
            "send_late_ms_p50": round(percentile(self.replayer.late_ms, 50) or 0, 3),
            "send_late_ms_p99": round(percentile(self.replayer.late_ms, 99) or 0, 3),
            "answer_ms": self.answer_ms, "ice_connected_ms": self.connected_ms,
            "payload_profile": getattr(self, "payload_profile", None),
            "key_frame_requests": self.key_requests, "first_key_request_ms": self.first_key_request_ms,
            "keeps_up": bool(self.replayer.late_ms) and (percentile(self.replayer.late_ms, 95) or 0) < frame_ms / 2,
        }

    def stop(self):
        if self.replayer is not None:
            self.replayer.stop()
        if self.pipe is not None:
            for h in self.handlers:
                self.webrtc.disconnect(h)
            self.pipe.set_state(Gst.State.NULL)
            self.pipe = None


def warm_up(args):
    """Runs the sender's own first-use costs before listening, as a long-running agent has them
    behind it: the encoder and payloader on a few frames, and one offer/answer between two
    webrtcbins of this process (no candidates cross, nothing is sent)."""
    enc = Gst.parse_launch(
        f"videotestsrc num-buffers=3 ! video/x-raw,format=I420,width={args.width},height={args.height},"
        f"framerate={args.fps}/1 ! x264enc tune=zerolatency speed-preset=ultrafast ! "
        "rtph264pay aggregate-mode=zero-latency ! capssetter ! fakesink")
    enc.set_state(Gst.State.PLAYING)
    enc.get_bus().timed_pop_filtered(10 * Gst.SECOND, Gst.MessageType.EOS | Gst.MessageType.ERROR)
    enc.set_state(Gst.State.NULL)
    pair = Gst.Pipeline.new()
    offerer, answerer = Gst.ElementFactory.make("webrtcbin"), Gst.ElementFactory.make("webrtcbin")
    for w in (offerer, answerer):
        w.set_property("bundle-policy", GstWebRTC.WebRTCBundlePolicy.MAX_BUNDLE)
        ice = w.get_property("ice-agent")
        _KEEP.append(ice)
        ice.get_property("agent").set_property("upnp", False)
        ice.emit("add-local-ip-address", "127.0.0.1")
        pair.add(w)
    pair.set_state(Gst.State.PLAYING)
    offerer.emit("add-transceiver", GstWebRTC.WebRTCRTPTransceiverDirection.RECVONLY, Gst.Caps.from_string(
        "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=96"))
    offerer.emit("create-data-channel", "warm-up", None)

    def ask(element, action, *extra):
        promise = Gst.Promise.new()
        element.emit(action, *extra, promise)
        promise.wait()
        return promise

    # The replies and their wrappers stay referenced while their descriptions are in use.
    offer_promise = ask(offerer, "create-offer", None)
    offer_reply = offer_promise.get_reply()
    offer = offer_reply.get_value("offer")
    ask(offerer, "set-local-description", offer)
    ask(answerer, "set-remote-description", offer)
    answer_promise = ask(answerer, "create-answer", None)
    answer_reply = answer_promise.get_reply()
    ask(answerer, "set-local-description", answer_reply.get_value("answer"))
    pair.set_state(Gst.State.NULL)
    # Never finalised: the pair's ICE objects are held by wrappers above (see Session.build).
    _KEEP.append(pair)


async def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--width", type=int, default=1280)
    p.add_argument("--height", type=int, default=720)
    p.add_argument("--fps", type=int, default=60)
    p.add_argument("--bitrate", type=int, default=0, help="bits per second; 0 sizes it to the picture")
    p.add_argument("--profile", default="constrained-baseline", choices=["constrained-baseline", "high"])
    p.add_argument("--pattern", default="smpte")
    p.add_argument("--threads", type=int, default=0,
                   help="encoder threads; 0: 4 up to 1080p (measured fastest here), else x264's own choice")
    p.add_argument("--duration", type=float, default=20.0, help="seconds of stream per session")
    p.add_argument("--sessions", type=int, default=1)
    p.add_argument("--later-duration", type=float, default=None,
                   help="seconds of stream for the sessions after the first (default: --duration)")
    p.add_argument("--ready-file", help="written with {\"port\"} once listening")
    p.add_argument("--result-file", help="each session's figures appended as a JSON line")
    p.add_argument("--replay", action="store_true",
                   help="send a clip encoded before listening instead of encoding live (see above)")
    args = p.parse_args()
    Gst.init(None)
    # The DTLS certificate is made once per process, by the first DTLS element (a few hundred
    # ms of RSA key generation): make it before listening, so that the answer is not held up
    # by it and the start-up figures are the receiver's.
    _KEEP.append(Gst.ElementFactory.make("dtlsdec"))
    warm_up(args)
    clip = encode_clip(args) if args.replay else None

    loop = asyncio.get_running_loop()
    busy = asyncio.Lock()
    finished = asyncio.Event()
    count = {"n": 0}

    async def handle(request):
        ws = web.WebSocketResponse(max_msg_size=1 << 20)
        await ws.prepare(request)
        if busy.locked():
            await ws.send_str(json.dumps({"type": "error", "message": "busy"}))
            await ws.close()
            return ws
        async with busy:
            session = Session(args, ws, loop, clip)
            duration = args.duration if count["n"] == 0 or args.later_duration is None else args.later_duration
            reader = asyncio.ensure_future(read(ws, session))
            try:
                await asyncio.wait_for(wait_stream(session, duration), timeout=duration + 30)
            except asyncio.TimeoutError:
                session.error = session.error or "no stream within 30 s"
            figures = session.figures()
            if session.error:
                figures["error"] = session.error
            if not ws.closed:
                await ws.send_str(json.dumps({"type": "bye", "sender": figures}))
            # Let the receiver collect its statistics before the stream stops.
            try:
                await asyncio.wait_for(reader, timeout=15)
            except asyncio.TimeoutError:
                reader.cancel()
            session.stop()
            await ws.close()
            if args.result_file:
                with open(args.result_file, "a") as f:
                    f.write(json.dumps(figures) + "\n")
            print(json.dumps(figures), flush=True)
            count["n"] += 1
            if count["n"] >= args.sessions:
                finished.set()
        return ws

    async def wait_stream(session, duration):
        while session.first_frame_at is None and not session.done.is_set():
            session.poll_bus()
            await asyncio.sleep(0.02)
        while not session.done.is_set() and time.monotonic() - session.first_frame_at < duration:
            session.poll_bus()
            await asyncio.sleep(0.05)

    async def read(ws, session):
        async for msg in ws:
            if msg.type != WSMsgType.TEXT:
                continue
            try:
                obj = json.loads(msg.data)
            except ValueError:
                continue
            if not isinstance(obj, dict):
                continue
            try:
                if obj.get("type") == "offer" and session.pipe is None:
                    session.on_offer(obj["sdp"])
                elif obj.get("type") == "candidate" and session.webrtc is not None:
                    session.on_candidate(obj)
                elif obj.get("type") == "done":
                    break
            except (ValueError, KeyError, TypeError) as e:
                session.error = str(e)
                session.done.set()

    app = web.Application()
    app.router.add_get("/", handle)
    runner = web.AppRunner(app, handle_signals=False)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", args.port)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    print(f"sender listening on ws://127.0.0.1:{port}/", file=sys.stderr, flush=True)
    if args.ready_file:
        with open(args.ready_file, "w") as f:
            json.dump({"port": port}, f)
    await finished.wait()
    await runner.cleanup()


if __name__ == "__main__":
    asyncio.run(main())
