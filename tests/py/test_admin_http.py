"""The admin API of `cove` over HTTP against real paho clients: every
endpoint, JSON errors with their status (400 bad input, 401 no login, 403
missing token or foreign Host/Origin, 404 unknown, 405 wrong method, 409 an
online session, 413 oversized), percent-encoded identifiers and topics, the
Server-Sent Events live view under the access rules, and logins with
--http-user off loopback (HttpOnly SameSite=Strict cookie, per-session token)."""
import http.client
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(__file__))
from covetest import Cove, free_port, wait_port, wait_until  # noqa: E402

import paho.mqtt.client as mqtt  # noqa: E402

BIN = os.environ["COVE_BIN"]


class Http:
    def __init__(self, port, host="127.0.0.1"):
        self.port, self.host = port, host
        self.cookie = None
        self.token = None

    def req(self, method, path, body=None, headers=None, token=True):
        c = http.client.HTTPConnection(self.host, self.port, timeout=10)
        h = dict(headers or {})
        if self.cookie:
            h["Cookie"] = self.cookie
        if token and self.token and method not in ("GET", "HEAD"):
            h.setdefault("X-CSRF-Token", self.token)
        data = json.dumps(body) if isinstance(body, (dict, list)) else body
        c.request(method, path, body=data, headers=h)
        r = c.getresponse()
        raw = r.read()
        c.close()
        assert r.getheader("Access-Control-Allow-Origin") is None
        try:
            out = json.loads(raw) if raw else None
        except ValueError:
            out = raw
        return r.status, out, r

    def get_token(self):
        st, t, _ = self.req("GET", "/api/token")
        assert st == 200, t
        self.token = t["token"]
        return t


def q(s):
    return urllib.parse.quote(s, safe="")


def paho(port, cid, v5=False, clean=True):
    c = mqtt.Client(client_id=cid, protocol=mqtt.MQTTv5 if v5 else mqtt.MQTTv311,
                    **({} if v5 else {"clean_session": clean}))
    c.got = []
    c.reasons = []
    c.on_message = lambda cl, u, m: c.got.append(m)
    c.on_disconnect = lambda cl, u, rc, *a: c.reasons.append(rc)
    c.reconnect_delay_set(min_delay=60, max_delay=120)  # gone means gone
    c.connect("127.0.0.1", port, keepalive=30)
    c.loop_start()
    return c


def live_events(port, path, want, timeout=10.0):
    """Reads Server-Sent Events from path until `want` data events came."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (path, port)).encode())
    buf = b""
    end = time.time() + timeout
    events = []
    while time.time() < end and len(events) < want:
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            break
        if not chunk:
            break
        buf += chunk
        while b"\n\n" in buf:
            ev, buf = buf.split(b"\n\n", 1)
            for line in ev.split(b"\n"):
                if line.startswith(b"data: "):
                    events.append(json.loads(line[6:]))
    return s, buf, events


def loopback_checks():
    hport = free_port()
    with Cove("--no-persist", "--metrics", "127.0.0.1:%d" % hport) as b:
        assert wait_port(hport)
        h = Http(hport)
        five = paho(b.port, "five", v5=True)
        keeper = paho(b.port, "kee per/1", clean=False)
        assert wait_until(lambda: five.is_connected() and keeper.is_connected(), 10)
        keeper.subscribe("k/#", 1)
        five.subscribe("pub/#", 1)
        assert wait_until(lambda: len(h.req("GET", "/api/subscriptions")[1]) == 2, 10)

        # Every GET endpoint answers JSON.
        st, o, r = h.req("GET", "/api/overview")
        assert st == 200 and r.getheader("Content-Type") == "application/json"
        assert o["stats"]["status"] == "running" and "messages_sent" in o and o["user"] is None
        st, clients, _ = h.req("GET", "/api/clients")
        assert sorted(c["client_id"] for c in clients) == ["five", "kee per/1"]
        assert h.req("GET", "/api/bridges")[:2] == (200, [])
        st, sess, _ = h.req("GET", "/api/sessions")
        assert [s["client_id"] for s in sess] == ["kee per/1"] and sess[0]["online"]
        subs = h.req("GET", "/api/subscriptions")[1]
        assert {(s["client_id"], s["filter"]) for s in subs} == {("five", "pub/#"),
                                                                 ("kee per/1", "k/#")}

        # Wrong methods, unknown endpoints, a foreign Host.
        st, e, r = h.req("GET", "/api/publish")
        assert st == 405 and r.getheader("Allow") == "POST" and "error" in e
        st, e, r = h.req("PUT", "/api/clients")
        assert st == 405 and "GET" in r.getheader("Allow")
        assert h.req("GET", "/api/clients/five/disconnect")[0] == 405
        assert h.req("GET", "/api/nothing")[:2] == (404, {"error": "no such endpoint"})
        st, e, _ = h.req("GET", "/api/clients", headers={"Host": "evil.example:%d" % hport})
        assert st == 403 and "loopback" in e["error"]

        # State changes need the token, even on loopback.
        path = "/api/clients/five/disconnect"
        st, e, _ = h.req("POST", path)
        assert st == 403 and "X-CSRF-Token" in e["error"]
        st, _, _ = h.req("POST", path, headers={"X-CSRF-Token": "0" * 64})
        assert st == 403
        h.get_token()
        # A page of another origin is refused even with the right token.
        st, e, _ = h.req("POST", path, headers={"Origin": "http://evil.example"})
        assert st == 403 and "cross-origin" in e["error"]
        assert five.is_connected()

        # Disconnect (the C API tests check the 0x98 on the wire): the client is
        # gone; unknown is 404.
        st, e, _ = h.req("POST", path, headers={"Origin": "http://127.0.0.1:%d" % hport})
        assert st == 200, e
        assert wait_until(lambda: five.reasons, 10)
        assert wait_until(lambda: [c["client_id"] for c in h.req("GET", "/api/clients")[1]]
                          == ["kee per/1"], 10)
        st, e, _ = h.req("POST", path)
        assert st == 404 and "no connected client" in e["error"]
        assert h.req("POST", "/api/clients/%zz/disconnect")[0] == 400

        # Sessions: 409 while online, removed once offline, then 404.
        spath = "/api/sessions/" + q("kee per/1")
        st, e, _ = h.req("DELETE", spath)
        assert st == 409 and "online" in e["error"]
        keeper.disconnect()
        keeper.loop_stop()
        assert wait_until(lambda: not h.req("GET", "/api/sessions")[1][0]["online"], 10)
        assert h.req("DELETE", spath)[0] == 200
        assert h.req("GET", "/api/sessions")[1] == []
        assert h.req("DELETE", spath)[0] == 404

        # Publish: checked input, then delivered; a retained one is listed and deleted.
        bad = [("not json", 400), ([1], 400), ({"payload": "x"}, 400),
               ({"topic": "a/#", "payload": "x"}, 400), ({"topic": "a", "qos": 5}, 400),
               ({"topic": "a", "qos": "1"}, 400), ({"topic": "a", "payload_b64": "!!"}, 400),
               ({"topic": "a", "payload": "x", "payload_b64": "eA=="}, 400),
               ({"topic": "a", "retain": 1}, 400), ({"topic": "a", "payload": 5}, 400)]
        for body, want in bad:
            st, e, _ = h.req("POST", "/api/publish", body)
            assert st == want and "error" in e, (body, st, e)
        sub = paho(b.port, "sub")
        assert wait_until(sub.is_connected, 10)
        sub.subscribe("pub/#", 1)
        time.sleep(0.2)
        st, e, _ = h.req("POST", "/api/publish",
                         {"topic": "pub/a/b", "payload_b64": "aGk=", "qos": 1, "retain": True})
        assert st == 200, e
        assert wait_until(lambda: [m.payload for m in sub.got] == [b"hi"], 10)
        st, page, _ = h.req("GET", "/api/retained?filter=" + q("pub/+/b"))
        assert [m["topic"] for m in page["messages"]] == ["pub/a/b"] and page["next"] is None
        for path, want in [("/api/retained?filter=" + q("a/#/b"), 400),
                           ("/api/retained?filter=%zz", 400), ("/api/retained?limit=abc", 400),
                           ("/api/retained?limit=5000", 400), ("/api/retained?limit=2", 200)]:
            assert h.req("GET", path)[0] == want, path
        assert h.req("DELETE", "/api/retained/pub/a/b")[0] == 404  # a '/' must be %2F
        assert h.req("DELETE", "/api/retained/" + q("pub/a/b"))[0] == 200
        st, e, _ = h.req("DELETE", "/api/retained/" + q("pub/a/b"))
        assert st == 404 and "no retained message" in e["error"]
        assert h.req("GET", "/api/retained")[1]["messages"] == []

        # Paging through more topics than one page.
        for i in range(7):
            h.req("POST", "/api/publish", {"topic": "pg/%d" % i, "payload": str(i), "retain": True})
        seen, after = [], None
        for _ in range(10):
            path = "/api/retained?limit=3&filter=" + q("pg/#")
            if after is not None:
                path += "&after=" + q(after)
            page = h.req("GET", path)[1]
            seen += [m["topic"] for m in page["messages"]]
            after = page["next"]
            if after is None:
                break
        assert seen == ["pg/%d" % i for i in range(7)], seen

        # Oversized: refused before the body is read, as JSON.
        s = socket.create_connection(("127.0.0.1", hport), timeout=10)
        s.sendall(b"POST /api/publish HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 99999999\r\n\r\n")
        got = s.recv(4096)
        s.close()
        assert got.startswith(b"HTTP/1.1 413 ") and b'{"error":' in got, got

        # Live view: a retained message first, then what passes; a bad filter is 400.
        h.req("POST", "/api/publish", {"topic": "lv/r", "payload": "kept", "retain": True})
        s, _, ev = live_events(hport, "/api/live?filter=" + q("lv/#"), 1)
        assert ev and ev[0]["topic"] == "lv/r" and ev[0]["retain"] and ev[0]["payload"] == "kept"
        pub = paho(b.port, "pub")
        assert wait_until(pub.is_connected, 10)
        pub.publish("lv/x", b"\x00\xff", qos=1).wait_for_publish(10)
        buf = b""
        end = time.time() + 10
        while b"\n\n" not in buf and time.time() < end:
            buf += s.recv(65536)
        m = json.loads(buf.split(b"data: ", 1)[1].split(b"\n", 1)[0])
        assert m["topic"] == "lv/x" and m["payload_b64"] == "AP8=" and m["dropped"] == 0
        s.close()
        assert h.req("GET", "/api/live?filter=" + q("a/#/b"))[0] == 400
        assert h.req("GET", "/api/live")[0] == 400
        for c in (sub, pub, five):
            c.loop_stop()


def acl_and_login_checks(tmp):
    acl = os.path.join(tmp, "acl")
    with open(acl, "w") as f:
        f.write("topic read public/#\nuser alice\ntopic readwrite a/#\n")
    hashed = subprocess.run([BIN, "passwd", os.path.join(tmp, "pw"), "alice"], input="pw1\npw1\n",
                            capture_output=True, text=True)
    assert hashed.returncode == 0, hashed
    line = open(os.path.join(tmp, "pw")).read().strip()
    user_hash = line  # "alice:$7$..."

    # A malformed --http-user refuses the start.
    r = subprocess.run([BIN, "--port", str(free_port()), "--http-user", "alice:nohash"],
                       capture_output=True, text=True, timeout=20)
    assert r.returncode == 2, r

    # Loopback without users: the live view is the anonymous client's.
    hport = free_port()
    with Cove("--no-persist", "--acl-file", acl, "--metrics", "127.0.0.1:%d" % hport):
        assert wait_port(hport)
        h = Http(hport)
        st, e, _ = h.req("GET", "/api/live?filter=" + q("#"))
        assert st == 403 and "anonymous" in e["error"], e
        s, _, _ = live_events(hport, "/api/live?filter=" + q("public/#"), 0, timeout=1)
        s.close()
        h.get_token()
        assert h.req("POST", "/api/publish", {"topic": "a/x", "payload": "1"})[0] == 403
        assert h.req("POST", "/api/publish", {"topic": "public/x", "payload": "1"})[0] == 403

    # Off loopback with an admin user: everything needs the login.
    hport = free_port()
    with Cove("--no-persist", "--acl-file", acl, "--metrics", "0.0.0.0:%d" % hport,
              "--http-user", user_hash) as b:
        assert wait_port(hport)
        h = Http(hport)
        for path in ("/api/overview", "/api/clients", "/api/sessions", "/api/subscriptions",
                     "/api/retained", "/api/bridges", "/api/live?filter=a", "/clients"):
            st, e, _ = h.req("GET", path)
            assert st == 401 and "log in" in e["error"], (path, st, e)
        t = h.get_token()
        assert t["login_required"] and t["user"] is None
        # The pre-login token serves the login only.
        assert h.req("POST", "/api/clients/x/disconnect")[0] == 401
        assert h.req("POST", "/api/login", {"user": "alice", "password": "pw1"},
                     token=False)[0] == 403
        st, e, _ = h.req("POST", "/api/login", {"user": "alice", "password": "nope"})
        assert st == 401 and "wrong" in e["error"]
        assert h.req("POST", "/api/login", {"user": "bob", "password": "pw1"})[0] == 401
        assert h.req("POST", "/api/login", "{}")[0] == 400
        st, e, r = h.req("POST", "/api/login", {"user": "alice", "password": "pw1"})
        assert st == 200, e
        cookie = r.getheader("Set-Cookie")
        assert "HttpOnly" in cookie and "SameSite=Strict" in cookie and "Path=/" in cookie
        sid = cookie.split(";")[0]
        assert len(sid.split("=", 1)[1]) >= 32
        h.cookie = sid
        login_token = h.token
        assert h.req("GET", "/api/clients")[0] == 200
        assert h.req("GET", "/clients")[0] == 200
        assert h.req("GET", "/api/overview")[1]["user"] == "alice"
        # After the login only the session's own token acts.
        assert h.req("POST", "/api/publish", {"topic": "a/1", "payload": "x"},
                     headers={"X-CSRF-Token": login_token})[0] == 403
        h.get_token()
        assert h.token != login_token
        assert h.req("POST", "/api/publish", {"topic": "a/1", "payload": "x"})[0] == 200
        # The ACL applies to alice: a/# only.
        assert h.req("POST", "/api/publish", {"topic": "b/1", "payload": "x"})[0] == 403
        assert h.req("GET", "/api/live?filter=" + q("#"))[0] == 403
        c = paho(b.port, "victim")
        assert wait_until(c.is_connected, 10)
        assert h.req("POST", "/api/clients/victim/disconnect")[0] == 200
        assert wait_until(lambda: h.req("GET", "/api/clients")[1] == [], 10)
        c.loop_stop()
        assert h.req("POST", "/api/logout")[0] == 200
        assert h.req("GET", "/api/clients")[0] == 401
        # A made-up cookie is no login either.
        h.cookie = "cove_session=" + "a" * 64
        assert h.req("GET", "/api/clients")[0] == 401


def main():
    loopback_checks()
    with tempfile.TemporaryDirectory() as tmp:
        acl_and_login_checks(tmp)
    print("ok")


if __name__ == "__main__":
    main()
