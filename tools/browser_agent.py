"""Korvalen test agent whose WebRTC side is headless Chromium (`testbed.py --agent browser`).

A second, independent agent next to the aiortc one: the browser answers the offer with its own
stack (its codec choice, DTLS certificate, candidates, congestion control, RTX/FEC). This process
registers on the server's agent link exactly like the aiortc agent, serves browser_agent.html on
127.0.0.1 and relays the link frames to the page over a local WebSocket (a page cannot set the
link's header), logs the control messages the page hands back and answers the "log" request
itself; every other request goes to the page.
"""

import asyncio
import base64
import ctypes
import logging
import os
import secrets
import shutil
import signal
import socket
import sys
import tempfile
import urllib.parse

from aiohttp import web

import testbed

log = logging.getLogger("testbed")

PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "browser_agent.html")
PAGE_TIMEOUT = 30.0


def chromium_binary():
    path = os.environ.get("CHROMIUM") or shutil.which("chromium")
    if not path:
        raise RuntimeError("chromium not found (set CHROMIUM or install Debian's chromium)")
    return path


def chromium_args(profile, url):
    args = [
        "--headless=new", f"--user-data-dir={profile}", "--no-first-run", "--no-default-browser-check",
        "--disable-extensions", "--disable-default-apps", "--disable-sync", "--disable-component-update",
        "--disable-background-networking", "--disable-quic", "--disable-gpu", "--mute-audio",
        # A headless page counts as hidden: keep its timers, and so the picture, at full rate.
        "--disable-background-timer-throttling", "--disable-renderer-backgrounding",
        "--disable-backgrounding-occluded-windows",
        # Loopback is the only network we have: ICE may use it.
        "--allow-loopback-in-peer-connection", "--disable-features=WebRtcHideLocalIpsWithMdns",
    ]
    if os.geteuid() == 0:
        args.append("--no-sandbox")  # the sandbox refuses to run as root
    return args + [url]


def die_with_parent():
    """Runs in the browser's process before exec: it gets SIGTERM when this agent goes."""
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGTERM)


class BrowserAgent:
    def __init__(self, args):
        self.args = args
        self.key = secrets.token_urlsafe(16)  # only our page may take the local link
        self.page_ws = None
        self.page_connected = asyncio.Event()
        self.link_ws = None
        self.browser = None
        self.control_log = []
        self.log_file = open(args.control_log, "a", encoding="utf-8") if args.control_log else None

    # --- local page server ----------------------------------------------------------------------

    def app(self):
        app = web.Application()
        app.router.add_get("/agent", self.serve_page)
        app.router.add_get("/link", self.page_link)
        return app

    async def serve_page(self, request):
        return web.FileResponse(PAGE, headers={"Cache-Control": "no-store"})

    async def page_link(self, request):
        if not secrets.compare_digest(request.query.get("key", ""), self.key):
            return web.Response(status=403, text="not our page")
        if self.page_ws is not None:
            return web.Response(status=409, text="the page is already linked")
        ws = web.WebSocketResponse(max_msg_size=16 * 1024 * 1024, heartbeat=None)
        await ws.prepare(request)
        self.page_ws = ws
        self.page_connected.set()
        log.info("agent: browser page linked")
        try:
            async for data in testbed.json_frames(ws, "agent: browser page"):
                try:
                    await self.from_page(data)
                except Exception:  # one bad frame must not end the page's link
                    log.exception("agent: page frame not handled")
        finally:
            log.warning("agent: browser page link closed")
            self.page_gone.set()
        return ws

    async def from_page(self, data):
        kind = data.get("kind")
        if kind in ("signal", "reply"):
            await self.send_link(data)
        elif kind == "control":
            self.log_control(data)
        elif kind == "event":
            log.info("agent: %s", str(data.get("text"))[:200])

    def log_control(self, data):
        text = str(data.get("data", ""))
        try:
            message = base64.b64decode(text, validate=True) if data.get("binary") else text
        except ValueError:
            log.warning("agent: binary control message from the page is not base64")
            return
        entry = testbed.control_log_entry(message)
        self.control_log.append(entry)
        if self.log_file:
            self.log_file.write(testbed.dumps(entry) + "\n")
            self.log_file.flush()

    async def to_page(self, message):
        ws = self.page_ws
        if ws is None or ws.closed:
            return False
        await ws.send_str(testbed.dumps(message))
        return True

    # --- server link ----------------------------------------------------------------------------

    async def send_link(self, message):
        if self.link_ws is not None and not self.link_ws.closed:
            await self.link_ws.send_str(testbed.dumps(message))

    async def read_link(self, ws):
        async for data in testbed.json_frames(ws, "agent: server link"):
            if not isinstance(data, dict):
                continue
            if data.get("kind") == "request" and data.get("op") == "log":
                await self.send_link({"kind": "reply", "id": data.get("id"), "ok": True,
                                      "result": self.control_log})
            elif data.get("kind") in ("client_open", "signal", "request"):
                if not await self.to_page(data) and data.get("kind") == "request":
                    await self.send_link({"kind": "reply", "id": data.get("id"), "ok": False,
                                          "error": "browser page not linked"})

    # --- run ------------------------------------------------------------------------------------

    async def start_browser(self, port):
        a = self.args
        query = urllib.parse.urlencode({"key": self.key, "width": a.width, "height": a.height,
                                        "fps": a.fps, "clipboard": a.agent_clipboard,
                                        "answer": a.agent_answer})
        url = f"http://127.0.0.1:{port}/agent?{query}"
        out = None if a.verbose else asyncio.subprocess.DEVNULL
        self.browser = await asyncio.create_subprocess_exec(
            chromium_binary(), *chromium_args(self.profile, url), stdin=asyncio.subprocess.DEVNULL,
            stdout=out, stderr=out, preexec_fn=die_with_parent, start_new_session=True)
        log.info("agent: chromium started (pid %s)", self.browser.pid)

    async def stop_browser(self):
        proc = self.browser
        if proc is None or proc.returncode is not None:
            return
        try:
            os.killpg(proc.pid, signal.SIGTERM)  # its own group: the browser and its helpers
        except ProcessLookupError:
            return
        try:
            await asyncio.wait_for(proc.wait(), 5)
        except asyncio.TimeoutError:
            os.killpg(proc.pid, signal.SIGKILL)
            await proc.wait()

    async def run(self):
        import aiohttp

        if self.args.agent_answer not in ("normal", "never"):
            raise RuntimeError(f"--agent-answer {self.args.agent_answer} is not supported by the browser agent")
        loop = asyncio.get_running_loop()
        stop = asyncio.Event()
        self.page_gone = asyncio.Event()
        for sig in (signal.SIGTERM, signal.SIGINT):
            loop.add_signal_handler(sig, stop.set)
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.bind(("127.0.0.1", 0))
        runner = web.AppRunner(self.app(), access_log=None, handle_signals=False)
        await runner.setup()
        await web.SockSite(runner, sock, shutdown_timeout=1.0).start()
        with tempfile.TemporaryDirectory(prefix="korvalen-browser-agent-") as profile:
            self.profile = profile
            try:
                await self.start_browser(sock.getsockname()[1])
                linked = asyncio.ensure_future(self.page_connected.wait())
                exited = asyncio.ensure_future(self.browser.wait())
                await asyncio.wait({linked, exited}, timeout=PAGE_TIMEOUT,
                                   return_when=asyncio.FIRST_COMPLETED)
                linked.cancel()
                exited.cancel()
                if not self.page_connected.is_set():
                    raise RuntimeError("the browser page did not link")
                url = self.args.server_url.rstrip("/") + testbed.AGENT_LINK_PATH
                headers = {"X-Testbed-Agent": os.environ.get(testbed.AGENT_TOKEN_ENV, "")}
                async with aiohttp.ClientSession() as http:
                    async with http.ws_connect(url, headers=headers, max_msg_size=16 * 1024 * 1024) as ws:
                        self.link_ws = ws
                        await self.send_link({"kind": "hello", "pid": os.getpid(), "code": self.args.code})
                        waits = {asyncio.ensure_future(self.read_link(ws)),
                                 asyncio.ensure_future(stop.wait()),
                                 asyncio.ensure_future(self.page_gone.wait()),
                                 asyncio.ensure_future(self.browser.wait())}
                        await asyncio.wait(waits, return_when=asyncio.FIRST_COMPLETED)
                        for w in waits:
                            w.cancel()
            finally:
                if self.page_ws is not None:
                    await self.page_ws.close()
                await self.stop_browser()
                await runner.cleanup()


def run(args):
    try:
        asyncio.run(BrowserAgent(args).run())
    except (ConnectionError, OSError, RuntimeError) as e:
        log.error("browser agent failed: %s", e)
        sys.exit(1)
