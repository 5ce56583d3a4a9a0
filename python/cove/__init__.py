"""Cove, the embeddable MQTT broker, from Python.

    import cove
    with cove.Broker(port=1884, ws_port=0, persist=False) as broker:
        broker.subscribe("sensors/#", lambda m: print(m.topic, m.payload))
        broker.publish("sensors/t1", "21.5", qos=1, retain=True)
        print(broker.stats()["active_clients"])

The broker runs inside this process (libcove.so through ctypes): one broker
per process. Subscription callbacks and event callbacks run on the library's
delivery thread, one at a time, in publish order per subscription.
"""
from __future__ import annotations

import ctypes
import json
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
    """A call of the library failed; the message is mqtt_last_error()."""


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


# Settings accepted as keyword arguments of Broker, with how each is applied.
_SETTINGS = ("connect_timeout", "log", "retention_days", "log_total_mb", "log_file_mb",
             "host_queue_limit")


class Broker:
    """A broker in this process, started on entering a `with` block (or by
    start()) and stopped on leaving it (or by stop()).

    port, ws_port: TCP and WebSocket ports (ws_port 0: no WebSocket).
    persist: keep retained messages and sessions in data_dir (default
    "cove-data" in the working directory); False keeps them in memory (a
    data_dir given then still holds the daily log when log=True).
    auth: None (no credentials check), a JSON text, or the users as a list of
    {"username":..., "password":...} or {"users": [...]}.
    library: the path of libcove.so; by default found beside the package, by
    COVE_LIB, or on the loader path.
    settings: connect_timeout (seconds), log (bool), retention_days,
    log_total_mb, log_file_mb, host_queue_limit (messages per subscription).
    """

    def __init__(self, port: int = 1883, ws_port: int = 9001, persist: bool = True,
                 data_dir: Optional[str] = None, auth: Auth = None,
                 library: Optional[str] = None, **settings: Any) -> None:
        unknown = sorted(set(settings) - set(_SETTINGS))
        if unknown:
            raise TypeError("unknown setting(s): " + ", ".join(unknown))
        self.port = port
        self.ws_port = ws_port
        self.persist = persist
        self.data_dir = data_dir if data_dir is not None else ("cove-data" if persist else None)
        self.auth = auth
        self.settings = dict(settings)
        self._lib = _native.load(library)
        self._lock = threading.Lock()
        # The C function objects must live while the library may call them.
        self._subs: dict[int, Any] = {}
        self._event_fn: Any = None
        self._started = False

    # -- lifecycle --------------------------------------------------------
    def _check(self, rc: int) -> None:
        if rc != 0:
            raise CoveError(_text(self._lib.mqtt_last_error()))

    def _auth_text(self) -> Optional[bytes]:
        if self.auth is None:
            return None
        if isinstance(self.auth, str):
            return self.auth.encode()
        return json.dumps(self.auth).encode()

    def start(self) -> "Broker":
        lib = self._lib
        if lib.mqtt_broker_status():
            raise CoveError("a broker is already running in this process")
        self._check(lib.mqtt_set_storage_dir(self.data_dir.encode() if self.data_dir else None))
        self._check(lib.mqtt_set_persistence_enabled(1 if self.persist else 0))
        s = self.settings
        lib.mqtt_set_log_enabled(1 if s.get("log") else 0)
        lib.mqtt_set_log_limits(int(s.get("retention_days", -1)), int(s.get("log_total_mb", -1)),
                                int(s.get("log_file_mb", -1)))
        if "connect_timeout" in s:
            self._check(lib.mqtt_set_connect_timeout(int(s["connect_timeout"])))
        if "host_queue_limit" in s:
            self._check(lib.mqtt_set_host_queue_limit(int(s["host_queue_limit"])))
        self._check(lib.mqtt_broker_start(self.port, self.ws_port, self._auth_text()))
        self._started = True
        return self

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
        """Publishes as the host. The C API takes text, so a payload ends at
        its first NUL byte; an empty payload with retain clears the topic."""
        if isinstance(payload, str):
            data: Optional[bytes] = payload.encode()
        elif payload is None:
            data = None
        else:
            data = bytes(payload)
        self._check(self._lib.mqtt_publish(topic.encode(), data, int(qos), 1 if retain else 0))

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
