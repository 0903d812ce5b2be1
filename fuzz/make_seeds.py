#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/ from the formats' own
examples: tunnel messages, token and endpoint answers, command lines. Run it
again after changing a format; the fuzzers' own finds are not kept here. The
tunnel's type bytes are read from the codec (src/wire/tunnel_codec.h)."""
import base64
import json
import os
import re
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
CODEC = os.path.join(HERE, "..", "src", "wire", "tunnel_codec.h")


def codec_types():
    """The type bytes of enum tunnel_message_type, as the codec defines them."""
    with open(CODEC) as f:
        enum = re.search(r"enum tunnel_message_type[^{]*\{(.*?)\};", f.read(), re.S).group(1)
    return {name: bytes([int(value, 16)]) for name, value in re.findall(r"(\w+)\s*=\s*(0x[0-9A-Fa-f]+)", enum)}


TYPES = codec_types()
OPEN, CLOSE, DATA, PAUSE, RESUME = (TYPES[name] for name in ("OPEN", "CLOSE", "DATA", "PAUSE", "RESUME"))
BW_PROBE, UPLOAD_PROBE = TYPES["BW_PROBE"], TYPES["UPLOAD_PROBE"]

FIRST, FINAL, TEXT, MORE = 1, 2, 4, 8
WHOLE = FIRST | FINAL


def chunk(flags, payload):
    return bytes([flags]) + struct.pack("<H", len(payload)) + payload


def cid(n):
    return struct.pack("<H", n)


def probe_id():
    return bytes(range(1, 17))


def tunnel_seeds():
    http_get = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    bw_head = BW_PROBE + probe_id() + bytes(8)
    upload = lambda size: UPLOAD_PROBE + probe_id() + bytes(8) + struct.pack(">I", size)
    hello = json.dumps({"websocket_buffer_size": 131072, "agent_version": "2.4.6",
                        "capabilities": {"bw_probe": True},
                        "forwards": [{"name": "fwd1", "protocol": "http", "host": "127.0.0.1",
                                      "port": 80, "realtime": False}]}, separators=(",", ":")).encode()
    data = DATA + cid(0x1234) + http_get
    return {
        "open": chunk(WHOLE, OPEN + cid(0x1234) + b"\x00"),
        "open_data_close": chunk(WHOLE, OPEN + cid(0x1234) + b"\x00") + chunk(WHOLE, data)
        + chunk(WHOLE, CLOSE + cid(0x1234)),
        "open_realtime_pause_resume": chunk(WHOLE, OPEN + cid(7) + b"\x01") + chunk(WHOLE, PAUSE + cid(7))
        + chunk(WHOLE, RESUME + cid(7)) + chunk(WHOLE, DATA + cid(7) + b"x"),
        "open_invalid_index": chunk(WHOLE, OPEN + cid(1) + b"\x09"),
        "data_three_chunks": chunk(WHOLE, OPEN + cid(2) + b"\x02") + chunk(FIRST, data[:10])
        + chunk(0, data[10:20]) + chunk(FINAL, data[20:]),
        "data_second_chunk_like_probe": chunk(WHOLE, OPEN + cid(3) + b"\x00") + chunk(FIRST, DATA + cid(3))
        + chunk(FINAL, bw_head + b"tail"),
        "bw_probe_one_chunk": chunk(WHOLE, bw_head),
        "bw_probe_three_chunks": chunk(FIRST | MORE, bw_head + bytes(100)) + chunk(MORE, bytes(200))
        + chunk(FINAL, bytes(50)),
        "bw_probe_short_first_chunk": chunk(FIRST, bw_head[:24]) + chunk(FINAL, bytes(10)),
        "upload_probe_zero": chunk(WHOLE, upload(0)),
        # a reply of the 10 MiB cap costs milliseconds per run: the seed asks for less
        "upload_probe_64k": chunk(WHOLE, upload(65536)),
        "upload_probe_28_bytes": chunk(WHOLE, upload(0)[:28]),
        "text_hello": chunk(WHOLE | TEXT, hello),
        "empty_binary": chunk(WHOLE, b""),
        "continuation_without_first": chunk(0, DATA + cid(4)) + chunk(FINAL, b"abc"),
        "wrong_lengths": chunk(WHOLE, OPEN + cid(1)) + chunk(WHOLE, OPEN + cid(1) + b"\x00\x00")
        + chunk(WHOLE, CLOSE + cid(1) + b"\x00") + chunk(WHOLE, DATA + cid(1)),
    }


def provisioning_answer(status_index, body, chunks=1):
    step = max(1, (len(body) + chunks - 1) // chunks)
    parts = [body[i:i + step] for i in range(0, len(body), step)] or [b""]
    out = bytes([status_index, len(parts)])
    for part in parts:
        out += struct.pack("<H", len(part)) + part
    return out


def provisioning_seeds():
    token = base64.b64encode(json.dumps({"camid": 1, "cmngrid": 2, "corlan": "proxy.example"}).encode())
    token_body = json.dumps({"access_token": token.decode()}).encode()
    endpoint = json.dumps({"domain": "proxy.example", "path": "/ws/1", "proxy_id": "p-7"}).encode()
    no_proxy = base64.b64encode(json.dumps({"camid": 1, "cmngrid": 2}).encode())
    return {
        "device_mode": token + b"\0" + provisioning_answer(0, token_body) + provisioning_answer(0, endpoint),
        "chunked_bodies": token + b"\0" + provisioning_answer(0, token_body, 3)
        + provisioning_answer(0, endpoint, 4),
        "token_not_json": b"bm90IGpzb24=\0" + provisioning_answer(0, b"{\"access_token\":") + provisioning_answer(0, b"[]"),
        "token_without_proxy": no_proxy + b"\0" + provisioning_answer(0, json.dumps({"access_token": no_proxy.decode()}).encode())
        + provisioning_answer(0, json.dumps({"domain": "d"}).encode()),
        "unauthorized_then_error": token + b"\0" + provisioning_answer(4, b"") + provisioning_answer(7, b"busy"),
    }


def settings_seeds():
    def line(env, args):
        out = bytes([len(env)])
        for index, value in env:
            out += bytes([index]) + value.encode() + b"\0"
        return out + b"\0".join(a.encode() for a in args)
    password, serial_var, token_var = 2, 5, 4
    return {
        "device_mode": line([(password, "secret")], ["--serial", "CAM-0001", "-f", "web:http:127.0.0.1:80",
                                                       "-f", "rtsp:tcp:127.0.0.1:554", "-p", "rtsp"]),
        "token_mode": line([], ["--token", "BASE64_TOKEN", "-f", "web:http:127.0.0.1:80"]),
        "environment": line([(password, "secret"), (serial_var, "abc-1"), (0, "localhost"), (7, "8443")],
                            ["-f", "cam:https:[::1]:443", "--status-file", "/tmp/status", "--insecure"]),
        "options": line([(token_var, "dG9rZW4=")], ["--http", "--port", "8080", "--ca-file", "/tmp/ca.pem",
                                                     "-l", "debug", "--forward", "a:tcp:10.0.0.1:22"]),
        "help": line([], ["--help"]),
        "version": line([], ["-f", "--version", "--version"]),
    }


def write(target, seeds):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    write("fuzz_tunnel_receive", tunnel_seeds())
    write("fuzz_provisioning", provisioning_seeds())
    write("fuzz_settings", settings_seeds())
