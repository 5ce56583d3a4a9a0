"""Cove, the embeddable MQTT broker, from Python.

    import cove
    with cove.Broker(port=1884, ws_port=0, persist=False) as broker:
        broker.subscribe("sensors/#", lambda m: print(m.topic, m.payload))
        broker.publish("sensors/t1", "21.5", qos=1, retain=True)
        print(broker.stats()["active_clients"])

The defaults are those of the `cove` program: full MQTT 3.1, 3.1.1 and 5, TCP
1883 and WebSocket 9001 on the loopback addresses, state in cove-data.

The broker runs inside this process (libcove.so through ctypes): one broker
per process. Subscription callbacks and event callbacks run on the library's
delivery thread, one at a time, in publish order per subscription.
"""
from __future__ import annotations

import ctypes
import json
import os
import socket
import sys
import threading
import traceback
from dataclasses import dataclass
from typing import Any, Callable, Optional, Union

from . import _native

__all__ = ["Broker", "Message", "CoveError", "library_version"]
__version__ = "1.5.0"

Payload = Union[str, bytes, bytearray, memoryview, None]
Auth = Union[None, str, list, dict]


class CoveError(Exception):
    """A call of the library failed: the message is its reason (from
    mqtt_last_error()); for a start, with the port. `port` and `reason` hold
    the two apart (port None when no start was involved)."""

    def __init__(self, reason: str, port: Optional[int] = None) -> None:
        self.reason, self.port = reason, port
        super().__init__(reason if port is None else
                         "cannot start the broker on port %d: %s" % (port, reason))


@dataclass(frozen=True)
class Message:
    """One message delivered to a host subscription."""

    topic: str
    payload: bytes
    qos: int
    retain: bool
    properties: Optional[dict]  # MQTT 5 properties; None when the message has none


def library_version(library: Optional[str] = None) -> str:
    return _native.load(library).mqtt_version().decode()


def _text(b: Optional[bytes]) -> str:
    return b.decode("utf-8", "replace") if b else ""


# Settings accepted as keyword arguments of Broker beside the named ones.
_SETTINGS = ("connect_timeout", "log", "retention_days", "log_total_mb", "log_file_mb",
             "host_queue_limit", "max_subscriptions", "memory_limit", "sys_interval",
             "max_packet_size", "max_keepalive", "topic_alias_maximum", "max_connections")


# The library's defaults of the settings above that the start sets whether
# given or not (the library keeps a setting from one start to the next).
_LIBRARY_DEFAULTS = {"max_packet_size": 1048576, "max_keepalive": 0, "topic_alias_maximum": 10,
                     "host_queue_limit": 1000}
_LIBRARY_MAX_CONNECTIONS = 1020
_max_connections_set = False  # a broker of this process set the connection limit


def _default_max_connections() -> int:
    """The library's default connection limit, within the descriptor limit
    (which the library requires of a limit that is set)."""
    try:
        import resource
        soft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    except (ImportError, OSError, ValueError):
        return _LIBRARY_MAX_CONNECTIONS
    if soft == resource.RLIM_INFINITY:
        return _LIBRARY_MAX_CONNECTIONS
    return max(1, min(_LIBRARY_MAX_CONNECTIONS, soft))


def _ipv6_loopback() -> bool:
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def _default_memory_limit() -> int:
    """Half the physical memory, at least 64 MiB (as `cove` does)."""
    try:
        half = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // 2
    except (ValueError, OSError):
        return 1 << 30
    return max(half, 64 << 20)


_SCHEMES = {"mqtt": ("tcp", False), "ws": ("ws", False), "mqtts": ("tcp", True),
            "wss": ("ws", True)}


def _listener_json(item: Any, tls: Optional[dict]) -> str:
    """A listener for mqtt_add_listener: a dict as the C API takes it, or a
    URL mqtt://HOST:PORT, ws://, mqtts://, wss:// (IPv6 in brackets)."""
    if isinstance(item, dict):
        return json.dumps(item)
    if not isinstance(item, str) or "://" not in item:
        raise ValueError("a listener is a dict or a URL such as mqtts://127.0.0.1:8883: %r"
                         % (item,))
    scheme, rest = item.split("://", 1)
    if scheme not in _SCHEMES or ":" not in rest:
        raise ValueError("unknown listener URL %r" % item)
    host, _, port = rest.rpartition(":")
    host = host[1:-1] if host.startswith("[") and host.endswith("]") else host
    if host == "localhost":
        host = "127.0.0.1"
    transport, secure = _SCHEMES[scheme]
    out = {"transport": transport, "address": host, "port": int(port)}
    if secure:
        if not tls:
            raise ValueError("%s listeners need tls={'cert': FILE, 'key': FILE}" % scheme)
        out["tls"] = tls
    return json.dumps(out)


class Broker:
    """A broker in this process, started on entering a `with` block (or by
    start()) and stopped on leaving it (or by stop()). Every keyword has the
    default of the `cove` program.

    port, ws_port: TCP and WebSocket ports (1883, 9001; 0: no such listener).
    bind: the numeric addresses the two listen on (default 127.0.0.1 and ::1).
    listeners: more listeners, each a URL (mqtt://HOST:PORT, ws://, mqtts://,
    wss://) or a dict as mqtt_add_listener takes it; tls: the
    {"cert", "key", "ca", "require_client_cert"} of the mqtts:// and wss:// URLs.
    full_mqtt: True (MQTT 3.1, 3.1.1 and 5 with QoS 2) or False (basic mode).
    persist, data_dir: keep retained messages and sessions in data_dir
    (default "cove-data"); persist=False keeps them in memory.
    auth: None, a JSON text, or the users as a list of {"username":...,
    "password":...} or {"users": [...]}; password_file, acl_file: files in the
    forms the C API reads; allow_anonymous: let clients without a user name
    in beside credentials.
    bridges: a list of bridge dicts (or a JSON text), see mqtt_add_bridge.
    library: the path of libcove.so; by default the one the package carries,
    else COVE_LIB or an installed one on the loader path.
    settings: connect_timeout (10), sys_interval (10), max_subscriptions,
    memory_limit (bytes; default half the physical memory, 0 none),
    max_packet_size, max_keepalive, topic_alias_maximum, max_connections (1020;
    at most the descriptor limit), log, retention_days,
    log_total_mb, log_file_mb, host_queue_limit.
    """

    def __init__(self, port: int = 1883, ws_port: int = 9001, persist: bool = True,
                 data_dir: Optional[str] = None, auth: Auth = None,
                 library: Optional[str] = None, *, bind: Union[str, list, tuple, None] = None,
                 listeners: Optional[list] = None, tls: Optional[dict] = None,
                 full_mqtt: bool = True, password_file: Optional[str] = None,
                 acl_file: Optional[str] = None, allow_anonymous: bool = False,
                 bridges: Union[None, str, list, dict] = None, **settings: Any) -> None:
        unknown = sorted(set(settings) - set(_SETTINGS))
        if unknown:
            raise TypeError("unknown setting(s): " + ", ".join(unknown))
        for name, v in (("port", port), ("ws_port", ws_port)):
            if not isinstance(v, int) or isinstance(v, bool) or not 0 <= v <= 65535:
                raise ValueError("%s must be 0 to 65535" % name)
        self.port = port
        self.ws_port = ws_port
        self.persist = persist
        self.data_dir = data_dir if data_dir is not None else ("cove-data" if persist else None)
        self.auth = auth
        if bind is None:
            bind = ["127.0.0.1"] + (["::1"] if _ipv6_loopback() else [])
        self.bind = [bind] if isinstance(bind, str) else list(bind)
        if not self.bind:
            raise ValueError("bind needs at least one address")
        self.tls = tls
        self.listeners = [_listener_json(item, tls) for item in (listeners or [])]
        self.full_mqtt = full_mqtt
        self.password_file, self.acl_file = password_file, acl_file
        self.allow_anonymous = allow_anonymous
        self.bridges = bridges if bridges is None or isinstance(bridges, str) else json.dumps(
            bridges)
        self.settings = dict(settings)
        self._lib = _native.load(library)
        self._lock = threading.Lock()
        # The C function objects must live while the library may call them.
        self._subs: dict[int, Any] = {}
        self._event_fn: Any = None
        self._started = False

    # -- lifecycle --------------------------------------------------------
    def _check(self, rc: int, port: Optional[int] = None) -> None:
        if rc != 0:
            raise CoveError(_text(self._lib.mqtt_last_error()), port)

    def _auth_text(self) -> Optional[bytes]:
        auth = self.auth
        if isinstance(auth, str):
            auth = json.loads(auth) if self.allow_anonymous else auth
        if self.allow_anonymous and (auth is not None or self.password_file):
            users = auth.get("users", []) if isinstance(auth, dict) else list(auth or [])
            auth = [{"anonymous": True}] + list(users)
        if auth is None:
            return None
        return (auth if isinstance(auth, str) else json.dumps(auth)).encode()

    def _start_failure(self) -> CoveError:
        """The start's reason, with the listener's own words when one failed."""
        reason = _text(self._lib.mqtt_last_error())
        try:
            for listener in json.loads(_text(self._lib.mqtt_get_health_json()))["listeners"]:
                why = listener.get("error")
                if why and not listener.get("listening") and why != reason:
                    reason = "%s (%s)" % (reason, why)
                    break
        except (ValueError, KeyError, TypeError):
            pass
        return CoveError(reason, self.port)

    def start(self) -> "Broker":
        lib = self._lib
        port = self.port
        if lib.mqtt_broker_status():
            raise CoveError("a broker is already running in this process", port)
        s = self.settings
        # The library keeps its settings across starts: every one is set here.
        self._check(lib.mqtt_set_full_mqtt(1 if self.full_mqtt else 0), port)
        # A setting left out is set to the library's default, not left at what
        # an earlier broker of this process chose.
        for name, fn in (("max_packet_size", lib.mqtt_set_max_packet_size),
                         ("max_keepalive", lib.mqtt_set_max_keepalive),
                         ("topic_alias_maximum", lib.mqtt_set_topic_alias_maximum),
                         ("host_queue_limit", lib.mqtt_set_host_queue_limit)):
            self._check(fn(int(s.get(name, _LIBRARY_DEFAULTS[name]))), port)
        # The health report shows the connection limit once one was set, so it
        # goes back to the default only after an earlier broker set it.
        global _max_connections_set
        if "max_connections" in s or _max_connections_set:
            self._check(lib.mqtt_set_max_connections(
                int(s.get("max_connections", _default_max_connections()))), port)
            _max_connections_set = True
        self._check(lib.mqtt_set_storage_dir(self.data_dir.encode() if self.data_dir else None),
                    port)
        self._check(lib.mqtt_set_persistence_enabled(1 if self.persist else 0), port)
        lib.mqtt_set_log_enabled(1 if s.get("log") else 0)
        lib.mqtt_set_log_limits(int(s.get("retention_days", -1)), int(s.get("log_total_mb", -1)),
                                int(s.get("log_file_mb", -1)))
        self._check(lib.mqtt_set_connect_timeout(int(s.get("connect_timeout", 10))), port)
        self._check(lib.mqtt_set_sys_interval(int(s.get("sys_interval", 10))), port)
        self._check(lib.mqtt_set_max_subscriptions(int(s.get("max_subscriptions", 10000))), port)
        self._check(lib.mqtt_set_memory_limit(int(s.get("memory_limit",
                                                        _default_memory_limit()))), port)
        self._check(lib.mqtt_clear_listeners(), port)
        self._check(lib.mqtt_set_bind_address(self.bind[0].encode()), port)
        self._check(lib.mqtt_set_tcp_listener(1 if port > 0 else 0), port)
        for addr in self.bind[1:]:
            for transport, p in (("tcp", port), ("ws", self.ws_port)):
                if p > 0:
                    item = {"transport": transport, "address": addr, "port": p}
                    self._check(lib.mqtt_add_listener(json.dumps(item).encode()), port)
        for text in self.listeners:
            self._check(lib.mqtt_add_listener(text.encode()), port)
        self._check(lib.mqtt_set_password_file(
            self.password_file.encode() if self.password_file else None), port)
        self._check(lib.mqtt_set_acl_file(self.acl_file.encode() if self.acl_file else None),
                    port)
        self._check(lib.mqtt_clear_bridges(), port)
        if self.bridges:
            self._check(lib.mqtt_add_bridge(self.bridges.encode()), port)
        if lib.mqtt_broker_start(port, self.ws_port, self._auth_text()) != 0:
            raise self._start_failure()
        self._started = True
        return self

    def reload_security(self) -> None:
        """Reads the password and ACL files, the credentials and the TLS
        certificates again (mqtt_reload_security): all or nothing."""
        self._check(self._lib.mqtt_reload_security_json(self._auth_text()))

    def stop(self) -> None:
        """Stops the broker (what is queued for the callbacks is delivered
        first) and ends this broker's subscriptions and event callback."""
        if self._started:
            self._lib.mqtt_broker_stop()
            self._started = False
        with self._lock:
            ids = list(self._subs)
        for sid in ids:
            self.unsubscribe(sid)
        if self._event_fn is not None:
            self._lib.mqtt_set_event_callback(_native.EVENT_FN(), None)
            self._event_fn = None

    def __enter__(self) -> "Broker":
        return self.start()

    def __exit__(self, *exc: Any) -> None:
        self.stop()

    @property
    def running(self) -> bool:
        return bool(self._lib.mqtt_broker_status())

    # -- traffic ----------------------------------------------------------
    def publish(self, topic: str, payload: Payload = b"", qos: int = 0,
                retain: bool = False) -> None:
        """Publishes as the host: payload bytes (whole, NUL bytes included) or
        a str (sent as UTF-8); an empty payload with retain clears the topic."""
        if not isinstance(topic, str):
            raise TypeError("topic must be a str")
        if "+" in topic or "#" in topic:
            raise ValueError("a topic name holds no wildcards: %r" % topic)
        if not isinstance(qos, int) or isinstance(qos, bool) or not 0 <= qos <= 2:
            raise ValueError("qos must be 0, 1 or 2, not %r" % (qos,))
        if isinstance(payload, str):
            data = payload.encode()
        elif isinstance(payload, (bytes, bytearray, memoryview)):
            data = bytes(payload)
        elif payload is None:
            data = b""
        else:
            raise TypeError("payload must be bytes or str, not %s" % type(payload).__name__)
        buf = ctypes.create_string_buffer(data, len(data)) if data else None
        self._check(self._lib.mqtt_publish_bytes(topic.encode(), buf, len(data), qos,
                                                 1 if retain else 0))

    def subscribe(self, filter: str, callback: Callable[[Message], Any], qos: int = 0) -> int:
        """Calls callback(Message) for every message matching filter, retained
        ones first; returns the id for unsubscribe(). An exception in the
        callback is printed and does not stop the deliveries."""

        def deliver(_ctx, topic, payload, length, q, retain, props):
            try:
                body = ctypes.string_at(payload, length) if length else b""
                callback(Message(_text(topic), body, q, bool(retain),
                                 json.loads(props) if props else None))
            except BaseException:  # the library's thread must never see a Python error
                traceback.print_exc(file=sys.stderr)

        fn = _native.MESSAGE_FN(deliver)
        with self._lock:
            sid = self._lib.mqtt_host_subscribe(filter.encode(), int(qos), fn, None)
            if sid < 0:
                raise CoveError(_text(self._lib.mqtt_last_error()))
            self._subs[sid] = fn
        return sid

    def unsubscribe(self, sid: int) -> None:
        """Ends a subscription; when it returns its callback is not running
        (unless called from that callback) and is not called again."""
        rc = self._lib.mqtt_host_unsubscribe(int(sid))
        with self._lock:
            fn = self._subs.pop(sid, None)
        if rc != 0 and fn is None:
            raise CoveError(_text(self._lib.mqtt_last_error()))

    def dropped(self, sid: int = 0) -> int:
        """Messages dropped for a subscription whose callback fell behind (0: all)."""
        n = self._lib.mqtt_host_dropped(int(sid))
        if n < 0:
            raise CoveError(_text(self._lib.mqtt_last_error()))
        return int(n)

    def on_event(self, callback: Optional[Callable[[dict], Any]]) -> None:
        """Calls callback(event) for connects, refused logins, disconnects
        (with their reason), subscribes and unsubscribes; None turns it off."""
        if callback is None:
            self._lib.mqtt_set_event_callback(_native.EVENT_FN(), None)
            self._event_fn = None
            return

        def deliver(_ctx, text):
            try:
                callback(json.loads(text))
            except BaseException:
                traceback.print_exc(file=sys.stderr)

        fn = _native.EVENT_FN(deliver)
        self._lib.mqtt_set_event_callback(fn, None)
        self._event_fn = fn

    # -- reports ----------------------------------------------------------
    def _json(self, text: Optional[bytes]) -> Any:
        return json.loads(text) if text else None

    def stats(self) -> dict:
        return self._json(self._lib.mqtt_get_stats_json())

    def topics(self) -> list:
        return self._json(self._lib.mqtt_get_topics_json())

    def messages(self, n: int = 0) -> list:
        """The newest n messages of the history (all, up to 500, for 0), oldest first."""
        return self._json(self._lib.mqtt_poll_messages_json(int(n)))

    def clients(self) -> list:
        return self._json(self._lib.mqtt_get_clients_json())

    def storage_status(self) -> dict:
        return self._json(self._lib.mqtt_get_storage_status_json())

    def health(self) -> dict:
        return self._json(self._lib.mqtt_get_health_json())

    def metrics(self) -> str:
        """The counters and gauges in the Prometheus text format."""
        return _text(self._lib.mqtt_get_metrics_text())

    def bridges_report(self) -> list:
        return self._json(self._lib.mqtt_get_bridges_json())

    def reset_state(self) -> None:
        """Discards retained messages, sessions and the history held in this
        process (not the files); only while stopped."""
        self._check(self._lib.mqtt_reset_state())

    def flush(self) -> None:
        """Writes the log queue and both state files now."""
        self._check(self._lib.mqtt_storage_flush())

    # -- administration ---------------------------------------------------
    @staticmethod
    def _name(value: Union[str, bytes, None]) -> Optional[bytes]:
        if value is None or isinstance(value, bytes):
            return value
        return value.encode()

    def disconnect_client(self, client_id: Union[str, bytes]) -> None:
        """Ends a client's connection (MQTT 5: DISCONNECT 0x98 first); its
        will is published. CoveError for an unknown client."""
        self._check(self._lib.mqtt_disconnect_client(self._name(client_id)))

    def remove_session(self, client_id: Union[str, bytes]) -> None:
        """Drops the stored session of a client that is not connected."""
        self._check(self._lib.mqtt_remove_session(self._name(client_id)))

    def delete_retained(self, topic: Union[str, bytes]) -> None:
        """Removes the retained message stored under exactly this topic."""
        self._check(self._lib.mqtt_delete_retained(self._name(topic)))

    def sessions(self) -> list:
        return self._json(self._lib.mqtt_get_sessions_json())

    def subscriptions(self) -> list:
        return self._json(self._lib.mqtt_get_subscriptions_json())

    def retained(self, filter: str = "#", limit: int = 0,
                 after: Union[str, bytes, None] = None) -> dict:
        """One page of retained messages matching filter, sorted by topic:
        {"messages": [...], "next": cursor or None, ...}; pass "next" as
        `after` for the following page."""
        text = self._lib.mqtt_get_retained_json(self._name(filter), int(limit), self._name(after))
        if text is None:
            raise CoveError(_text(self._lib.mqtt_last_error()))
        return self._json(text)
