#!/usr/bin/env python3
"""A signalling server that misbehaves on purpose, for bench/signal_flood_bench.

Listens on 127.0.0.1 (port printed as the first line of standard output), accepts any
WebSocket upgrade, then:
  ping-flood  writes ping frames as fast as the client takes them and never reads again, so
              the client's pongs pile up (first in the kernel, then in the client)
  fragments   opens a text message and sends continuation frames of it for ever
  quiet       says nothing (the baseline)
Each second it prints to standard error how many bytes it has written.
"""
import asyncio
import base64
import hashlib
import socket
import struct
import sys
import time

MODE = sys.argv[1] if len(sys.argv) > 1 else "quiet"
GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def frame(opcode, payload, fin=True):
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([n])
    elif n <= 0xFFFF:
        head += bytes([126]) + struct.pack(">H", n)
    else:
        head += bytes([127]) + struct.pack(">Q", n)
    return head + payload


async def serve(reader, writer):
    request = b""
    while b"\r\n\r\n" not in request:
        chunk = await reader.read(4096)
        if not chunk:
            return
        request += chunk
    key = b""
    for line in request.split(b"\r\n"):
        if line.lower().startswith(b"sec-websocket-key:"):
            key = line.split(b":", 1)[1].strip()
    accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
    writer.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
    sock = writer.get_extra_info("socket")
    if MODE == "ping-flood":
        # Stop reading: the receive window closes and the client can no longer send its pongs.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        writer.transport.pause_reading()
        chunk = frame(0x9, b"p" * 125) * 512
    elif MODE == "fragments":
        writer.write(frame(0x1, b'{"type":"x","t":"', fin=False))
        chunk = frame(0x0, b"a" * 65536, fin=False)
    else:
        chunk = b""
    sent, last = 0, time.monotonic()
    try:
        while True:
            if chunk:
                writer.write(chunk)
                sent += len(chunk)
                await writer.drain()
            else:
                await asyncio.sleep(0.5)
            if chunk and time.monotonic() - last >= 1:
                last = time.monotonic()
                print(f"server: {sent / 1048576:.1f} MiB written", file=sys.stderr, flush=True)
    except (ConnectionError, OSError):
        print(f"server: client gone after {sent / 1048576:.1f} MiB", file=sys.stderr, flush=True)


async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


asyncio.run(main())
