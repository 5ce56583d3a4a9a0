"""The cove package against the built library and real paho clients."""
import os
import socket
import threading
import time

import pytest

import cove
from conftest import free_port, wait_until


def test_host_subscription_gets_retained_first_then_messages_in_order(broker):
    broker.publish("s/r", "kept", qos=1, retain=True)
    got = []
    sid = broker.subscribe("s/#", got.append, qos=1)
    assert sid >= 1
    for i in range(50):
        broker.publish("s/n", str(i), qos=1)
    assert wait_until(lambda: len(got) == 51)
    first = got[0]
    assert isinstance(first, cove.Message)
    assert (first.topic, first.payload, first.qos, first.retain, first.properties) == (
        "s/r", b"kept", 1, True, None)
    assert [m.payload for m in got[1:]] == [str(i).encode() for i in range(50)]
    assert all(not m.retain for m in got[1:])
    assert broker.dropped(sid) == 0


def test_paho_clients_and_the_host_reach_each_other(broker, paho_client):
    got = []
    broker.subscribe("p/#", got.append)
    sub = paho_client(broker.port, "paho-sub")
    sub.subscribe("h/#", 1)
    pub = paho_client(broker.port, "paho-pub")
    binary = bytes(range(256))
    pub.c.publish("p/bin", binary, qos=1).wait_for_publish(10)
    assert wait_until(lambda: len(got) == 1)
    assert got[0].payload == binary and got[0].topic == "p/bin"
    broker.publish("h/x", b"from host", qos=1)
    assert wait_until(lambda: len(sub.got) == 1)
    assert sub.got[0].payload == b"from host"

    ids = {c["client_id"]: c for c in broker.clients()}
    assert set(ids) == {"paho-sub", "paho-pub"}
    assert ids["paho-sub"]["subscriptions"] == [{"filter": "h/#", "qos": 1}]
    assert ids["paho-pub"]["messages_in"] == 1
    assert ids["paho-pub"]["peer"] == "127.0.0.1"


def test_unsubscribe_ends_deliveries(broker):
    got = []
    sid = broker.subscribe("u", got.append)
    broker.publish("u", "1")
    assert wait_until(lambda: len(got) == 1)
    broker.unsubscribe(sid)
    broker.publish("u", "2")
    marker = []
    broker.subscribe("mark", marker.append)
    broker.publish("mark", "m")
    assert wait_until(lambda: len(marker) == 1)
    assert len(got) == 1
    with pytest.raises(cove.CoveError, match="no subscription"):
        broker.unsubscribe(sid)


def test_a_slow_callback_drops_beyond_its_bound(tmp_path, paho_client):
    release = threading.Event()
    calls = []

    def slow(m):
        calls.append(m)
        release.wait(30)

    with cove.Broker(port=free_port(), ws_port=0, persist=False, host_queue_limit=3) as b:
        sid = b.subscribe("d/#", slow)
        b.publish("d/0", "first")
        assert wait_until(lambda: len(calls) == 1)
        for i in range(20):
            b.publish("d/x", str(i))
        assert b.dropped(sid) == 17
        # Clients are served while the callback blocks.
        c = paho_client(b.port, "still-served")
        c.subscribe("rt", 1)
        c.c.publish("rt", "ping", qos=1)
        assert wait_until(lambda: len(c.got) == 1)
        release.set()
        assert wait_until(lambda: len(calls) == 4)
        assert [m.payload for m in calls[1:]] == [b"0", b"1", b"2"]


def test_events_and_credentials(tmp_path, paho_client):
    events = []
    users = [{"username": "alice", "password": "pw"}]
    with cove.Broker(port=free_port(), ws_port=0, persist=False, auth=users) as b:
        b.on_event(events.append)
        ok = paho_client(b.port, "good", username="alice", password="pw")
        assert ok.rc == 0
        bad = paho_client(b.port, "evil", username="alice", password="nope")
        assert bad.rc == 5
        ok.subscribe("e/+", 0)
        ok.close()
        assert wait_until(lambda: any(e["event"] == "disconnected" for e in events))
    by = [(e["event"], e["client_id"]) for e in events]
    assert ("connected", "good") in by
    assert ("refused", "evil") in by
    assert ("subscribed", "good") in by
    disc = [e for e in events if e["event"] == "disconnected"][0]
    assert disc["reason"] == "disconnect"
    conn = [e for e in events if e["event"] == "connected"][0]
    assert conn["username"] == "alice" and conn["protocol_level"] == 4


def test_reports_are_python_objects(broker):
    before = broker.stats()["total_published"]
    broker.publish("r/a", "one", retain=True)
    broker.publish("r/b", "two")
    stats = broker.stats()
    assert stats["status"] == "running" and stats["tcp_port"] == broker.port
    assert stats["total_published"] == before + 2
    assert [t["topic"] for t in broker.topics()] == ["r/a", "r/b"]
    msgs = broker.messages(1)
    assert len(msgs) == 1 and msgs[0]["payload"] == "two"
    assert len(broker.messages()) == 2
    assert broker.clients() == []
    st = broker.storage_status()
    assert st["active"] is True and st["persistence"] is True
    assert "connect_timeouts" in broker.health()


def test_state_survives_a_restart_in_its_data_dir(tmp_path):
    port = free_port()
    data = str(tmp_path / "state")
    with cove.Broker(port=port, ws_port=0, data_dir=data) as b:
        b.publish("keep/me", "42", qos=1, retain=True)
    assert os.path.exists(os.path.join(data, "retained.json"))
    b.reset_state()  # what the next start finds comes from the file alone
    with cove.Broker(port=port, ws_port=0, data_dir=data) as b:
        got = []
        b.subscribe("keep/#", got.append)
        assert wait_until(lambda: len(got) == 1)
        assert got[0].payload == b"42" and got[0].retain


def test_errors_are_exceptions_with_the_library_reason(broker):
    with pytest.raises(cove.CoveError, match="invalid filter"):
        broker.subscribe("a/#/b", lambda m: None)
    with pytest.raises(cove.CoveError, match="Invalid topic"):
        broker.publish("", "x")
    with pytest.raises(cove.CoveError, match="already running"):
        cove.Broker(port=free_port(), ws_port=0, persist=False).start()
    with pytest.raises(TypeError, match="unknown setting"):
        cove.Broker(colour="red")


def test_a_taken_port_refuses_the_start():
    blocker = socket.socket()
    blocker.bind(("0.0.0.0", 0))
    blocker.listen(1)
    try:
        b = cove.Broker(port=blocker.getsockname()[1], ws_port=0, persist=False)
        with pytest.raises(cove.CoveError, match="Failed to bind TCP port"):
            b.start()
        assert not b.running
    finally:
        blocker.close()


def test_bad_auth_refuses_the_start():
    with pytest.raises(cove.CoveError):
        cove.Broker(port=free_port(), ws_port=0, persist=False, auth="{not json").start()


def test_a_callback_exception_does_not_stop_deliveries(broker, capsys):
    got = []

    def flaky(m):
        got.append(m)
        if len(got) == 1:
            raise ValueError("boom")

    broker.subscribe("f", flaky)
    broker.publish("f", "1")
    broker.publish("f", "2")
    assert wait_until(lambda: len(got) == 2)


def test_version_and_library_lookup():
    assert cove.library_version() == "1.5.0"
    with pytest.raises(OSError):
        cove.Broker(library="/nonexistent/libcove.so")
