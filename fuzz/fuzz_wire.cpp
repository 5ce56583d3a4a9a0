// Fuzz target: the MQTT field reader and the MQTT 5 property reader. Whatever
// the bytes, no read leaves its bounds, every property the block reader
// returns lies inside the block, and a block of properties written back by
// the writer reads back the same properties.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "protocol/codec/wire.h"

static void check(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "wire check failed: %s\n", what);
        abort();
    }
}

static bool inside(std::span<const uint8_t> part, const uint8_t *data, size_t size) {
    return part.empty() || (part.data() >= data && part.data() + part.size() <= data + size);
}

static void put_property(wire_writer &w, const wire_property &p) {
    wire_put_varint(w, p.id);
    switch (p.kind) {
    case WIRE_PROP_BYTE:
        wire_put_u8(w, (uint8_t)p.value);
        break;
    case WIRE_PROP_U16:
        wire_put_u16(w, (uint16_t)p.value);
        break;
    case WIRE_PROP_U32:
        wire_put_u32(w, p.value);
        break;
    case WIRE_PROP_VARINT:
        wire_put_varint(w, p.value);
        break;
    case WIRE_PROP_STRING:
    case WIRE_PROP_BINARY:
        wire_put_binary(w, p.bytes);
        break;
    case WIRE_PROP_STRING_PAIR:
        wire_put_binary(w, p.bytes);
        wire_put_binary(w, p.bytes2);
        break;
    case WIRE_PROP_UNKNOWN:
        break;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The reader's field functions over the whole input, in a fixed pattern.
    wire_reader r = wire_reader_of({data, size});
    for (int i = 0; i < 64 && wire_left(r) > 0; i++) {
        const size_t before = r.pos;
        switch (i % 6) {
        case 0:
            wire_u8(r);
            break;
        case 1:
            wire_u16(r);
            break;
        case 2:
            wire_u32(r);
            break;
        case 3:
            wire_varint(r);
            break;
        case 4:
            check(inside(wire_binary(r), data, size), "binary field inside");
            break;
        case 5:
            check(inside(wire_properties(r), data, size), "property block inside");
            break;
        }
        check(r.pos <= r.len && r.pos >= before, "position moves forward inside the body");
        r.ok = true;
    }

    // The input as one property block.
    std::vector<wire_property> props;
    wire_reader block = wire_reader_of({data, size});
    int res;
    wire_property p;
    for (int n = 0; n < 4096 && (res = wire_next_property(block, &p)) == 1; n++) {
        check(inside(p.bytes, data, size) && inside(p.bytes2, data, size), "property inside");
        check(p.kind != WIRE_PROP_UNKNOWN, "known kind");
        props.push_back(p);
    }
    // Round trip of what was read (identifiers and integers re-encoded in their
    // shortest form, so the bytes may differ; the properties may not).
    std::vector<uint8_t> out(size * 2 + 64);
    wire_writer w{out.data(), out.size()};
    for (const wire_property &q : props)
        put_property(w, q);
    check(w.ok, "written back");
    wire_reader again{out.data(), w.len};
    for (const wire_property &q : props) {
        wire_property b;
        check(wire_next_property(again, &b) == 1, "reads back");
        check(b.id == q.id && b.kind == q.kind && b.value == q.value, "same property");
        check(b.bytes.size() == q.bytes.size() && b.bytes2.size() == q.bytes2.size(), "same sizes");
        check((q.bytes.empty() || !memcmp(b.bytes.data(), q.bytes.data(), q.bytes.size())) &&
                  (q.bytes2.empty() || !memcmp(b.bytes2.data(), q.bytes2.data(), q.bytes2.size())),
              "same bytes");
    }
    check(wire_left(again) == 0, "nothing more");
    return 0;
}
