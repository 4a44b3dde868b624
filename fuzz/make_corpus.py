#!/usr/bin/env python3
"""Writes the seed corpus (corpus/<target>/) from the frame vectors (tests/vectors) and
a few hand-made edge cases. Run it again after the vectors change:
    python3 fuzz/make_corpus.py [path/to/frames.json]
"""
import hashlib
import json
import pathlib
import shutil
import struct
import sys

here = pathlib.Path(__file__).resolve().parent
vectors = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else here.parent / "tests" / "vectors" / "frames.json"
doc = json.loads(vectors.read_text())


def frag(flow, msg, idx, cnt, port, payload=b""):
    return struct.pack(">BBHBBH", 0x23, flow, msg, idx, cnt, port) + payload


def control(typ, payload=b""):
    return struct.pack(">BH", 0x20 | typ, len(payload)) + payload


def rec(dt, dgram):
    """One reassembler record: time step (10 ms units), length, datagram."""
    assert len(dgram) <= 255
    return bytes([dt, len(dgram)]) + dgram


def write(target, seeds):
    out = here / "corpus" / target
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    for name, data in seeds:
        # Short names keep the file list readable; the digest keeps them apart.
        digest = hashlib.sha1(data).hexdigest()[:8]
        (out / f"{name}-{digest}").write_bytes(data)


# Decode: every datagram the vectors name, plus the edges of each header.
decode = [("vector", bytes.fromhex(c["hex"])) for c in doc["decode"]]
decode += [("data", bytes.fromhex(c["hex"])) for c in doc["data"]]
for c in doc["sized"]:
    decode += [("sized", bytes.fromhex(d)) for d in c["datagrams"]]
decode += [
    ("empty", b""),
    ("data-3", b"\x20\x01\x00"),
    ("frag-7", b"\x23\x01\x00\x01\x00\x02\x69"),
    ("frag-8", frag(1, 1, 0, 2, 27005)),
    ("auth-1", b"\x21"),
    ("type-f", b"\x2f\x00"),
    ("version-3", b"\x30\x00\x00\x00"),
]
write("decode", decode)

# ReadControl: two prefix bytes (read sizes, how the stream ends), then the
# stream. The vectors' streams, whole and run together.
streams = [bytes.fromhex(c["hex"]) for c in doc["read_control"]]
streams += [bytes.fromhex(c["hex"]) for c in doc["control"] + doc["bulk"]]
streams += [
    control(2) + control(4, b"17") + control(5, b"\x1e"),
    control(0, b"\x03\x69\x7d" + bytes(range(64))) * 2,
    b"\x24\x00\x05\x31",          # ends inside the payload
    b"\x24\x00",                  # ends inside the header
    control(1, b"x" * 300)[:200],
    b"\x20\xff\xff" + b"\xaa" * 16,  # promises the largest payload
]
control_seeds = []
for i, s in enumerate(streams):
    control_seeds.append(("stream", bytes([1 + i % 7, i % 4]) + s))
control_seeds.append(("empty-eof", b"\x01\x00"))
control_seeds.append(("empty-reset", b"\x01\x01"))
control_seeds.append(("empty-zero", b"\x01\x02"))
write("control", control_seeds)

# Reassembly: message runs in order, out of order, with duplicates, bad
# indexes, zero counts, the ttl edge and a full table.
sized = [bytes.fromhex(d) for c in doc["sized"]
         if all(len(d) <= 2 * 255 for d in c["datagrams"])
         for d in c["datagrams"] if d[:2] == "23"]
reasm = [
    ("vectors", b"".join(rec(1, d) for d in sized)),
    ("single", rec(0, frag(3, 258, 0, 1, 27005, b"hello"))),
    ("reversed", rec(0, frag(3, 258, 1, 2, 27005, b"world")) + rec(1, frag(3, 258, 0, 2, 27005, b"hello "))),
    ("duplicate", rec(0, frag(1, 9, 0, 3, 1, b"a")) + rec(0, frag(1, 9, 0, 3, 1, b"b"))
                  + rec(0, frag(1, 9, 2, 3, 1, b"c")) + rec(0, frag(1, 9, 1, 3, 1, b""))),
    ("bad-index", rec(0, frag(1, 5, 4, 2, 1, b"x")) + rec(0, frag(1, 5, 0, 2, 1, b"y"))
                  + rec(0, frag(1, 5, 1, 2, 1, b"z"))),
    ("zero-count", rec(0, frag(1, 5, 0, 0, 1, b"x"))),
    ("same-id-two-flows", rec(0, frag(1, 7, 0, 2, 1, b"a")) + rec(0, frag(2, 7, 1, 2, 1, b"b"))
                          + rec(0, frag(2, 7, 0, 2, 1, b"c")) + rec(0, frag(1, 7, 1, 2, 1, b"d"))),
    # Exactly 2 s old survives; 10 ms more does not.
    ("ttl-edge", rec(0, frag(1, 1, 0, 2, 1, b"a")) + rec(200, frag(1, 1, 1, 2, 1, b"b"))
                 + rec(0, frag(1, 2, 0, 2, 1, b"a")) + rec(201, frag(1, 2, 1, 2, 1, b"b"))),
    ("max-count", b"".join(rec(0, frag(4, 1, i, 255, 1, bytes([i]) * 3)) for i in range(255))),
    ("not-fragments", rec(0, b"\x20\x01\x00\x00data") + rec(0, b"\x22") + rec(0, b"\x23\x01")),
]
full = b"".join(rec(0, frag(i >> 8, i & 0xff, 0, 2, 1, b"p")) for i in range(257))
full += rec(0, frag(0, 0, 1, 2, 1, b"q")) + rec(0, frag(1, 0, 1, 2, 1, b"q"))
reasm.append(("full-table", full))
write("reassemble", reasm)
print("corpus written under", here / "corpus")
