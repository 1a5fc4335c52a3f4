#!/usr/bin/env python3
"""A WebSocket client driven over standard input, for the event WebSocket's tests.

Usage: ws_client.py <url> [<origin>]. Prints "LOCAL <host>:<port>" once connected, then takes one command
per line and answers each with one line:
  SEND <text>     sends one text message                  -> SENT | CLOSED
  RECV <seconds>  takes the next message                  -> MSG <text> | TIMEOUT | CLOSED
  CLOSE           closes the connection and exits         -> BYE
The socket is read only as far as RECV takes messages (one message waits at most), so a client
that stops asking stops reading and the server's sends back up.
"""
import asyncio
import sys

import websockets


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


async def main(url, origin):
    loop = asyncio.get_running_loop()
    async with websockets.connect(url, origin=origin, max_queue=1, read_limit=4096,
                                  ping_interval=None, max_size=None, compression=None) as ws:
        host, port = ws.local_address[:2]
        say(f"LOCAL {host}:{port}")
        while True:
            line = await loop.run_in_executor(None, sys.stdin.readline)
            if not line:
                return
            cmd, _, arg = line.rstrip("\n").partition(" ")
            if cmd == "SEND":
                try:
                    await ws.send(arg)
                    say("SENT")
                except websockets.ConnectionClosed:
                    say("CLOSED")
            elif cmd == "RECV":
                try:
                    msg = await asyncio.wait_for(ws.recv(), float(arg))
                    say("MSG " + (msg if isinstance(msg, str) else msg.decode("utf-8", "replace")))
                except asyncio.TimeoutError:
                    say("TIMEOUT")
                except websockets.ConnectionClosed:
                    say("CLOSED")
            elif cmd == "CLOSE":
                await ws.close()
                say("BYE")
                return


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else None))
