"""A WebSocket server for tests, on Debian's python3-websockets, listening on 127.0.0.1 (or ::1).

Each connection runs the steps of the script file, read afresh when the connection's opening
request arrives, so a test can change what the next connection does. Everything the server
sees is appended to the log file as one JSON object per line. The chosen port is written to
the port file once the server listens.

Steps (a JSON array of arrays):
  ["answer", STATUS]     answer the opening request with STATUS instead of switching (first)
  ["stall-handshake"]    never answer the opening request (first)
  ["send", HEX]          a binary message          ["text", TEXT]   a text message
  ["big", N]             a binary message of N zero bytes in one frame
  ["fragments", K, N]    one binary message of K fragments of N zero bytes each
  ["ping"] / ["pong"]    a ping (unanswered pongs are fine) / an unsolicited pong
  ["raw", HEX]           bytes written to the connection as they are
  ["recv"]               read one message and log it
  ["echo"]               log and send back every message until the connection ends
  ["close", CODE, TEXT]  a closing handshake      ["drop"]  close TCP without a close frame
  ["stall"]              stop reading the connection and do nothing for an hour
  ["wait-closed"]        wait until the connection is closed
After the last step the server waits for the client to go.

With --mode stall the server accepts TCP connections and never reads or answers.
"""

import argparse
import asyncio
import http
import json
import os
import ssl
import sys

import websockets
import websockets.server


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--script", required=True)
    parser.add_argument("--mode", default="ws", choices=["ws", "stall"])
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--legacy-tls", action="store_true",
                        help="allow weak keys, and TLS 1.0 and 1.1 only")
    parser.add_argument("--weak-keys", action="store_true")
    parser.add_argument("--errors", help="where standard error goes")
    parser.add_argument("--host", default="127.0.0.1")
    args = parser.parse_args()
    if args.errors:
        sys.stderr = open(args.errors, "a", buffering=1)

    log_file = open(args.log, "a", buffering=1)

    def log(**event):
        log_file.write(json.dumps(event, separators=(",", ":")) + "\n")
        log_file.flush()

    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        if args.weak_keys or args.legacy_tls:
            context.set_ciphers("DEFAULT:@SECLEVEL=0")
        if args.legacy_tls:
            context.minimum_version = ssl.TLSVersion.TLSv1
            context.maximum_version = ssl.TLSVersion.TLSv1_1
        context.load_cert_chain(args.cert, args.key)

    class Protocol(websockets.server.WebSocketServerProtocol):
        def __init__(self, *a, **kw):
#Called when the TCP connection is accepted, before any TLS handshake.
            log(event="accept")
            self.steps = []
            super().__init__(*a, **kw)

        async def process_request(self, path, request_headers):
            with open(args.script) as f:
                self.steps = json.load(f)
            log(event="request", path=path, headers=[list(h) for h in request_headers.raw_items()])
            if self.steps and self.steps[0][0] == "answer":
                return http.HTTPStatus(self.steps[0][1]), [("Location", "http://127.0.0.1/elsewhere")], b""
            if self.steps and self.steps[0][0] == "stall-handshake":
                await asyncio.sleep(3600)
            return None

    def log_message(message):
        if isinstance(message, bytes):
            log(event="recv", kind="binary", hex=message.hex())
        else:
            log(event="recv", kind="text", text=message)

    async def handler(ws, path=None):
        try:
            for step in ws.steps:
                op = step[0]
                if op == "send":
                    await ws.send(bytes.fromhex(step[1]))
                elif op == "text":
                    await ws.send(step[1])
                elif op == "big":
                    await ws.send(bytes(step[1]))
                elif op == "fragments":
                    await ws.send(bytes(step[2]) for _ in range(step[1]))
                elif op == "ping":
                    await ws.ping()
                elif op == "pong":
                    await ws.pong()
                elif op == "raw":
                    ws.transport.write(bytes.fromhex(step[1]))
                elif op == "recv":
                    log_message(await ws.recv())
                elif op == "echo":
                    async for message in ws:
                        log_message(message)
                        await ws.send(message)
                elif op == "close":
                    await ws.close(step[1], step[2])
                elif op == "drop":
                    ws.transport.close()
                    return
                elif op == "stall":
                    ws.transport.pause_reading()
                    await asyncio.sleep(3600)
                elif op == "wait-closed":
                    await ws.wait_closed()
            await ws.wait_closed()
        except websockets.ConnectionClosed:
            pass
        finally:
            log(event="closed", code=ws.close_code)

    async def stall(reader, writer):
        log(event="accept")
        await asyncio.sleep(3600)

    async def serve():
        if args.mode == "stall":
            server = await asyncio.start_server(stall, args.host, 0)
        else:
            server = await websockets.serve(
                handler, args.host, 0, ssl=context, create_protocol=Protocol,
                max_size=None, max_queue=None, ping_interval=None, compression=None,
                close_timeout=1)
        port = server.sockets[0].getsockname()[1]
        with open(args.port_file + ".tmp", "w") as f:
            f.write(str(port))
        os.replace(args.port_file + ".tmp", args.port_file)
        await asyncio.Future()

    asyncio.run(serve())


if __name__ == "__main__":
    main()
