#!/usr/bin/python3
"""Korvalen local test server and test agent.

Two processes: the server (REST session API, update check, signalling relay and test-only admin
endpoints, all on 127.0.0.1) starts the agent as its child. The agent registers over a WebSocket as
the controlled device, answers the client's offer with aiortc, streams a moving test picture with a
big frame counter and logs every control channel message.

Run with Debian's interpreter (/usr/bin/python3): it has python3-aiohttp, python3-aiortc, python3-av.
"""

import argparse
import asyncio
import base64
import collections
import ctypes
import datetime
import fractions
import hashlib
import importlib
import inspect
import json
import logging
import math
import os
import re
import secrets
import signal
import socket
import sys
import time

from aiohttp import WSMsgType, web

AGENT_TOKEN_ENV = "KORVALEN_TESTBED_AGENT_TOKEN"
CONTROL_LABEL = "korvalen-control"
AGENT_LINK_PATH = "/agent/link"
REQUEST_TIMEOUT = 5.0
ANSWER_MODES = ("normal", "never", "garbage", "bad-fingerprint", "one-stream")
RELAY_USER = "relay"
RELAY_CREDENTIAL = "relay-credential"
RELAY_REALM = "korvalen-testbed"

log = logging.getLogger("testbed")


def support_module(name):
    """A module of tests/support (what makes the agent hostile), imported on first use."""
    support = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support")
    if support not in sys.path:
        sys.path.insert(0, support)
    return importlib.import_module(name)


def dumps(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


async def json_frames(ws, link):
    """The JSON values of a websocket's text frames, in order; other frames are passed over and
    unreadable ones dropped with a warning naming the link."""
    async for msg in ws:
        if msg.type != WSMsgType.TEXT:
            continue
        try:
            data = json.loads(msg.data)
        except ValueError:
            log.warning("%s: unreadable frame", link)
            continue
        yield data


def json_response(value, status=200):
    return web.json_response(value, status=status, dumps=dumps)


def detail(status, text):
    return json_response({"detail": text}, status=status)


def write_atomically(path, text):
    tmp = f"{path}.tmp{os.getpid()}"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def use_loopback_only():
    """aioice leaves 127.0.0.1 out of its host candidates; here it is the only one we want."""
    import aioice.ice

    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"] if use_ipv4 else []


def die_with_parent():
    """Ask the kernel to SIGTERM us when the server process goes, however it goes."""
    try:
        libc = ctypes.CDLL("libc.so.6", use_errno=True)
        libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except OSError:
        pass


def positive_even(text):
    value = int(text)
    if value < 16 or value % 2:
        raise argparse.ArgumentTypeError("must be an even number >= 16")
    return value


def parse_args(argv=None):
    p = argparse.ArgumentParser(description="Korvalen local test server and agent (127.0.0.1 only)")
    p.add_argument("--role", choices=["server", "agent"], default="server")
    p.add_argument("--agent", choices=["aiortc", "browser"], default="aiortc",
                   help="the agent's WebRTC side: aiortc, or headless Chromium (tools/browser_agent.py)")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--code", default="123456789")
    p.add_argument("--password", default="654321")
    p.add_argument("--width", type=positive_even, default=1280)
    p.add_argument("--height", type=positive_even, default=720)
    p.add_argument("--fps", type=int, default=30)
    p.add_argument("--codec", choices=["h264", "vp8"], default="h264")
    p.add_argument("--bitrate", type=int, default=2_000_000, help="initial video bit rate, bit/s")
    p.add_argument("--x264-preset", default="ultrafast")
    p.add_argument("--control-log")
    p.add_argument("--ready-file")
    p.add_argument("--agent-answer", choices=ANSWER_MODES, default="normal")
    p.add_argument("--agent-clipboard", default="被控端剪贴板", help="initial agent clipboard text")
    p.add_argument("--no-agent", action="store_true", help="run the server without an agent")
    p.add_argument("--update-json", help="body of GET /api/update/check, sent as given")
    p.add_argument("--update-status", type=int, default=200)
    p.add_argument("--server-url", help="(agent role) the server to register with")
    p.add_argument("--udp-delay-ms", type=float,
                   help="put a user-space path between client and agent that holds every UDP "
                        "datagram this long each way (changeable by POST /test/udp-delay)")
    p.add_argument("--verbose", action="store_true")
    args = p.parse_args(argv)
    if not 1 <= args.fps <= 240:
        p.error("--fps must be within 1..240")
    if args.udp_delay_ms is not None and not 0 <= args.udp_delay_ms <= 5000:
        p.error("--udp-delay-ms must be within 0..5000")
    return args


# ----------------------------------------------------------------------------------------------
# Server
# ----------------------------------------------------------------------------------------------

class Session:
    def __init__(self, session_id, ticket, expires_at):
        self.id = session_id
        self.ticket = ticket
        self.expires_at = expires_at
        self.client = None  # the client's signalling WebSocket while connected
        self.frames_to_agent = 0
        self.frames_to_client = 0
        self.signal_path = None  # as the client asked for it, doubled slashes and all

    def describe(self):
        return {"session_id": self.id, "client_connected": self.client is not None,
                "expires_at": self.expires_at, "frames_to_agent": self.frames_to_agent,
                "frames_to_client": self.frames_to_client, "signal_path": self.signal_path}


class LoopbackRelay(asyncio.DatagramProtocol):
    """Just enough of a TURN server for a client to gather candidates from it: it grants every
    authenticated allocation (and its refreshes and permissions) and relays nothing. Relay number
    n reports the client as 127.1.n.1 and relays from 127.0.n.1, so that each server gives the
    client one server-reflexive and one relay candidate of its own."""

    def __init__(self, number):
        from aioice import stun

        self.stun = stun
        self.key = hashlib.md5(f"{RELAY_USER}:{RELAY_REALM}:{RELAY_CREDENTIAL}".encode()).digest()
        self.number = number
        self.transport = None
        self.port = None
        self.allocations = 0

    def connection_made(self, transport):
        self.transport = transport
        self.port = transport.get_extra_info("sockname")[1]

    def datagram_received(self, data, addr):
        stun = self.stun
        try:
            request = stun.parse_message(data)
        except ValueError:
            return  # relayed data and connectivity checks towards the relayed address: dropped
        if request.message_class != stun.Class.REQUEST or request.message_method not in (
                stun.Method.ALLOCATE, stun.Method.REFRESH, stun.Method.CREATE_PERMISSION,
                stun.Method.CHANNEL_BIND):
            return
        if "MESSAGE-INTEGRITY" not in request.attributes:
            reply = stun.Message(request.message_method, stun.Class.ERROR, request.transaction_id)
            reply.attributes["ERROR-CODE"] = (401, "Unauthorized")
            reply.attributes["REALM"] = RELAY_REALM
            reply.attributes["NONCE"] = secrets.token_hex(8).encode()
            self.transport.sendto(bytes(reply), addr)
            return
        try:
            stun.parse_message(data, integrity_key=self.key)
        except ValueError:
            return
        reply = stun.Message(request.message_method, stun.Class.RESPONSE, request.transaction_id)
        if request.message_method == stun.Method.ALLOCATE:
            self.allocations += 1
            reply.attributes["XOR-RELAYED-ADDRESS"] = (f"127.0.{self.number}.1", self.port)
            reply.attributes["XOR-MAPPED-ADDRESS"] = (f"127.1.{self.number}.1", addr[1])
        if request.message_method in (stun.Method.ALLOCATE, stun.Method.REFRESH):
            reply.attributes["LIFETIME"] = request.attributes.get("LIFETIME", 600)
        reply.add_message_integrity(self.key)
        self.transport.sendto(bytes(reply), addr)


class DelayPath:
    """A longer path between client and agent than loopback gives, in user space (this kernel has
    no netem). Every UDP candidate address in the signalling is replaced by a socket of ours that
    stands in for it; a datagram that reaches the stand-in for X from Y leaves, after the delay,
    from the stand-in for Y towards X. So each side only ever learns the other's stand-ins, checks
    and media alike take the delay, and a side's reply to a stand-in finds its way back."""

    MAX_STAND_INS = 64

    def __init__(self, delay_ms):
        self.delay = delay_ms / 1000.0
        self.stand_ins = {}  # real (host, port) -> the socket that stands in for it
        self.forwarded = 0
        self.held = [0.0, 0]  # seconds held in all, datagrams: since the delay was last set

    def set_delay(self, delay_ms):
        self.delay = delay_ms / 1000.0
        self.held = [0.0, 0]

    def held_ms(self):
        """The mean time a datagram actually stayed here since the delay was set: the delay and
        how late the timers ran (about a millisecond; more on a busy machine)."""
        return self.held[0] / self.held[1] * 1000.0 if self.held[1] else None

    def stand_in(self, real):
        sock = self.stand_ins.get(real)
        if sock is None:
            if len(self.stand_ins) >= self.MAX_STAND_INS:
                return None
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 * 1024 * 1024)
            sock.bind(("127.0.0.1", 0))
            sock.setblocking(False)
            self.stand_ins[real] = sock
            asyncio.get_running_loop().add_reader(sock.fileno(), self.readable, sock, real)
        return sock

    def readable(self, sock, target):
        loop = asyncio.get_running_loop()
        while True:
            try:
                data, source = sock.recvfrom(65536)
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                return
            out = self.stand_in(source[:2])
            if out is None:
                continue
            self.forwarded += 1
            if self.delay > 0:
                loop.call_later(self.delay, self.send, out, data, target, loop.time())
            else:
                self.send(out, data, target, None)

    def send(self, sock, data, target, received_at):
        if received_at is not None:
            self.held[0] += asyncio.get_running_loop().time() - received_at
            self.held[1] += 1
        try:
            sock.sendto(data, target)
        except OSError:
            pass  # a full buffer or a closed stand-in: the datagram is lost, as on a network

    def candidate(self, line):
        """The candidate line (with or without "a=") with its address replaced by its stand-in's;
        None for one this path cannot carry (TCP, IPv6, a name)."""
        parts = line.split()
        if len(parts) < 8 or parts[2].lower() != "udp" or not re.fullmatch(r"127(\.\d+){3}", parts[4]):
            return None
        try:
            sock = self.stand_in((parts[4], int(parts[5])))
        except (ValueError, OSError):
            return None
        if sock is None:
            return None
        parts[4], parts[5] = "127.0.0.1", str(sock.getsockname()[1])
        return " ".join(parts)

    def signal(self, text):
        """A signalling frame with every candidate in it, alone or in a description, rewritten."""
        try:
            message = json.loads(text)
        except ValueError:
            return text
        if not isinstance(message, dict):
            return text
        if message.get("type") == "candidate" and isinstance(message.get("candidate"), str) \
                and message["candidate"].strip():
            rewritten = self.candidate(message["candidate"])
            if rewritten is None:
                return None
            message["candidate"] = rewritten
        if isinstance(message.get("sdp"), str):
            lines = []
            for line in message["sdp"].split("\r\n"):
                if line.startswith("a=candidate:"):
                    line = self.candidate(line)
                    if line is None:
                        continue
                lines.append(line)
            message["sdp"] = "\r\n".join(lines)
        return dumps(message)

    def close(self):
        loop = asyncio.get_running_loop()
        for sock in self.stand_ins.values():
            loop.remove_reader(sock.fileno())
            sock.close()
        self.stand_ins = {}


class TestServer:
    def __init__(self, args):
        self.args = args
        self.token = secrets.token_hex(16)
        self.sessions = {}
        self.agent_ws = None
        self.agent_proc = None
        self.agent_pid = None
        self.agent_online = asyncio.Event()
        self.requests = {}
        self.next_request = 1
        self.base_url = None
        self.stopping = asyncio.Event()
        self.update = {"status": args.update_status, "raw": args.update_json, "delay": 0.0}
        self.update_checks = []
        self.session_requests = []
        self.relays = []  # LoopbackRelay servers that new sessions list as ICE servers
        self.delay_path = None  # DelayPath, with --udp-delay-ms

    # --- HTTP app -----------------------------------------------------------------------------

    def app(self):
        app = web.Application(middlewares=[self.loopback_only], client_max_size=8 * 1024 * 1024)
        # A client given a server address with a trailing slash appends its paths to it as
        # they are; accept that form too, and record the path it came by.
        for prefix in ("", "/"):
            app.router.add_post(prefix + "/api/sessions", self.create_session)
            app.router.add_get(prefix + "/api/signal/{sid}", self.client_signal)
        app.router.add_get("/api/update/check", self.update_check)
        app.router.add_get(AGENT_LINK_PATH, self.agent_link)
        app.router.add_post("/test/agent/signal", self.admin_agent_signal)
        app.router.add_post("/test/agent/control", self.admin_agent_control)
        app.router.add_post("/test/agent/clipboard", self.admin_agent_clipboard)
        app.router.add_post("/test/agent/restart", self.admin_agent_restart)
        app.router.add_post("/test/agent/answer", self.admin_agent_answer)
        app.router.add_post("/test/agent/media", self.admin_agent_media)
        app.router.add_post("/test/agent/hostile", self.admin_agent_hostile)
        app.router.add_post("/test/server/drop", self.admin_drop)
        app.router.add_post("/test/update", self.admin_update)
        app.router.add_post("/test/relays", self.admin_relays)
        app.router.add_post("/test/udp-delay", self.admin_udp_delay)
        app.router.add_get("/test/udp-delay", self.admin_udp_delay_state)
        app.router.add_get("/test/agent/log", self.admin_agent_log)
        app.router.add_get("/test/agent/frames", self.admin_agent_frames)
        app.router.add_get("/test/state", self.admin_state)
        return app

    @web.middleware
    async def loopback_only(self, request, handler):
        if request.remote not in ("127.0.0.1", "::1"):
            return detail(403, "loopback only")
        return await handler(request)

    async def create_session(self, request):
        record = {"path": request.raw_path, "content_type": request.headers.get("Content-Type", "")}
        self.session_requests.append(record)
        raw = await request.read()
        try:
            body = json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            body = None
        if not isinstance(body, dict):
            record["status"] = 400
            return detail(400, "请求体必须是 JSON 对象")
        record["keys"] = list(body.keys())
        code, password = body.get("device_code"), body.get("password")
        if not isinstance(code, str) or not isinstance(password, str):
            record["status"] = 400
            return detail(400, "缺少 device_code 或 password")
        record["device_code"] = code
        if code != self.args.code or self.agent_ws is None:
            record["status"] = 404
            return detail(404, "设备不在线")
        if not secrets.compare_digest(password.encode(), self.args.password.encode()):
            record["status"] = 403
            log.info("session refused for device %s: wrong password", code)
            return detail(403, "设备码或临时密码错误")
        sid = secrets.token_hex(8)
        expires = (datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(minutes=10))
        session = Session(sid, secrets.token_urlsafe(24), expires.isoformat(timespec="seconds"))
        self.sessions[sid] = session
        record["status"] = 200
        log.info("session %s created for device %s", sid, code)
        return json_response({
            "session_id": sid,
            "ticket": session.ticket,
            "signal_url": f"/api/signal/{sid}",
            "http_signal_url": "/api/console/http/events",
            "expires_at": session.expires_at,
            "ice_servers": [{"urls": [f"turn:127.0.0.1:{relay.port}?transport=udp"],
                             "username": RELAY_USER, "credential": RELAY_CREDENTIAL}
                            for relay in self.relays],
        })

    async def update_check(self, request):
        platform = request.query.get("platform", "")
        version = request.query.get("version", "")
        self.update_checks.append({"query": request.query_string, "platform": platform,
                                   "version": version})
        cfg = dict(self.update)
        if cfg["delay"]:
            await asyncio.sleep(cfg["delay"])
        text = cfg["raw"]
        if text is None:
            text = dumps({"current_version": version, "latest_version": version,
                          "update_available": False})
        return web.Response(status=cfg["status"], text=text, content_type="application/json")

    async def client_signal(self, request):
        session = self.sessions.get(request.match_info["sid"])
        if session is None:
            return detail(404, "会话不存在")
        if session.client is not None:
            return detail(409, "会话已有连接")
        ws = web.WebSocketResponse(max_msg_size=16 * 1024 * 1024)
        session.client = ws  # taken before the handshake, so a second client is turned away
        session.signal_path = request.raw_path
        try:
            await ws.prepare(request)
        except Exception:
            session.client = None
            raise
        log.info("session %s: client signalling connected", session.id)
        await self.to_agent({"kind": "client_open", "session": session.id})
        try:
            async for msg in ws:
                if msg.type == WSMsgType.TEXT:
                    session.frames_to_agent += 1
                    text = self.delay_path.signal(msg.data) if self.delay_path else msg.data
                    if text is None:
                        continue
                    if not await self.to_agent({"kind": "signal", "session": session.id,
                                                "text": text}):
                        log.warning("session %s: agent offline, client frame dropped", session.id)
                elif msg.type == WSMsgType.BINARY:
                    log.warning("session %s: binary frame from client ignored", session.id)
                elif msg.type == WSMsgType.ERROR:
                    log.warning("session %s: client link error: %s", session.id, ws.exception())
        finally:
            if session.client is ws:
                session.client = None
            log.info("session %s: client signalling closed", session.id)
            await self.to_agent({"kind": "client_closed", "session": session.id})
        return ws

    # --- agent link -----------------------------------------------------------------------------

    async def agent_link(self, request):
        if not secrets.compare_digest(request.headers.get("X-Testbed-Agent", ""), self.token):
            return detail(403, "not the agent")
        if self.agent_ws is not None:
            return detail(409, "an agent is already registered")
        ws = web.WebSocketResponse(max_msg_size=16 * 1024 * 1024, heartbeat=None)
        await ws.prepare(request)
        try:
            async for data in json_frames(ws, "agent link"):
                try:
                    await self.from_agent(ws, data)
                except Exception:  # one bad frame must not end the device's link
                    log.exception("agent link: frame not handled")
        finally:
            if self.agent_ws is ws:
                self.agent_ws = None
                self.agent_online.clear()
                log.warning("agent link closed (device %s offline)", self.args.code)
            for fut in self.requests.values():
                if not fut.done():
                    fut.set_exception(ConnectionError("agent offline"))
        return ws

    async def from_agent(self, ws, data):
        kind = data.get("kind")
        if kind == "hello":
            self.agent_ws = ws
            self.agent_pid = data.get("pid", self.agent_pid)
            self.agent_online.set()
            log.info("agent registered (pid %s) for device %s", self.agent_pid, self.args.code)
        elif kind == "signal":
            session = self.sessions.get(data.get("session"))
            if session is None or session.client is None:
                log.warning("agent frame for a session without client dropped")
                return
            session.frames_to_client += 1
            text = self.delay_path.signal(data["text"]) if self.delay_path else data["text"]
            if text is None:
                return
            try:
                await session.client.send_str(text)
            except (ConnectionError, RuntimeError) as e:
                log.warning("session %s: send to client failed: %s", session.id, e)
        elif kind == "reply":
            fut = self.requests.pop(data.get("id"), None)
            if fut and not fut.done():
                if data.get("ok"):
                    fut.set_result(data.get("result"))
                else:
                    fut.set_exception(RuntimeError(data.get("error", "agent error")))

    async def to_agent(self, message):
        ws = self.agent_ws
        if ws is None or ws.closed:
            return False
        try:
            await ws.send_str(dumps(message))
            return True
        except (ConnectionError, RuntimeError):
            return False

    async def ask_agent(self, op, **args):
        rid = self.next_request
        self.next_request += 1
        fut = asyncio.get_running_loop().create_future()
        self.requests[rid] = fut
        if not await self.to_agent({"kind": "request", "id": rid, "op": op, "args": args}):
            self.requests.pop(rid, None)
            raise ConnectionError("agent offline")
        try:
            return await asyncio.wait_for(fut, REQUEST_TIMEOUT)
        finally:
            self.requests.pop(rid, None)

    async def start_agent(self):
        a = self.args
        cmd = [sys.executable, os.path.abspath(__file__), "--role", "agent", "--agent", a.agent,
               "--server-url", self.base_url, "--code", a.code,
               "--width", str(a.width), "--height", str(a.height), "--fps", str(a.fps),
               "--codec", a.codec, "--bitrate", str(a.bitrate), "--x264-preset", a.x264_preset,
               "--agent-answer", a.agent_answer, "--agent-clipboard", a.agent_clipboard]
        if a.control_log:
            cmd += ["--control-log", a.control_log]
        if a.verbose:
            cmd.append("--verbose")
        env = dict(os.environ)
        env[AGENT_TOKEN_ENV] = self.token
        self.agent_online.clear()
        self.agent_proc = await asyncio.create_subprocess_exec(*cmd, env=env,
                                                               stdin=asyncio.subprocess.DEVNULL)
        self.agent_pid = self.agent_proc.pid
        log.info("agent started (pid %s)", self.agent_pid)
        waiter = asyncio.ensure_future(self.agent_online.wait())
        exited = asyncio.ensure_future(self.agent_proc.wait())
        done, _ = await asyncio.wait({waiter, exited}, timeout=30,
                                     return_when=asyncio.FIRST_COMPLETED)
        waiter.cancel()
        exited.cancel()
        if not self.agent_online.is_set():
            raise RuntimeError("the agent did not register")

    async def stop_agent(self):
        proc = self.agent_proc
        if proc is None or proc.returncode is not None:
            return
        proc.terminate()
        try:
            await asyncio.wait_for(proc.wait(), 5)
        except asyncio.TimeoutError:
            proc.kill()
            await proc.wait()

    def agent_running(self):
        return self.agent_proc is not None and self.agent_proc.returncode is None

    # --- admin ------------------------------------------------------------------------------------

    async def json_body(self, request):
        try:
            body = await request.json()
        except (ValueError, UnicodeDecodeError):
            return None
        return body if isinstance(body, dict) else None

    async def agent_op(self, op, **args):
        try:
            return json_response(await self.ask_agent(op, **args))
        except (ConnectionError, asyncio.TimeoutError) as e:
            return detail(503, f"agent unavailable: {e}")
        except RuntimeError as e:
            return detail(409, str(e))

    async def admin_agent_signal(self, request):
        body = await self.json_body(request)
        if body is None:
            return detail(400, "JSON object expected")
        session = request.query.get("session") or self.latest_connected_session()
        try:
            repeat = max(1, int(request.query.get("repeat", "1")))
        except ValueError:
            return detail(400, "repeat must be a whole number")
        return await self.agent_op("signal", message=body, session=session, repeat=repeat)

    def latest_connected_session(self):
        connected = [sid for sid, s in self.sessions.items() if s.client is not None]
        return connected[-1] if connected else None

    async def admin_agent_control(self, request):
        body = await self.json_body(request)
        if body is None or not (isinstance(body.get("text"), str)
                                or isinstance(body.get("binary_b64"), str)):
            return detail(400, 'expected {"text": ...} or {"binary_b64": ...}')
        if "binary_b64" in body:
            try:
                base64.b64decode(body["binary_b64"], validate=True)
            except ValueError:
                return detail(400, "binary_b64 is not base64")
        return await self.agent_op("control", text=body.get("text"),
                                   binary_b64=body.get("binary_b64"))

    async def admin_agent_clipboard(self, request):
        body = await self.json_body(request)
        if body is None or not isinstance(body.get("text"), str):
            return detail(400, 'expected {"text": ...}')
        return await self.agent_op("clipboard", text=body["text"])

    async def admin_agent_answer(self, request):
        body = await self.json_body(request)
        if body is None or body.get("mode") not in ANSWER_MODES:
            return detail(400, f'expected {{"mode": one of {", ".join(ANSWER_MODES)}}}')
        self.args.agent_answer = body["mode"]  # a restarted agent keeps it
        return await self.agent_op("answer_mode", mode=body["mode"])

    async def admin_agent_media(self, request):
        body = await self.json_body(request)
        if body is None or not isinstance(body.get("kind"), str):
            return detail(400, 'expected {"kind": ..., "rate": ..., "seconds": ...} (tests/support/hostile_media.py)')
        return await self.agent_op("media", **body)
    async def admin_agent_hostile(self, request):
        body = await self.json_body(request)
        if body is None or not isinstance(body.get("act"), str):
            return detail(400, 'expected {"act": ...} (tests/support/hostile_agent.py)')
        return await self.agent_op("hostile", **body)

    async def admin_agent_log(self, request):
        return await self.agent_op("log")

    async def admin_agent_frames(self, request):
        return await self.agent_op("frames")

    async def admin_relays(self, request):
        body = await self.json_body(request)
        count = body.get("count") if body else None
        if not isinstance(count, int) or not 0 <= count <= 200:
            return detail(400, 'expected {"count": 0..200}')
        for relay in self.relays:
            relay.transport.close()
        self.relays = []
        loop = asyncio.get_running_loop()
        for number in range(1, count + 1):
            _, relay = await loop.create_datagram_endpoint(lambda: LoopbackRelay(number),
                                                           local_addr=("127.0.0.1", 0))
            self.relays.append(relay)
        return json_response({"ports": [relay.port for relay in self.relays]})

    async def admin_udp_delay(self, request):
        body = await self.json_body(request)
        ms = body.get("ms") if body else None
        if not isinstance(ms, (int, float)) or isinstance(ms, bool) or not 0 <= ms <= 5000:
            return detail(400, 'expected {"ms": 0..5000}')
        if self.delay_path is None:
            return detail(409, "the server runs without --udp-delay-ms")
        self.delay_path.set_delay(ms)
        return await self.admin_udp_delay_state(request)

    async def admin_udp_delay_state(self, request):
        path = self.delay_path
        if path is None:
            return detail(409, "the server runs without --udp-delay-ms")
        return json_response({"ms": path.delay * 1000.0, "forwarded": path.forwarded,
                              "held_ms": path.held_ms()})

    async def admin_agent_restart(self, request):
        if self.agent_running():
            await self.stop_agent()
        try:
            await self.start_agent()
        except RuntimeError as e:
            return detail(500, str(e))
        return json_response({"agent_pid": self.agent_pid})

    async def admin_drop(self, request):
        dropped = []
        for session in self.sessions.values():
            if session.client is not None and session.client.prepared:
                dropped.append(session.id)
                await session.client.close()
        log.info("dropped client signalling of %s", dropped or "no session")
        return json_response({"dropped": dropped})

    async def admin_update(self, request):
        body = await self.json_body(request)
        if body is None:
            return detail(400, "JSON object expected")
        status = body.get("status", 200)
        if not isinstance(status, int) or not 100 <= status <= 599:
            return detail(400, "status must be an HTTP status code")
        delay = body.get("delay", 0)
        if not isinstance(delay, (int, float)) or delay < 0:
            return detail(400, "delay must be a number of seconds")
        if "raw" in body:
            if not isinstance(body["raw"], str):
                return detail(400, "raw must be text")
            raw = body["raw"]
        elif "body" in body:
            raw = dumps(body["body"])
        else:
            raw = None
        self.update = {"status": status, "raw": raw, "delay": float(delay)}
        return json_response({"ok": True})

    async def admin_state(self, request):
        agent = None
        if self.agent_ws is not None:
            try:
                agent = await self.ask_agent("state")
            except (ConnectionError, RuntimeError, asyncio.TimeoutError):
                agent = None
        return json_response({
            "server_pid": os.getpid(),
            "agent_pid": self.agent_pid,
            "agent_online": self.agent_ws is not None,
            "sessions": [s.describe() for s in self.sessions.values()],
            "agent": agent,
            "update_checks": self.update_checks,
            "session_requests": self.session_requests,
            "relay_allocations": [relay.allocations for relay in self.relays],
        })

    # --- run ------------------------------------------------------------------------------------

    async def run(self):
        a = self.args
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("127.0.0.1", a.port))
        port = sock.getsockname()[1]
        self.base_url = f"http://127.0.0.1:{port}"
        if a.udp_delay_ms is not None:
            self.delay_path = DelayPath(a.udp_delay_ms)
        runner = web.AppRunner(self.app(), access_log=None, handle_signals=False)
        await runner.setup()
        await web.SockSite(runner, sock, shutdown_timeout=1.0).start()
        loop = asyncio.get_running_loop()
        for sig in (signal.SIGTERM, signal.SIGINT):
            loop.add_signal_handler(sig, self.stopping.set)
        print(f"Korvalen test server: {self.base_url}", flush=True)
        print(f"device code: {a.code}", flush=True)
        print(f"temporary password: {a.password}", flush=True)
        rc = 0
        try:
            if not a.no_agent:
                await self.start_agent()
            if a.ready_file:
                write_atomically(a.ready_file, dumps({
                    "server": self.base_url, "code": a.code, "password": a.password,
                    "server_pid": os.getpid(), "agent_pid": None if a.no_agent else self.agent_pid,
                }) + "\n")
            await self.stopping.wait()
        except RuntimeError as e:
            log.error("%s", e)
            rc = 1
        finally:
            for session in self.sessions.values():
                if session.client is not None:
                    await session.client.close()
            await self.stop_agent()
            await runner.cleanup()
            if self.delay_path:
                self.delay_path.close()
        return rc


# ----------------------------------------------------------------------------------------------
# Agent
# ----------------------------------------------------------------------------------------------

# Seven-segment layout of each digit: a top, b top right, c bottom right, d bottom, e bottom left,
# f top left, g middle.
SEGMENTS = {"0": "abcdef", "1": "bc", "2": "abged", "3": "abgcd", "4": "fgbc", "5": "afgcd",
            "6": "afgedc", "7": "abc", "8": "abcdefg", "9": "abcdfg"}


def make_agent_classes():
    """Imported lazily: the server process does not need aiortc."""
    import av
    import numpy as np
    from aiortc import MediaStreamTrack

    def glyphs(height):
        width = height // 2
        t = max(2, height // 9)
        half = height // 2
        boxes = {"a": (0, t, 0, width), "d": (height - t, height, 0, width),
                 "g": (half - t // 2, half - t // 2 + t, 0, width),
                 "f": (0, half, 0, t), "b": (0, half, width - t, width),
                 "e": (half, height, 0, t), "c": (half, height, width - t, width)}
        out = {}
        for digit, segs in SEGMENTS.items():
            mask = np.zeros((height, width), dtype=bool)
            for s in segs:
                y0, y1, x0, x1 = boxes[s]
                mask[y0:y1, x0:x1] = True
            out[digit] = mask
        return out

    class TestPattern(MediaStreamTrack):
        """Moving stripes, a moving box and the frame number in big digits, built from numpy planes."""

        kind = "video"
        PERIOD = 96

        def __init__(self, width, height, fps):
            super().__init__()
            self.width, self.height, self.fps = width, height, fps
            self.frames = 0  # frames handed to the encoder
            self.index = 0  # number of the next frame on the time line
            self.skipped = 0
            self.sent_at = collections.deque(maxlen=7200)  # wall-clock time of each frame
            self._start = None
            x = np.arange(width + self.PERIOD)
            y = np.arange(height)
            self._luma = (40 + ((x[None, :] + y[:, None]) % self.PERIOD) * 120 // self.PERIOD
                          ).astype(np.uint8)
            self._buf = np.empty((height * 3 // 2, width), dtype=np.uint8)
            cw, ch = width // 2, height // 2
            u = np.tile((64 + np.arange(cw) * 128 // cw).astype(np.uint8), (ch, 1))
            v = np.tile((192 - np.arange(ch) * 128 // ch).astype(np.uint8)[:, None], (1, cw))
            plane = width * height
            flat = self._buf.reshape(-1)
            flat[plane:plane + cw * ch] = u.reshape(-1)
            flat[plane + cw * ch:plane + 2 * cw * ch] = v.reshape(-1)
            self._digit_h = max(8, height // 4)
            self._glyphs = glyphs(self._digit_h)
            self._box = max(8, height // 8)

        def _draw(self, n):
            w, h, buf = self.width, self.height, self._buf
            off = (n * 4) % self.PERIOD
            buf[:h] = self._luma[:, off:off + w]
            box = self._box
            span = max(1, w - box)
            bx = (n * 8) % (2 * span)
            bx = bx if bx < span else 2 * span - bx
            by = h - box - h // 16
            buf[by:by + box, bx:bx + box] = 235
            text = str(n)
            dh = self._digit_h
            dw = dh // 2
            gap = dw // 4
            total = len(text) * (dw + gap) + gap
            x0 = max(0, (w - total) // 2)
            y0 = h // 8
            buf[y0 - gap:y0 + dh + gap, x0:min(w, x0 + total)] = 16
            x = x0 + gap
            for ch in text:
                if x + dw > w:
                    break
                region = buf[y0:y0 + dh, x:x + dw]
                region[self._glyphs[ch]] = 235
                x += dw + gap
            return av.VideoFrame.from_ndarray(buf, format="yuv420p")

        async def recv(self):
            now = time.monotonic()
            if self._start is None:
                self._start = now
            n = self.index
            due = int((now - self._start) * self.fps)
            if due > n:
                # Behind (a slow encoder): skip frames like a real capture does, so the RTP
                # time stamps keep pace with the clock.
                self.skipped += due - n
                n = due
            wait = self._start + n / self.fps - now
            if wait > 0:
                await asyncio.sleep(wait)
            frame = self._draw(n)
            frame.pts = round(n * 90000 / self.fps)
            frame.time_base = fractions.Fraction(1, 90000)
            self.index = n + 1
            self.frames += 1
            self.sent_at.append(time.time())
            return frame

    return TestPattern


def tune_encoders(args):
    """The stock H.264 set-up is fixed at 30 fps, level 3.1 and at most 3 Mbit/s; follow our picture."""
    import av
    import aiortc.codecs.h264 as h264
    import aiortc.codecs.vpx as vpx

    mbs = math.ceil(args.width / 16) * math.ceil(args.height / 16) * args.fps
    level = next((lv for lv, limit in (("31", 108000), ("32", 216000), ("41", 245760),
                                       ("42", 522240), ("51", 983040)) if mbs <= limit), "52")

    # aiortc up to 1.4 takes a (context, buffering) pair from this function, later ones the context.
    gives_pair = "uple" in str(inspect.signature(h264.create_encoder_context).return_annotation)

    def create_encoder_context(codec_name, width, height, bitrate):
        codec = av.CodecContext.create("libx264", "w")
        codec.width = width
        codec.height = height
        codec.bit_rate = bitrate
        codec.pix_fmt = "yuv420p"
        codec.framerate = fractions.Fraction(args.fps, 1)
        codec.time_base = fractions.Fraction(1, args.fps)
        codec.gop_size = 2 * args.fps
        # libavcodec's default is one thread; zerolatency makes x264 use slice threads (no delay)
        codec.thread_count = min(8, os.cpu_count() or 1)
        codec.options = {"profile": "baseline", "level": level, "tune": "zerolatency",
                         "preset": args.x264_preset}
        codec.open()
        return (codec, False) if gives_pair else codec

    h264.create_encoder_context = create_encoder_context

    # The stock encoder ignores key frame requests (PLI/FIR); answer them with an IDR by starting
    # a fresh encoder, at most once a second so that a burst of requests costs one key frame.
    encode_frame = h264.H264Encoder._encode_frame

    def _encode_frame(self, frame, force_keyframe):
        now = time.monotonic()
        if force_keyframe and self.codec is not None and now - getattr(self, "idr_at", 0) > 1.0:
            self.idr_at = now
            self.forced_idr = getattr(self, "forced_idr", 0) + 1
            self.codec = None
            self.buffer_data = b""
            self.buffer_pts = None
        return encode_frame(self, frame, force_keyframe)

    h264.H264Encoder._encode_frame = _encode_frame
    h264.MAX_BITRATE = max(h264.MAX_BITRATE, 50_000_000)
    h264.DEFAULT_BITRATE = args.bitrate
    vpx.MAX_BITRATE = max(vpx.MAX_BITRATE, 50_000_000)
    vpx.DEFAULT_BITRATE = args.bitrate


def quiet_libav():
    """The encoder threads log through libav's own callback, past PyAV's level: set libav's."""
    import av.logging

    av.logging.set_level(av.logging.ERROR)
    try:
        ctypes.CDLL("libavutil.so.57").av_log_set_level(av.logging.ERROR)
    except OSError:
        pass


def aiortc_version():
    import aiortc
    return aiortc.__version__


def fake_fingerprint(sdp):
    """Same algorithm and length, other bytes: well-formed, but no certificate matches it. One fake
    per algorithm for the whole answer, as a forger would give, so that only a check against the
    certificate itself can tell."""
    fakes = {}

    def replace(match):
        count = len(match.group(2).split(":"))
        fake = fakes.setdefault((match.group(1).lower(), count), secrets.token_bytes(count))
        return match.group(1) + ":".join(f"{b:02X}" for b in fake)

    return re.sub(r"(a=fingerprint:\S+ )([0-9A-Fa-f:]+)", replace, sdp)


def control_log_entry(message):
    """One line of the control log: text that is JSON is logged parsed, binary as base64."""
    if isinstance(message, (bytes, bytearray)):
        return {"ts": time.time(), "channel": "control", "binary": True,
                "message": base64.b64encode(bytes(message)).decode()}
    try:
        parsed = json.loads(message)
    except ValueError:
        parsed = None
    return {"ts": time.time(), "channel": "control", "binary": False,
            "message": message if parsed is None else parsed}


def offer_media(sdp):
    """[kind, direction] per media section; sendrecv when a section names no direction."""
    sections = []
    for line in sdp.splitlines() if isinstance(sdp, str) else []:
        if line.startswith("m="):
            sections.append([line[2:].split(" ", 1)[0], "sendrecv"])
        elif sections and line in ("a=sendrecv", "a=sendonly", "a=recvonly", "a=inactive"):
            sections[-1][1] = line[2:]
    return sections


class TestAgent:
    def __init__(self, args):
        self.args = args
        self.ws = None
        self.pc = None
        self.pc_session = None
        self.transceiver = None
        self.track = None
        self.channel = None
        self.remote_set = False
        self.pending_candidates = []
        self.current_session = None
        self.clipboard = args.agent_clipboard
        self.control_log = []
        self.log_file = open(args.control_log, "a", encoding="utf-8") if args.control_log else None
        self.offers = 0
        self.offer_at = 0.0
        self.offer_media = []  # [kind, direction] of each section of the last offer
        self.remote_candidates = []  # candidate lines over the current client link, in order
        self.answer_ms = None  # offer received to answer sent, last time
        self.hostile = {}  # what the hostile acts left (tests/support/hostile_agent.py)
        self.lock = asyncio.Lock()
        self.media_fault = None
        self.TestPattern = make_agent_classes()
        tune_encoders(args)
        if not args.verbose:
            quiet_libav()
        use_loopback_only()

    # --- link -----------------------------------------------------------------------------------

    async def run(self):
        import aiohttp

        loop = asyncio.get_running_loop()
        stop = asyncio.Event()
        for sig in (signal.SIGTERM, signal.SIGINT):
            loop.add_signal_handler(sig, stop.set)
        url = self.args.server_url.rstrip("/") + AGENT_LINK_PATH
        headers = {"X-Testbed-Agent": os.environ.get(AGENT_TOKEN_ENV, "")}
        async with aiohttp.ClientSession() as http:
            async with http.ws_connect(url, headers=headers, max_msg_size=16 * 1024 * 1024) as ws:
                self.ws = ws
                await self.send_link({"kind": "hello", "pid": os.getpid(), "code": self.args.code})
                reader = asyncio.ensure_future(self.read_link(ws))
                stopper = asyncio.ensure_future(stop.wait())
                await asyncio.wait({reader, stopper}, return_when=asyncio.FIRST_COMPLETED)
                reader.cancel()
                stopper.cancel()
        await self.close_pc()

    async def read_link(self, ws):
        async for data in json_frames(ws, "agent"):
            try:
                await self.on_link(data)
            except Exception:  # keep serving whatever one frame did
                log.exception("agent: failed to handle a server frame")

    async def send_link(self, message):
        if self.ws is not None and not self.ws.closed:
            await self.ws.send_str(dumps(message))

    async def signal(self, session, message):
        text = message if isinstance(message, str) else dumps(message)
        await self.send_link({"kind": "signal", "session": session, "text": text})

    async def flood(self, session, message, count):
        """The same message count times, as fast as the link takes it (a hostile agent)."""
        try:
            for _ in range(count):
                await self.signal(session, message)
        except (ConnectionError, RuntimeError) as e:
            log.warning("agent: flood ended early: %s", e)

    async def on_link(self, data):
        kind = data.get("kind")
        if kind == "client_open":
            self.current_session = data.get("session")
            self.remote_candidates = []
        elif kind == "client_closed":
            log.info("agent: client of session %s left signalling", data.get("session"))
        elif kind == "signal":
            await self.on_signal(data.get("session"), data.get("text"))
        elif kind == "request":
            rid = data.get("id")
            try:
                result = await self.on_request(data.get("op"), data.get("args") or {})
                await self.send_link({"kind": "reply", "id": rid, "ok": True, "result": result})
            except Exception as e:
                await self.send_link({"kind": "reply", "id": rid, "ok": False, "error": str(e)})

    # --- signalling -----------------------------------------------------------------------------

    async def on_signal(self, session, text):
        try:
            message = json.loads(text)
        except (TypeError, ValueError):
            log.warning("agent: signalling frame is not JSON: %.80r", text)
            return
        if not isinstance(message, dict):
            log.warning("agent: signalling frame is not an object: %.80r", text)
            return
        kind = message.get("type")
        if kind == "offer":
            self.offers += 1
            # Candidates that follow belong to this offer's connection, not to the one it replaces.
            self.remote_set = False
            self.pending_candidates = []
            self.offer_at = time.monotonic()
            self.offer_media = offer_media(message.get("sdp"))
            asyncio.ensure_future(self.answer(session, message.get("sdp")))
        elif kind == "candidate":
            self.remote_candidates.append(message.get("candidate"))
            await self.add_candidate(session, message)
        else:
            log.info("agent: signalling message %r ignored", kind)

    async def close_pc(self):
        pc, self.pc = self.pc, None
        self.channel = None
        if pc is not None:
            await pc.close()

    async def answer(self, session, sdp):
        from aiortc import (RTCConfiguration, RTCPeerConnection, RTCRtpSender,
                            RTCSessionDescription)

        mode = self.args.agent_answer
        if mode == "never":
            log.info("agent: offer for session %s left unanswered", session)
            return
        if mode == "garbage":
            await self.signal(session, {"type": "answer", "sdp": "garbage"})
            await self.signal(session, {"type": "agent_ready"})
            return
        if not isinstance(sdp, str):
            log.warning("agent: offer without SDP text ignored")
            return
        async with self.lock:
            # One controller at a time: a new offer replaces whatever came before.
            await self.close_pc()
            self.current_session = session
            pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
            self.pc, self.pc_session = pc, session
            self.track = self.TestPattern(self.args.width, self.args.height, self.args.fps)
            self.transceiver = pc.addTransceiver(self.track, direction="sendonly")
            codecs = RTCRtpSender.getCapabilities("video").codecs
            first = "video/H264" if self.args.codec == "h264" else "video/VP8"
            ordered = sorted(codecs, key=lambda c: (c.mimeType != first, c.mimeType == "video/rtx"))
            self.transceiver.setCodecPreferences(ordered)
            pc.on("datachannel", self.on_datachannel)
            pc.on("connectionstatechange",
                  lambda: log.info("agent: connection %s", pc.connectionState))
            pc.on("iceconnectionstatechange",
                  lambda: log.info("agent: ICE %s", pc.iceConnectionState))
            try:
                await pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type="offer"))
                if mode == "one-stream" and pc.sctp:
                    # The association takes in stream 0 only: a client channel on any other
                    # stream cannot send (its DTLS role gives the client's channels odd ids).
                    pc.sctp._inbound_streams_max = 1
                self.remote_set = True
                for message in self.pending_candidates:
                    await self.add_candidate(session, message)
                self.pending_candidates = []
                await pc.setLocalDescription(await pc.createAnswer())
            except Exception as e:
                log.warning("agent: cannot answer the offer: %s", e)
                if self.pc is pc:
                    await self.close_pc()
                return
            answer = pc.localDescription.sdp
            if mode == "bad-fingerprint":
                answer = fake_fingerprint(answer)
            await self.signal(session, {"type": "answer", "sdp": answer})
            self.answer_ms = round((time.monotonic() - self.offer_at) * 1000, 1)
            await self.signal(session, {"type": "agent_ready"})
            log.info("agent: answered session %s with %s", session, self.codec())

    async def add_candidate(self, session, message):
        from aiortc.sdp import candidate_from_sdp

        line = message.get("candidate")
        if not isinstance(line, str) or not line.strip():
            return
        if self.pc is None or not self.remote_set:
            self.pending_candidates.append(message)
            return
        try:
            line = line.strip()
            if line.startswith("a="):
                line = line[2:]
            if line.startswith("candidate:"):
                line = line[len("candidate:"):]
            candidate = candidate_from_sdp(line)
            # With BUNDLE every candidate belongs to the one transport of the first section.
            candidate.sdpMid = self.transceiver.mid
            candidate.sdpMLineIndex = 0
            await self.pc.addIceCandidate(candidate)
        except Exception as e:
            log.info("agent: candidate %.60r not used: %s", line, e)

    # --- control channel ------------------------------------------------------------------------

    def on_datachannel(self, channel):
        log.info("agent: data channel %r opened", channel.label)
        if channel.label != CONTROL_LABEL:
            return
        self.channel = channel
        channel.on("message", lambda message: self.on_control(channel, message))

    def on_control(self, channel, message):
        entry = control_log_entry(message)
        parsed = entry["message"] if not entry["binary"] else None
        self.control_log.append(entry)
        if self.log_file:
            self.log_file.write(dumps(entry) + "\n")
            self.log_file.flush()
        if not isinstance(parsed, dict):
            return
        kind = parsed.get("t")
        if kind == "clipboard_get":
            channel.send(dumps({"type": "clipboard", "text": self.clipboard}))
        elif kind == "clipboard" and "text" in parsed:
            text = parsed["text"]
            self.clipboard = text if isinstance(text, str) else dumps(text)
        elif kind == "video_config":
            self.apply_video_config(parsed)

    def encoder(self):
        if self.transceiver is None:
            return None
        return getattr(self.transceiver.sender, "_RTCRtpSender__encoder", None)

    def apply_video_config(self, config):
        bitrate = config.get("bitrate")
        encoder = self.encoder()
        if isinstance(bitrate, int) and hasattr(encoder, "target_bitrate"):
            encoder.target_bitrate = bitrate
            log.info("agent: video bit rate now %d", encoder.target_bitrate)

    # --- admin requests -------------------------------------------------------------------------

    def dtls_cipher(self):
        """The suite of the DTLS handshake, once there is one (aiortc keeps its pyOpenSSL connection
        as ssl up to 1.4 and as _ssl later)."""
        transport = getattr(self.transceiver.sender, "transport", None) if self.transceiver else None
        connection = getattr(transport, "_ssl", None) or getattr(transport, "ssl", None)
        try:
            return connection.get_cipher_name() if connection is not None else None
        except Exception:  # not yet handshaken
            return None

    def codec(self):
        if self.transceiver is None or not getattr(self.transceiver, "_codecs", None):
            return None
        return self.transceiver._codecs[0].mimeType

    async def on_request(self, op, args):
        if op == "state":
            pc = self.pc
            return {
                "pc_state": pc.connectionState if pc else "none",
                "aiortc_version": aiortc_version(),
                "dtls_cipher": self.dtls_cipher(),
                "ice_state": pc.iceConnectionState if pc else "none",
                "channel_state": self.channel.readyState if self.channel else "none",
                "frames_sent": self.track.frames if self.track else 0,
                "frames_skipped": self.track.skipped if self.track else 0,
                "frame_index": self.track.index if self.track else 0,
                "answer_mode": self.args.agent_answer,
                "forced_key_frames": getattr(self.encoder(), "forced_idr", 0),
                "media_fault_sent": self.media_fault.sent if self.media_fault else 0,
                "codec": self.codec() if pc else None,
                "session": self.pc_session if pc else None,
                "offers": self.offers,
                "answer_ms": self.answer_ms,
                "offer_media": self.offer_media,
                "remote_candidates": self.remote_candidates,
                "clipboard": self.clipboard,
                "width": self.args.width, "height": self.args.height, "fps": self.args.fps,
                "cpu_seconds": round(time.process_time(), 2),
            }
        if op == "log":
            return self.control_log
        if op == "frames":
            return {"sent_at": list(self.track.sent_at) if self.track else []}
        if op == "media":
            hostile_media = support_module("hostile_media")
            self.media_fault = hostile_media.MediaFault.of(self, args)
            return await self.media_fault.start()
        if op == "answer_mode":
            self.args.agent_answer = args["mode"]
            return {"ok": True}
        if op == "clipboard":
            self.clipboard = args["text"]
            return {"ok": True}
        if op == "signal":
            session = args.get("session") or self.current_session
            if session is None:
                raise RuntimeError("no session to signal to")
            repeat = int(args.get("repeat", 1))
            if repeat == 1:
                await self.signal(session, args["message"])
            else:  # a flood: answered at once, sent in the background
                asyncio.ensure_future(self.flood(session, args["message"], repeat))
            return {"ok": True, "session": session}
        if op == "hostile":
            return await support_module("hostile_agent").act(self, args)
        if op == "control":
            channel = self.channel
            if channel is None or channel.readyState != "open":
                raise RuntimeError("control channel not open")
            if args.get("binary_b64") is not None:
                channel.send(base64.b64decode(args["binary_b64"]))
            else:
                channel.send(args["text"])
            return {"ok": True}
        raise RuntimeError(f"unknown op {op!r}")


def main():
    args = parse_args()
    logging.basicConfig(level=logging.DEBUG if args.verbose else logging.INFO, stream=sys.stderr,
                        format=f"[testbed {args.role}] %(message)s")
    if not args.verbose:
        for noisy in ("aioice", "aiortc", "aiohttp.access"):
            logging.getLogger(noisy).setLevel(logging.WARNING)
    if args.role == "agent":
        die_with_parent()
        if not args.server_url:
            sys.exit("--server-url is required for the agent")
        if args.agent == "browser":
            import browser_agent

            browser_agent.run(args)
            return
        try:
            asyncio.run(TestAgent(args).run())
        except (ConnectionError, OSError) as e:
            log.error("agent link failed: %s", e)
            sys.exit(1)
        return
    sys.exit(asyncio.run(TestServer(args).run()))


if __name__ == "__main__":
    main()
