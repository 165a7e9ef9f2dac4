#!/usr/bin/env python3
"""A session server whose signalling handshake never completes.

POST /api/sessions answers a session at once; the WebSocket upgrade on its signal path then gets
nothing (--mode silent) or a 101 reply that trickles one byte a second and never ends
(--mode trickle). Listens on 127.0.0.1 only and writes {"server": ...} to --ready-file.
"""
import argparse
import asyncio
import json

SESSION = {"session_id": "s-stalled", "signal_url": "/api/signal/s-stalled", "ice_servers": []}


async def handle(reader, writer, mode):
    try:
        head = await reader.readuntil(b"\r\n\r\n")
        request = head.split(b"\r\n", 1)[0]
        if request.startswith(b"POST /api/sessions"):
            length = 0
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":", 1)[1])
            await reader.readexactly(length)
            body = json.dumps(SESSION).encode()
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                         b"Connection: close\r\n\r\n%s" % (len(body), body))
            await writer.drain()
            writer.close()
            return
        if mode == "trickle":
            reply = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"X-Padding: " + b"x" * 100000)
            for byte in reply:
                writer.write(bytes([byte]))
                await writer.drain()
                await asyncio.sleep(1)
        await reader.read()  # silent: hold the connection until the client gives up
    except (ConnectionError, asyncio.IncompleteReadError):
        pass
    finally:
        writer.close()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", choices=["silent", "trickle"], default="silent")
    parser.add_argument("--ready-file", required=True)
    args = parser.parse_args()
    server = await asyncio.start_server(lambda r, w: handle(r, w, args.mode), "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    with open(args.ready_file, "w") as ready:
        json.dump({"server": "http://127.0.0.1:%d" % port}, ready)
    async with server:
        await server.serve_forever()


asyncio.run(main())
