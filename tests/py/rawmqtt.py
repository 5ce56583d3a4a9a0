"""A raw MQTT 3.1.1 client over a plain socket for the scripted tests: it sends
exactly the packets a test builds and never acknowledges anything by itself."""
import socket
import struct
import time


def _str(s):
    b = s.encode() if isinstance(s, str) else bytes(s)
    return struct.pack(">H", len(b)) + b


def _varlen(n):
    out = bytearray()
    while True:
        d = n % 128
        n //= 128
        out.append(d | (0x80 if n else 0))
        if not n:
            return bytes(out)


def packet(byte0, body):
    return bytes([byte0]) + _varlen(len(body)) + body


def connect_packet(client_id, clean=True, keepalive=0):
    flags = 0x02 if clean else 0x00
    body = _str("MQTT") + bytes([4, flags]) + struct.pack(">H", keepalive) + _str(client_id)
    return packet(0x10, body)


def subscribe_packet(pid, filters):
    body = struct.pack(">H", pid)
    for f, qos in filters:
        body += _str(f) + bytes([qos])
    return packet(0x82, body)


def publish_packet(topic, payload, qos=0, pid=0, retain=False):
    byte0 = 0x30 | (qos << 1) | (1 if retain else 0)
    body = _str(topic) + (struct.pack(">H", pid) if qos else b"") + bytes(payload)
    return packet(byte0, body)


def puback_packet(pid):
    return packet(0x40, struct.pack(">H", pid))


def parse_publish(byte0, body):
    """(topic, payload, qos, retain, dup, pid) of a PUBLISH packet."""
    tlen = struct.unpack(">H", body[:2])[0]
    topic = body[2:2 + tlen].decode("utf-8", "surrogateescape")
    qos = (byte0 >> 1) & 3
    pos = 2 + tlen
    pid = 0
    if qos:
        pid = struct.unpack(">H", body[pos:pos + 2])[0]
        pos += 2
    return topic, body[pos:], qos, bool(byte0 & 1), bool(byte0 & 8), pid



def take_packet(buf):
    """The first whole packet of buf as (byte0, body) and the bytes after it,
    or (None, buf) while the packet is not complete."""
    if len(buf) < 2:
        return None, buf
    n, mult, i = 0, 1, 1
    while i < len(buf) and i <= 4:
        d = buf[i]
        n += (d & 127) * mult
        mult *= 128
        i += 1
        if not d & 128:
            if len(buf) >= i + n:
                return (buf[0], buf[i:i + n]), buf[i + n:]
            break
    return None, buf

class Raw:
    def __init__(self, port, timeout=5.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def recv_packet(self, timeout=5.0):
        """Next whole packet as (byte0, body), or None on timeout or close."""
        deadline = time.time() + timeout
        while True:
            pkt, self.buf = take_packet(self.buf)
            if pkt:
                return pkt
            left = deadline - time.time()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return None
            if not chunk:
                return None
            self.buf += chunk

    def handshake(self, client_id, clean=True):
        """Sends CONNECT; returns the session-present flag of a successful CONNACK."""
        self.send(connect_packet(client_id, clean))
        pkt = self.recv_packet()
        assert pkt and pkt[0] == 0x20 and pkt[1][1] == 0, pkt
        return bool(pkt[1][0] & 1)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass
