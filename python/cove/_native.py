"""Finding and loading libcove.so, and the ctypes prototypes of its C API."""
from __future__ import annotations

import ctypes
import ctypes.util
import glob
import os
from typing import Optional

MESSAGE_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p,
                              ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_char_p)
EVENT_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p)

_I, _S, _P, _LL = ctypes.c_int, ctypes.c_char_p, ctypes.c_void_p, ctypes.c_longlong

# name: (result type, argument types)
_PROTOTYPES = {
    "mqtt_broker_start": (_I, [_I, _I, _S]),
    "mqtt_broker_stop": (_I, []),
    "mqtt_broker_status": (_I, []),
    "mqtt_version": (_S, []),
    "mqtt_last_error": (_S, []),
    "mqtt_publish": (_I, [_S, _S, _I, _I]),
    "mqtt_reset_state": (_I, []),
    "mqtt_get_stats_json": (_S, []),
    "mqtt_get_topics_json": (_S, []),
    "mqtt_poll_messages_json": (_S, [_I]),
    "mqtt_get_storage_status_json": (_S, []),
    "mqtt_get_health_json": (_S, []),
    "mqtt_get_clients_json": (_S, []),
    "mqtt_set_connect_timeout": (_I, [_I]),
    "mqtt_set_storage_dir": (_I, [_S]),
    "mqtt_set_persistence_enabled": (_I, [_I]),
    "mqtt_set_log_enabled": (_I, [_I]),
    "mqtt_set_log_limits": (_I, [_I, _I, _I]),
    "mqtt_storage_flush": (_I, []),
    "mqtt_host_subscribe": (_I, [_S, _I, MESSAGE_FN, _P]),
    "mqtt_host_unsubscribe": (_I, [_I]),
    "mqtt_host_dropped": (_LL, [_I]),
    "mqtt_set_host_queue_limit": (_I, [_I]),
    "mqtt_set_event_callback": (_I, [EVENT_FN, _P]),
    "mqtt_publish_bytes": (_I, [_S, _P, ctypes.c_size_t, _I, _I]),
    "mqtt_get_metrics_text": (_S, []),
    "mqtt_get_bridges_json": (_S, []),
    "mqtt_add_listener": (_I, [_S]),
    "mqtt_clear_listeners": (_I, []),
    "mqtt_set_bind_address": (_I, [_S]),
    "mqtt_set_tcp_listener": (_I, [_I]),
    "mqtt_set_password_file": (_I, [_S]),
    "mqtt_set_acl_file": (_I, [_S]),
    "mqtt_reload_security": (_I, []),
    "mqtt_reload_security_json": (_I, [_S]),
    "mqtt_set_max_subscriptions": (_I, [_I]),
    "mqtt_set_max_connections": (_I, [_I]),
    "mqtt_set_memory_limit": (_I, [ctypes.c_ulonglong]),
    "mqtt_set_sys_interval": (_I, [_I]),
    "mqtt_set_full_mqtt": (_I, [_I]),
    "mqtt_set_max_packet_size": (_I, [ctypes.c_ulong]),
    "mqtt_set_max_keepalive": (_I, [_I]),
    "mqtt_set_topic_alias_maximum": (_I, [_I]),
    "mqtt_add_bridge": (_I, [_S]),
    "mqtt_clear_bridges": (_I, []),
}

# Administration: acting on clients, sessions and retained messages, and their reports.
_PROTOTYPES.update({
    "mqtt_disconnect_client": (_I, [_S]),
    "mqtt_remove_session": (_I, [_S]),
    "mqtt_delete_retained": (_I, [_S]),
    "mqtt_get_sessions_json": (_S, []),
    "mqtt_get_subscriptions_json": (_S, []),
    "mqtt_get_retained_json": (_S, [_S, _I, _S]),
})

_loaded: dict[str, ctypes.CDLL] = {}


def _candidates(library: Optional[str]) -> list[str]:
    if library:
        return [library]
    out = []
    env = os.environ.get("COVE_LIB")
    if env:
        out.append(env)
    here = os.path.dirname(os.path.abspath(__file__))
    out += sorted(glob.glob(os.path.join(here, "libcove.so*")))
    # The loader's search path (LD_LIBRARY_PATH, the system directories).
    out += ["libcove.so.1", "libcove.so"]
    found = ctypes.util.find_library("cove")
    if found:
        out.append(found)
    return out


def load(library: Optional[str] = None) -> ctypes.CDLL:
    """The library at `library`, else COVE_LIB, else the one the wheel
    carries beside this package, else one on the loader path (an installed
    libcove.so.1); prototypes set. One broker per process, so every
    Broker of a process shares the library it first loaded from a path."""
    errors = []
    for path in _candidates(library):
        if path in _loaded:
            return _loaded[path]
        try:
            lib = ctypes.CDLL(path)
        except OSError as e:
            errors.append("%s: %s" % (path, e))
            continue
        for name, (res, args) in _PROTOTYPES.items():
            fn = getattr(lib, name)
            fn.restype = res
            fn.argtypes = args
        _loaded[path] = lib
        return lib
    raise OSError("libcove.so not found (pass library=...): " + "; ".join(errors))
