#!/usr/bin/env python3
"""Writes the seed corpus (corpus/<target>/) from the test vectors and a few
hand-made edge cases. Run it again after the vectors change:
    python3 fuzz/make_corpus.py [path/to/vectors/folder]
"""
import base64
import hashlib
import json
import pathlib
import shutil
import struct
import sys

here = pathlib.Path(__file__).resolve().parent
vectors = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else here.parent / "tests" / "vectors"
doc = json.loads((vectors / "frames.json").read_text())
documents = json.loads((vectors / "documents.json").read_text())
tokens = json.loads((vectors / "tokens.json").read_text())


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


def body(case):
    return base64.b64decode(case["body_b64"]) if "body_b64" in case else case["body"].encode()


def unb64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


# Documents: every body of the document vectors, as served.
bodies = [(c["kind"], body(c)) for c in documents]
write("document", bodies)

# Tokens: a mode byte (0: a whole token, 1: claims JSON to sign, 2: a payload
# part to sign as is), then the input.
token_seeds = [("token", b"\x00" + c["token"].encode()) for c in tokens["cases"]]
claims = []
for c in tokens["cases"]:
    payload = c["token"].split(".")[0]
    token_seeds.append(("payload", b"\x02" + payload.encode()))
    try:
        claims.append(unb64url(payload))
    except ValueError:
        continue
token_seeds += [("claims", b"\x01" + j) for j in claims]
token_seeds += [
    ("claims-escapes", b'\x01{"sid":"a\\u00e9\\ud83d\\ude00\\ud800","exp":9223372036854775807}'),
    ("claims-case", b'\x01{"SID":"x","EXP":1700000001,"Iat":-1}'),
    ("claims-dup", b'\x01{"exp":1,"exp":1700000001,"sid":null}'),
    ("payload-padded", b"\x02e30="),
    ("payload-stray-bits", b"\x02e31"),
]
write("token", token_seeds)

# The JSON reader: every document and claims text above, the two feeds, and
# the edges of the syntax.
rows = json.loads(body(documents[0]))["servers"][:6]
status_doc = {"servers": [{"name": r.get("Name"), "label": r.get("Label"), "up": i % 2 == 0,
                           "map": "KF-Farm", "players": i, "max_players": 6}
                          for i, r in enumerate(rows)], "launcher_online": 17}
links_doc = {"links": [
    {"key": "hub", "label": "TARN hub", "desc": "", "url": "https://hub.tarn.example/", "proj": "", "role": ""},
    {"key": "shop", "label": "Shop", "url": "https://TARN.example:443/shop?x=1", "proj": "bramble"},
    {"key": "evil", "label": "Evil", "url": "https://tarn.example.evil.test/", "proj": ""},
    {"key": "user", "label": "User", "url": "https://me@tarn.example/", "proj": "oakhurst"},
    {"key": "", "label": "No key", "url": "https://tarn.example/"},
    {"key": "proj", "label": "Bad project", "url": "https://tarn.example/", "proj": "nowhere"},
    None,
]}
json_seeds = [("doc", b) for _, b in bodies] + [("claims", j) for j in claims]
json_seeds += [
    ("status", json.dumps(status_doc).encode()),
    ("status-null", b'{"servers":null,"launcher_online":null}'),
    ("status-case", b'{"Servers":[{"NAME":"prod1","Up":true,"Players":-3}],"LAUNCHER_ONLINE":-9}'),
    ("links", json.dumps(links_doc).encode()),
    ("links-trailing", b'{"links":[]} trailing'),
    ("text", b'"a\\"\\\\\\/\\b\\f\\n\\r\\t\\u0000\\u00e9\\u2028"'),
    ("text-surrogates", b'"\\ud83d\\ude00 \\ud83d x \\ude00 \\uD800\\u0041"'),
    ("text-not-utf8", b'"\xc3\x28 \xe2\x82 \xf0\x9f\x98 \xed\xa0\x80 \xc0\xaf \xf4\x90\x80\x80"'),
    ("text-kelvin", '{"\u212a":1,"\u017fid":"x"}'.encode()),
    ("ints", b"[0,-0,9223372036854775807,-9223372036854775808,9223372036854775808,1e2,1.5,-1E-2]"),
    ("int-max", b"9223372036854775807"),
    ("int-over", b"18446744073709551616"),
    ("int-neg-zero", b"-0"),
    ("literals", b"[true,false,null,{}, [ ] ,\"\"]"),
    ("nested", b"[" * 64 + b"]" * 64),
    ("nested-objects", b'{"a":' * 32 + b"1" + b"}" * 32),
    ("bom", b"\xef\xbb\xbf{}"),
    ("blank", b" \t\r\n"),
    ("nul", b"1\x00"),
    ("broken-literals", b"[tru, nul, fals]"),
]
write("json", json_seeds)
print("corpus written under", here / "corpus")
