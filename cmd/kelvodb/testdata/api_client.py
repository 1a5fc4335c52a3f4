#!/usr/bin/env python3
"""A JSON-RPC client of the program's API written with the standard library only.

    api_client.py URL COMMAND [ARGS...]

Every check prints "OK <what>" or "FAIL <what>: <why>"; the exit status is 1 when any
check failed. URL is the JSON-RPC endpoint (http://127.0.0.1:PORT/rpc or https://...).
"""

import concurrent.futures
import http.client
import json
import os
import random
import select
import socket
import ssl
import sys
import time
import urllib.parse
import urllib.request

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


class Client:
    """One keep-alive connection."""

    def __init__(self, url, cafile=None):
        self.url = urllib.parse.urlparse(url)
        self.path = self.url.path
        self.cafile = cafile
        self.connect()

    def connect(self):
        u = self.url
        if u.scheme == "https":
            ctx = ssl.create_default_context(cafile=self.cafile)
            ctx.check_hostname = False
            self.conn = http.client.HTTPSConnection(u.hostname, u.port, context=ctx, timeout=60)
        else:
            self.conn = http.client.HTTPConnection(u.hostname, u.port, timeout=60)

    def post(self, body):
        """(status, raw body text). A keep-alive connection the server closed while idle is
        opened again once."""
        if isinstance(body, str):
            body = body.encode()
        for attempt in (0, 1):
            try:
                self.conn.request("POST", self.path, body=body,
                                  headers={"Content-Type": "application/json"})
                r = self.conn.getresponse()
                return r.status, r.read().decode("utf-8", "replace")
            except (BrokenPipeError, ConnectionResetError, http.client.RemoteDisconnected):
                self.conn.close()
                self.connect()
                if attempt == 1:
                    raise

    def call(self, method, params=None, rid="1"):
        req = {"jsonrpc": "2.0", "method": method, "id": rid}
        if params is not None:
            req["params"] = params
        status, text = self.post(json.dumps(req))
        return status, json.loads(text)


def result_of(client, method, params=None):
    status, ans = client.call(method, params)
    if status != 200 or ans.get("error") is not None:
        raise RuntimeError("%s: %s %s" % (method, status, ans))
    return ans["result"]


def cmd_methods(url, key, addr):
    """Every method, once with a string id and once with a number id."""
    c = Client(url)
    check(wait_height(c, 1, 120), "a first block", "none committed")
    sub = result_of(c, "kelvodb.eventSubscribe", {"event_id": "NewBlock"})["sub_id"]
    calls = [
        ("kelvodb.getAccounts", {"filters": []}),
        ("kelvodb.getAccount", {"address": addr}),
        ("kelvodb.getStorage", {"address": addr}),
        ("kelvodb.getStorageAt", {"address": addr, "key": "01"}),
        ("kelvodb.genPrivAccount", None),
        ("kelvodb.genPrivAccountFromKey", {"priv_key": key}),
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
        ("kelvodb.call", {"address": addr, "data": ""}),
        ("kelvodb.callCode", {"code": "602A60005260206000F3", "data": ""}),
        ("kelvodb.broadcastTx", {"input": {"address": addr, "amount": 1, "sequence": 999999,
                                            "signature": [1, "00" * 64], "pub_key": None},
                                  "address": addr, "gas_limit": 1, "fee": 0, "data": ""}),
        ("kelvodb.getUnconfirmedTxs", None),
        ("kelvodb.signTx", {"tx": {"input": {"address": addr, "amount": 5, "sequence": 1,
                                             "signature": None, "pub_key": None},
                                   "address": addr, "gas_limit": 1, "fee": 1, "data": ""},
                            "priv_accounts": [{"address": addr, "pub_key": None,
                                               "priv_key": [1, key]}]}),
        ("kelvodb.transact", {"priv_key": key, "data": "", "address": "", "fee": 1,
                              "gas_limit": 100}),
        ("kelvodb.eventPoll", {"sub_id": sub}),
        ("kelvodb.eventUnsubscribe", {"sub_id": sub}),
        ("kelvodb.eventSubscribe", {"event_id": "NewBlock"}),
    ]
    # Errors the node is expected to give for these arguments.
    expected_errors = {"kelvodb.broadcastTx": -32603}
    for rid in ["s-1", 7, 12.5]:
        for method, params in calls:
            status, ans = c.call(method, params, rid)
            what = "%s id=%r" % (method, rid)
            if status != 200:
                fail(what, "status %d" % status)
                continue
            if ans.get("jsonrpc") != "2.0" or ans.get("id") != rid or \
                    type(ans.get("id")) is not type(rid):
                fail(what, "bad envelope %r" % ans)
                continue
            res = ans.get("result")
            if isinstance(res, dict) and isinstance(res.get("priv_key"), list):
                print("KEY " + res["priv_key"][1], flush=True)
            want = expected_errors.get(method)
            err = ans.get("error")
            if want is None and err is not None:
                fail(what, "error %r" % err)
            elif want is not None and (err is None or err.get("code") != want):
                fail(what, "want error %d, got %r" % (want, ans))
            else:
                ok(what)
    print("METHODS %d" % len(calls), flush=True)


def wait_height(c, h, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if result_of(c, "kelvodb.getLatestBlockHeight")["height"] >= h:
            return True
        time.sleep(0.2)
    return False


def wait_pool_empty(c, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if not result_of(c, "kelvodb.getUnconfirmedTxs")["txs"]:
            return True
        time.sleep(0.2)
    return False


def cmd_transact(url, key, addr):
    """A contract creation through the transactor, committed; simulated calls change nothing."""
    c = Client(url)
    before = result_of(c, "kelvodb.getAccount", {"address": addr})
    # Creation code that returns, as the new contract's code, a program storing 1 under key 0
    # and returning 0x2A: 600160005560 2A 60005260206000F3 (15 bytes).
    runtime = "6001600055602A60005260206000F3"
    n = len(runtime) // 2
    init = "60%02X600C60003960%02X6000F3" % (n, n)  # CODECOPY the runtime, RETURN it
    code = init + runtime
    receipt = result_of(c, "kelvodb.transact", {"priv_key": key, "data": code, "address": "",
                                                "fee": 10, "gas_limit": 100000})
    check(receipt["creates_contract"] == 1 and len(receipt["contract_addr"]) == 40,
          "transact creates a contract", repr(receipt))
    contract = receipt["contract_addr"]
    check(wait_pool_empty(c, 60), "transaction committed", "still pooled")
    after = result_of(c, "kelvodb.getAccount", {"address": addr})
    check(after["sequence"] >= before["sequence"] + 1, "sender sequence advanced",
          "%r -> %r" % (before, after))
    acc = result_of(c, "kelvodb.getAccount", {"address": contract})
    check(acc["code"] == runtime, "contract code stored", repr(acc))

    r = result_of(c, "kelvodb.call", {"address": contract, "data": ""})
    check(r["return"] == "00" * 31 + "2a", "call returns the contract's output", repr(r))
    st = result_of(c, "kelvodb.getStorage", {"address": contract})
    check(st["storage_items"] == [], "a simulated call that stores changes nothing", repr(st))
    r = result_of(c, "kelvodb.callCode", {"code": runtime, "data": ""})
    check(r["return"] == "00" * 31 + "2a", "callCode runs code", repr(r))
    st = result_of(c, "kelvodb.getStorage", {"address": "00" * 20})
    check(st["storage_items"] == [], "callCode leaves the zero account unstored", repr(st))

    # A real call of the contract stores.
    receipt = result_of(c, "kelvodb.transact", {"priv_key": key, "data": "", "address": contract,
                                                "fee": 10, "gas_limit": 100000})
    check(receipt["creates_contract"] == 0, "transact calls", repr(receipt))
    check(wait_pool_empty(c, 60), "call committed", "still pooled")
    deadline = time.time() + 30
    items = []
    while time.time() < deadline:
        items = result_of(c, "kelvodb.getStorage", {"address": contract})["storage_items"]
        if items:
            break
        time.sleep(0.2)
    check(len(items) == 1 and items[0]["value"] == "00" * 31 + "01", "the call stored",
          repr(items))


def cmd_events(url, idle_seconds):
    """Polled subscriptions: blocks arrive in order; an unpolled one expires."""
    c = Client(url)
    sub = result_of(c, "kelvodb.eventSubscribe", {"event_id": "NewBlock"})["sub_id"]
    idle = result_of(c, "kelvodb.eventSubscribe", {"event_id": "NewBlock"})["sub_id"]
    h0 = result_of(c, "kelvodb.getLatestBlockHeight")["height"]
    # Polled often (the idle limit runs on the program's clock, which may be sped up).
    events = []
    deadline = time.time() + 120
    while time.time() < deadline:
        events += result_of(c, "kelvodb.eventPoll", {"sub_id": sub})["events"]
        if len(events) >= 2:
            break
        time.sleep(0.1)
    heights = [e["header"]["height"] for e in events]
    check(len(heights) >= 2 and heights == sorted(heights) and heights[0] > h0,
          "NewBlock events in commit order", repr(heights))
    again = result_of(c, "kelvodb.eventPoll", {"sub_id": sub})["events"]
    check(len(again) <= 1, "a second poll holds only what came since", repr(again))
    # Keep `sub` polled while `idle` is left alone for longer than the idle limit plus a sweep.
    deadline = time.time() + idle_seconds
    while time.time() < deadline:
        result_of(c, "kelvodb.eventPoll", {"sub_id": sub})
        time.sleep(idle_seconds / 10)
    status, ans = c.call("kelvodb.eventPoll", {"sub_id": idle})
    check(ans.get("error") is not None and ans["error"]["message"] ==
          "Subscription not active. ID: " + idle, "an unpolled subscription expires", repr(ans))
    status, ans = c.call("kelvodb.eventPoll", {"sub_id": sub})
    check(ans.get("error") is None, "a polled subscription stays", repr(ans))


def raw_request(host, port, data, read=True, timeout=60):
    s = socket.create_connection((host, port), timeout=timeout)
    s.sendall(data)
    out = b""
    if read:
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                out += chunk
        except socket.timeout:
            pass
    s.close()
    return out


def cmd_load(url, clients_loop, lookups):
    """Bad and heavy input while the chain commits."""
    u = urllib.parse.urlparse(url)
    c = Client(url)
    h0 = result_of(c, "kelvodb.getLatestBlockHeight")["height"]

    for body in ["{", "[]", "not json", '{"jsonrpc":"2.0","method":7,"id":"1"}', "\x00\xff"]:
        status, text = c.post(body)
        ans = json.loads(text)
        check(status == 200 and ans["error"]["code"] == -32700 and ans["id"] == "",
              "malformed %r" % body, "%d %s" % (status, text))
    for rid in ["true", "false"]:
        status, text = c.post('{"jsonrpc":"2.0","method":"kelvodb.getChainId","id":%s}' % rid)
        ans = json.loads(text)
        check(status == 200 and ans["error"]["code"] == -32700, "boolean id " + rid, text)

    big = b'{"jsonrpc":"2.0","method":"kelvodb.getChainId","id":"1","params":"' + \
        b"x" * (2 << 20) + b'"}'
    head = ("POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" %
            (u.path, len(big))).encode()
    try:
        out = raw_request(u.hostname, u.port, head + big)
    except (BrokenPipeError, ConnectionResetError) as e:
        out = b"reset"
    check(out.startswith(b"HTTP/1.1 413") or out == b"reset", "2 MiB body refused",
          repr(out[:80]))

    # A body that trickles in, one byte a second: the server gives up on it long before the
    # last byte (within 30 s of the program's clock).
    s = socket.create_connection((u.hostname, u.port), timeout=120)
    body = b'{"jsonrpc":"2.0","method":"kelvodb.getChainId","id":"1"}' + b" " * 60
    s.sendall(("POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" %
               (u.path, len(body))).encode())
    start = time.time()
    closed = False
    for b in body:
        readable, _, _ = select.select([s], [], [], 1.0)
        if readable:
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if not data or data.startswith(b"HTTP/1.1 408"):
                closed = True
                break
        try:
            s.sendall(bytes([b]))
        except OSError:
            closed = True
            break
    elapsed = time.time() - start
    s.close()
    check(closed and elapsed < len(body) - 10, "trickled body cut off",
          "closed=%s after %.1f s" % (closed, elapsed))

    subs_ok = 0
    subs_refused = 0
    for i in range(2000):
        status, ans = c.call("kelvodb.eventSubscribe", {"event_id": "NewBlock"})
        if ans.get("error") is None:
            subs_ok += 1
        elif ans["error"]["code"] == -32603 and "Too many" in ans["error"]["message"]:
            subs_refused += 1
    check(subs_ok <= 1000 and subs_ok + subs_refused == 2000 and subs_refused >= 1000,
          "2000 subscriptions", "%d ok, %d refused" % (subs_ok, subs_refused))

    loop = "5B600056"  # JUMPDEST PUSH1 0 JUMP

    def looper(n):
        lc = Client(url)
        answers = []
        for _ in range(n):
            status, ans = lc.call("kelvodb.callCode", {"code": loop, "data": ""})
            answers.append((status, ans.get("error") is not None))
        return answers

    with concurrent.futures.ThreadPoolExecutor(clients_loop) as ex:
        results = list(ex.map(looper, [3] * clients_loop))
    flat = [a for r in results for a in r]
    check(all(s == 200 and e for s, e in flat), "endless-loop callCodes each answered",
          repr(flat))

    def lookup(n):
        lc = Client(url)
        bad = 0
        for _ in range(n):
            addr = "%040X" % random.getrandbits(160)
            status, ans = lc.call("kelvodb.getAccount", {"address": addr})
            if status != 200 or ans.get("error") is not None or ans["result"]["address"] != addr:
                bad += 1
        return bad

    workers = 8
    with concurrent.futures.ThreadPoolExecutor(workers) as ex:
        bad = sum(ex.map(lookup, [lookups // workers] * workers))
    check(bad == 0, "%d getAccount lookups" % lookups, "%d bad answers" % bad)
    h1 = result_of(c, "kelvodb.getLatestBlockHeight")["height"]
    check(wait_height(c, max(h1, h0) + 1, 120), "height keeps rising",
          "stuck at %d" % h1)


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    url, cmd = sys.argv[1], sys.argv[2]
    args = sys.argv[3:]
    if cmd == "methods":
        cmd_methods(url, args[0], args[1])
    elif cmd == "transact":
        cmd_transact(url, args[0], args[1])
    elif cmd == "events":
        cmd_events(url, float(args[0]))
    elif cmd == "load":
        cmd_load(url, int(args[0]), int(args[1]))
    elif cmd == "wait":
        deadline = time.time() + 90
        while time.time() < deadline:
            try:
                result_of(Client(url), "kelvodb.getChainId")
                ok("the API answers")
                return 0
            except (OSError, RuntimeError, http.client.HTTPException):
                time.sleep(0.2)
        fail("the API answers", "no answer in 90 s")
    elif cmd == "tls":
        c = Client(url, cafile=args[0])
        check(result_of(c, "kelvodb.getChainId")["chain_id"] != "", "chain id over TLS")
    else:
        print("unknown command " + cmd)
        return 2
    return 1 if FAILED else 0


if __name__ == "__main__":
    sys.exit(main())
