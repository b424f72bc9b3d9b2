"""An independent WebSocket peer for interop tests, on Debian's python3-websockets
(run with /usr/bin/python3).

  ws_peer.py server CERT KEY   listens on 127.0.0.1, prints "ready <port>"
  ws_peer.py client PORT CA    connects to wss://localhost:PORT/ws trusting CA

On the connection it echoes every data message with its type. Text messages
starting with "cmd:" are commands instead:
  "cmd:ping <data>"   sends a ping carrying <data>; once the pong with that
                      same data has come, sends the text message "ponged <data>"
  "cmd:close <code>"  closes with <code> and "bye"
When the connection ends it prints "closed <code>": the code of the close frame
it received, 1006 when there was none.
"""
import asyncio
import ssl
import sys

import websockets


async def serve(ws):
    try:
        async for message in ws:
            if isinstance(message, str) and message.startswith("cmd:"):
                cmd, _, arg = message[4:].partition(" ")
                if cmd == "ping":
                    pong = await ws.ping(arg)
                    await pong
                    await ws.send("ponged " + arg)
                elif cmd == "close":
                    await ws.close(int(arg), "bye")
            else:
                await ws.send(message)
    except websockets.ConnectionClosed:
        pass
    await ws.wait_closed()
    print("closed", ws.close_code, flush=True)


async def main(mode, args):
    options = {"compression": None, "max_size": None}
    if mode == "server":
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args[0], args[1])
        async with websockets.serve(serve, "127.0.0.1", 0, ssl=tls, **options) as server:
            port = server.sockets[0].getsockname()[1]
            print("ready", port, flush=True)
            await asyncio.Future()
    elif mode == "client":
        tls = ssl.create_default_context(cafile=args[1])
        async with websockets.connect(f"wss://localhost:{args[0]}/ws", ssl=tls, **options) as ws:
            print("open", flush=True)
            await serve(ws)
    else:
        print("usage: ws_peer.py server CERT KEY | client PORT CA", file=sys.stderr)
        sys.exit(2)


asyncio.run(main(sys.argv[1], sys.argv[2:]))
