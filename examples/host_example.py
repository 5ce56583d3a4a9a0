#!/usr/bin/env python3
"""Embedding Cove from Python with ctypes: start the broker, publish from the
host, read the message history, print the statistics and the topic listing.

    python3 examples/host_example.py [--lib PATH] [--port N]

The library is found through --lib, else the COVE_LIB environment variable,
else the dynamic loader's search path ("libcove.so").
"""
import argparse
import ctypes
import json
import os
import sys


def load(path):
    lib = ctypes.CDLL(path)
    c_int, c_str = ctypes.c_int, ctypes.c_char_p
    for name, args, res in [
        ("mqtt_broker_start", [c_int, c_int, c_str], c_int),
        ("mqtt_broker_stop", [], c_int),
        ("mqtt_broker_status", [], c_int),
        ("mqtt_version", [], c_str),
        ("mqtt_last_error", [], c_str),
        ("mqtt_publish", [c_str, c_str, c_int, c_int], c_int),
        ("mqtt_get_stats_json", [], c_str),
        ("mqtt_get_topics_json", [], c_str),
        ("mqtt_poll_messages_json", [c_int], c_str),
    ]:
        fn = getattr(lib, name)
        fn.argtypes = args
        fn.restype = res
    return lib


def text(raw):
    # The reports are UTF-8; the library owns the bytes, ctypes hands us a copy.
    return raw.decode("utf-8")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--lib", default=os.environ.get("COVE_LIB", "libcove.so"))
    ap.add_argument("--port", type=int, default=1883)
    args = ap.parse_args()

    cove = load(args.lib)
    if cove.mqtt_broker_start(args.port, 0, None) != 0:
        print("start failed: %s" % text(cove.mqtt_last_error()), file=sys.stderr)
        return 1
    print("cove %s running on tcp %d" % (text(cove.mqtt_version()), args.port))
    try:
        # A retained greeting and a plain reading, as any client would publish them.
        for topic, payload, qos, retain in [
            (b"greeting", "hello from the host", 1, 1),
            (b"sensors/temp", "21.5 \u00b0C", 0, 0),
        ]:
            if cove.mqtt_publish(topic, payload.encode("utf-8"), qos, retain) != 0:
                print("publish failed: %s" % text(cove.mqtt_last_error()), file=sys.stderr)
                return 1

        for m in json.loads(text(cove.mqtt_poll_messages_json(10))):
            print("message %d %s %r from %s" % (m["id"], m["topic"], m["payload"], m["client_id"]))
        print("stats " + text(cove.mqtt_get_stats_json()))
        print("topics " + text(cove.mqtt_get_topics_json()))
    finally:
        cove.mqtt_broker_stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
