#!/usr/bin/python3
"""A client of the program's WebSocket and REST API built on python3-websockets and the
standard library: none of its code comes from the program.

    ws_client.py COMMAND HOST PORT [ARGS...]

Every check prints "OK <what>" or "FAIL <what>: <why>"; the exit status is 1 when any check
failed.
"""

import asyncio
import base64
import http.client
import json
import os
import socket
import sys
import time

import websockets

FAILED = False


def ok(what):
    print("OK " + what, flush=True)


def fail(what, why):
    global FAILED
    FAILED = True
    print("FAIL %s: %s" % (what, why), flush=True)


def check(cond, what, why=""):
    if cond:
        ok(what)
    else:
        fail(what, why)
    return cond


def request(method, params=None, rid="1"):
    r = {"jsonrpc": "2.0", "method": method, "id": rid}
    if params is not None:
        r["params"] = params
    return json.dumps(r)


class Api:
    def __init__(self, host, port):
        self.host, self.port = host, port
        self.uri = "ws://%s:%d/socketrpc" % (host, port)

    def connect(self, **kw):
        return websockets.connect(self.uri, max_size=None, ping_interval=None, **kw)

    def rpc(self, method, params=None):
        conn = http.client.HTTPConnection(self.host, self.port, timeout=30)
        conn.request("POST", "/rpc", body=request(method, params))
        ans = json.loads(conn.getresponse().read())
        conn.close()
        if ans.get("error") is not None:
            raise RuntimeError("%s: %s" % (method, ans["error"]))
        return ans["result"]

    def height(self):
        return self.rpc("kelvodb.getLatestBlockHeight")["height"]

    def raw_upgrade(self, rcvbuf=0):
        """A socket that has sent the upgrade request; (socket, status, body)."""
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.settimeout(30)
        s.connect((self.host, self.port))
        key = base64.b64encode(os.urandom(16)).decode()
        s.sendall(("GET /socketrpc HTTP/1.1\r\nHost: %s\r\nConnection: Upgrade\r\n"
                   "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                   "Sec-WebSocket-Key: %s\r\n\r\n" % (self.host, key)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(1)
            if not chunk:
                break
            head += chunk
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1]) if lines and len(lines[0].split()) > 1 else 0
        length = 0
        for l in lines[1:]:
            if l.lower().startswith("content-length:"):
                length = int(l.split(":", 1)[1])
        body = b""
        while len(body) < length:
            chunk = s.recv(length - len(body))
            if not chunk:
                break
            body += chunk
        return s, status, body.decode("utf-8", "replace")


def frame(opcode, payload):
    """A masked client frame."""
    mask = os.urandom(4)
    n = len(payload)
    head = bytes([0x80 | opcode])
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + n.to_bytes(2, "big")
    else:
        head += bytes([0x80 | 127]) + n.to_bytes(8, "big")
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


async def ask(ws, text):
    await ws.send(text)
    return json.loads(await asyncio.wait_for(ws.recv(), 30))


METHODS = [
    ("kelvodb.getAccounts", {"filters": []}),
    ("kelvodb.getAccount", "ADDR"),
    ("kelvodb.getStorage", "ADDR"),
    ("kelvodb.getStorageAt", "ADDR+KEY"),
    ("kelvodb.genPrivAccount", None),
    ("kelvodb.genPrivAccountFromKey", "PRIV"),
    ("kelvodb.getBlockchainInfo", None),
    ("kelvodb.getGenesisHash", None),
    ("kelvodb.getLatestBlockHeight", None),
    ("kelvodb.getLatestBlock", None),
    ("kelvodb.getBlocks", {"filters": [{"field": "height", "op": ">=", "value": "1"}]}),
    ("kelvodb.getBlock", {"height": 1}),
    ("kelvodb.getConsensusState", None),
    ("kelvodb.getValidators", None),
    ("kelvodb.getNetworkInfo", None),
    ("kelvodb.getClientVersion", None),
    ("kelvodb.getMoniker", None),
    ("kelvodb.getChainId", None),
    ("kelvodb.isListening", None),
    ("kelvodb.getListeners", None),
    ("kelvodb.getPeers", None),
    ("kelvodb.getPeer", {"address": "10.0.0.1"}),
    ("kelvodb.call", {"address": "00" * 20, "data": ""}),
    ("kelvodb.callCode", {"code": "602A60005260206000F3", "data": ""}),
    ("kelvodb.broadcastTx", {"address": "00" * 20, "gas_limit": 1, "fee": 0, "data": ""}),
    ("kelvodb.getUnconfirmedTxs", None),
    ("kelvodb.signTx", {"tx": None, "priv_accounts": []}),
    ("kelvodb.transact", "TRANSACT"),
    ("kelvodb.eventSubscribe", {"event_id": "NewBlock"}),
    ("kelvodb.eventUnsubscribe", {"sub_id": "never-issued"}),
]
# Answers that are errors by design of the arguments above.
EXPECTED_ERRORS = {"kelvodb.call": -32603, "kelvodb.broadcastTx": -32602, "kelvodb.signTx": -32603}


def params_for(p, addr, priv):
    if p == "ADDR":
        return {"address": addr}
    if p == "ADDR+KEY":
        return {"address": addr, "key": "01"}
    if p == "PRIV":
        return {"priv_key": priv}
    if p == "TRANSACT":
        return {"priv_key": priv, "data": "", "address": addr, "fee": 1, "gas_limit": 100}
    return p


async def cmd_methods(api, addr, priv):
    check(len(METHODS) == 30, "thirty methods listed")
    async with api.connect() as ws:
        for i, (m, p) in enumerate(METHODS):
            for rid in ("s%d" % i, 1000 + i):
                ans = await ask(ws, request(m, params_for(p, addr, priv), rid))
                err = ans.get("error")
                want = EXPECTED_ERRORS.get(m)
                if want is None:
                    check(err is None and ans["id"] == rid, "%s id %r" % (m, rid), ans)
                else:
                    check(err is not None and err["code"] == want and ans["id"] == rid,
                          "%s id %r answers %d" % (m, rid, want), ans)
        valid = request("kelvodb.getChainId")
        table = [
            ("not json", -32700, "Failed to parse request: ", " . Raw: not json", ""),
            (valid + " more", -32700, "Failed to parse request: ", " . Raw: " + valid + " more",
             ""),
            (request("kelvodb.getChainId", None, True), -32700, "Failed to parse request: ",
             "", ""),
            ('{"jsonrpc":"1.0","id":"v","method":"kelvodb.getChainId"}', -32600,
             "Wrong protocol version: 1.0", "", "v"),
            ('{"id":3,"method":"kelvodb.getChainId"}', -32600, "Wrong protocol version: ", "", 3),
            (request("kelvodb.eventPoll", {"sub_id": "x"}), -32601,
             "Method not found: kelvodb.eventPoll", "", "1"),
            (request("kelvodb.getChainID"), -32601, "Method not found: kelvodb.getChainID", "",
             "1"),
            (request("kelvodb.getAccount"), -32602, "", "", "1"),
            (request("kelvodb.getBlock", {"height": 0}), -32603, "height must be greater than 0",
             "", "1"),
        ]
        for text, code, prefix, suffix, rid in table:
            ans = await ask(ws, text)
            err = ans.get("error") or {}
            msg = err.get("message", "")
            exact = suffix == "" and prefix != "" and code != -32700
            good = (err.get("code") == code and ans.get("result") is None and ans["id"] == rid
                    and (msg == prefix if exact else msg.startswith(prefix))
                    and msg.endswith(suffix))
            check(good, "error %d for %r" % (code, text[:40]), ans)
        ans = await ask(ws, valid)
        check(ans.get("result", {}).get("chain_id") is not None, "the session goes on", ans)


async def cmd_limits(api):
    async with api.connect() as ws:
        ans = await ask(ws, "x" * 2048)
        check(ans["error"]["code"] == -32700, "a 2048-byte message is answered", ans)
        await ws.send("x" * 2049)
        try:
            await asyncio.wait_for(ws.recv(), 15)
            fail("a 2049-byte message ends the session", "an answer came")
        except websockets.exceptions.ConnectionClosed:
            ok("a 2049-byte message ends the session")
    async with api.connect() as ws:
        await ws.send(b"binary")
        try:
            await asyncio.wait_for(ws.recv(), 15)
            fail("a binary message ends the session", "an answer came")
        except websockets.exceptions.ConnectionClosed:
            ok("a binary message ends the session")


async def cmd_capacity(api, n):
    held = []
    for _ in range(n):
        held.append(await api.connect())
    # An answer shows the session exists: the handshake is answered before it is made.
    for ws in held:
        await ask(ws, request("kelvodb.getChainId"))
    s, status, body = api.raw_upgrade()
    s.close()
    check(status == 503 and
          body == "Failed to establish websocket connection: Already at capacity",
          "session %d is refused with 503" % (n + 1), (status, body))
    await held[0].close()
    admitted = None
    for _ in range(100):
        try:
            admitted = await api.connect()
            break
        except websockets.exceptions.InvalidStatusCode:
            await asyncio.sleep(0.05)
    check(admitted is not None, "a freed place admits a new session")
    if admitted is not None:
        ans = await ask(admitted, request("kelvodb.getChainId"))
        check(ans.get("error") is None, "the new session is served", ans)
        await admitted.close()
    for ws in held[1:]:
        await ws.close()


def cmd_silent(api, limit):
    """A client that never answers pings is dropped within limit seconds."""
    s, status, _ = api.raw_upgrade()
    check(status == 101, "upgraded")
    start = time.monotonic()
    s.settimeout(limit + 5)
    ended = None
    try:
        while s.recv(4096):  # pings arrive and are not answered
            pass
        ended = time.monotonic() - start
    except ConnectionResetError:
        ended = time.monotonic() - start
    except socket.timeout:
        pass
    s.close()
    check(ended is not None and ended <= limit, "a silent client is dropped in time",
          "after %s s" % ended)


async def recv_until(ws, pred, timeout):
    """Messages until one satisfies pred (returned with the earlier ones)."""
    seen = []
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return seen, None
        try:
            m = json.loads(await asyncio.wait_for(ws.recv(), left))
        except asyncio.TimeoutError:
            return seen, None
        if pred(m):
            return seen, m
        seen.append(m)


async def cmd_pushes(api):
    async with api.connect() as ws:
        subs = []
        for i in range(2):
            await ws.send(request("kelvodb.eventSubscribe", {"event_id": "NewBlock"}, "sub%d" % i))
            early, ans = await recv_until(ws, lambda m: m.get("id") == "sub%d" % i, 30)
            check(ans is not None and ans.get("error") is None, "subscription %d answered" % i,
                  ans)
            sid = ans["result"]["sub_id"]
            check(all(m.get("id") != sid for m in early), "no push before its answer")
            subs.append(sid)
        # Two blocks: each pushed once under each id.
        counts = {}
        heights = {}
        while len(heights) < 3:
            m = json.loads(await asyncio.wait_for(ws.recv(), 60))
            if m.get("id") in subs:
                h = m["result"]["header"]["height"]
                heights.setdefault(h, []).append(m["id"])
        done = sorted(heights)[:-1]  # the last height may still be arriving
        for h in done:
            check(sorted(heights[h]) == sorted(subs), "block %d pushed once per subscription" % h,
                  heights[h])
        ans = await ask(ws, request("kelvodb.eventUnsubscribe", {"sub_id": subs[0]}, "un"))
        while ans.get("id") != "un":
            ans = json.loads(await asyncio.wait_for(ws.recv(), 30))
        check(ans.get("result") == {"result": True}, "unsubscribed", ans)
        start = api.height()
        after = []
        while api.height() < start + 2:
            try:
                after.append(json.loads(await asyncio.wait_for(ws.recv(), 1)))
            except asyncio.TimeoutError:
                pass
        check(all(m.get("id") != subs[0] for m in after), "no push after unsubscribing",
              [m.get("id") for m in after])
        check(any(m.get("id") == subs[1] for m in after), "the other subscription still pushes")


async def cmd_keys(api, priv, addr):
    pa = {"address": addr, "pub_key": None, "priv_key": [1, priv]}
    async with api.connect() as ws:
        for text in (
                request("kelvodb.transact", {"priv_key": priv, "data": "", "address": addr,
                                             "fee": 1, "gas_limit": 100}),
                request("kelvodb.signTx", {"tx": {"input": {"address": addr, "amount": 5,
                                                            "sequence": 1},
                                                  "address": addr, "gas_limit": 1, "fee": 1,
                                                  "data": ""},
                                           "priv_accounts": [pa]}),
                request("kelvodb.genPrivAccountFromKey", {"priv_key": priv}),
                '{"method":"kelvodb.transact","params":{"priv_key":"%s"' % priv):
            ans = await ask(ws, text)
            check(ans.get("jsonrpc") == "2.0", "answered " + text[:40], ans)
        ans = await ask(ws, request("kelvodb.genPrivAccount"))
        print("GENERATED " + ans["result"]["priv_key"][1], flush=True)


async def cmd_slow(api, priv, per_block, blocks):
    """One client stops reading; the other gets every event while a contract receives 200
    transactions a block."""
    # A contract whose code is STOP, so that every call to it runs and fires its events.
    receipt = api.rpc("kelvodb.transact", {"priv_key": priv, "data": "60006000536001" "6000F3",
                                           "address": "", "fee": 1, "gas_limit": 1000})
    contract = receipt["contract_addr"]
    deadline = time.monotonic() + 60
    while not api.rpc("kelvodb.getAccount", {"address": contract})["code"]:
        if time.monotonic() > deadline:
            fail("the contract is made", contract)
            return
        await asyncio.sleep(0.05)
    addr = contract
    event = "Acc/%s/Output" % contract.upper()
    # The slow one: subscribes, then never reads again.
    s, status, _ = api.raw_upgrade(rcvbuf=4096)
    check(status == 101, "slow client upgraded")
    for i, ev in enumerate(("NewBlock", event)):
        s.sendall(frame(1, request("kelvodb.eventSubscribe", {"event_id": ev}, "slow%d" % i)
                        .encode()))
    async with api.connect(max_queue=None) as fast:
        ids = {}
        for ev in ("NewBlock", event):
            await fast.send(request("kelvodb.eventSubscribe", {"event_id": ev}, ev))
            _, ans = await recv_until(fast, lambda m: m.get("id") == ev, 30)
            ids[ans["result"]["sub_id"]] = ev
        got = {"NewBlock": 0, event: 0}

        async def reader():
            while True:
                m = json.loads(await fast.recv())
                if m.get("id") in ids:
                    got[ids[m["id"]]] += 1

        task = asyncio.ensure_future(reader())
        # The block interval without load, for comparison.
        h0 = api.height()
        while api.height() == h0:
            await asyncio.sleep(0.02)
        t0, h1 = time.monotonic(), api.height()
        while api.height() < h1 + 2:
            await asyncio.sleep(0.02)
        idle = (time.monotonic() - t0) / (api.height() - h1)
        start_height = api.height()
        started = time.monotonic()
        conn = http.client.HTTPConnection(api.host, api.port, timeout=60)
        sent = 0
        loop = asyncio.get_event_loop()

        def send_batch(n):
            c = 0
            for _ in range(n):
                conn.request("POST", "/rpc", body=request(
                    "kelvodb.transact", {"priv_key": priv, "data": "", "address": addr,
                                         "fee": 1, "gas_limit": 100}))
                ans = json.loads(conn.getresponse().read())
                if ans.get("error") is None:
                    c += 1
            return c

        for b in range(blocks):
            h = api.height()
            sent += await loop.run_in_executor(None, send_batch, per_block)
            while api.height() == h:
                await asyncio.sleep(0.05)
        # Everything sent is committed, and its events arrived.
        deadline = time.monotonic() + 60
        while api.rpc("kelvodb.getUnconfirmedTxs")["txs"] and time.monotonic() < deadline:
            await asyncio.sleep(0.1)
        end_height = api.height()
        loaded = (time.monotonic() - started) / max(1, end_height - start_height)
        check(loaded <= 3 * idle + 0.5, "blocks keep their pace under the load",
              "%.2f s a block, %.2f s without load" % (loaded, idle))
        while time.monotonic() < deadline and (got[event] < sent or
                                               got["NewBlock"] < end_height - start_height):
            await asyncio.sleep(0.1)
        task.cancel()
        check(sent == per_block * blocks, "every transaction accepted", sent)
        check(got[event] == sent, "the reading client got every account event",
              "%d of %d" % (got[event], sent))
        check(got["NewBlock"] >= end_height - start_height,
              "the reading client got every block", "%d for %d heights" % (
                  got["NewBlock"], end_height - start_height))
    # The slow client's session is gone: its socket ends (after what the buffers held).
    s.settimeout(30)
    closed = False
    try:
        while s.recv(65536):
            pass
        closed = True
    except ConnectionResetError:
        closed = True
    except socket.timeout:
        pass
    s.close()
    check(closed, "the slow client's session was closed")
    print("HEIGHTS %d %d" % (start_height, end_height), flush=True)


def main():
    cmd, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    args = sys.argv[4:]
    api = Api(host, port)
    if cmd == "methods":
        asyncio.run(cmd_methods(api, args[0], args[1]))
    elif cmd == "limits":
        asyncio.run(cmd_limits(api))
    elif cmd == "capacity":
        asyncio.run(cmd_capacity(api, int(args[0])))
    elif cmd == "silent":
        cmd_silent(api, float(args[0]))
    elif cmd == "pushes":
        asyncio.run(cmd_pushes(api))
    elif cmd == "keys":
        asyncio.run(cmd_keys(api, args[0], args[1]))
    elif cmd == "slow":
        asyncio.run(cmd_slow(api, args[0], int(args[1]), int(args[2])))
    else:
        fail("command", "unknown: " + cmd)
    sys.exit(1 if FAILED else 0)


if __name__ == "__main__":
    main()
