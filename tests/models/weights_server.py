#!/usr/bin/python3
"""Loopback stand-in for the model-weights service, used by the model resolution tests.

Requests look like GET /w?file=<name>; what is served depends on the leading lowercase word of
the name (see answer()). Every request is appended to the log file as
"<route> <status> <body bytes> <name>" before its body is sent. The server prints its port on
the first line of standard output, and ends when standard input closes (the test is gone) or
after --lifetime seconds, whichever comes first.
"""
import argparse
import gzip
import http.server
import os
import re
import struct
import sys
import threading
import time
import urllib.parse
import zlib


def model_body(name):
    """Content of a model file: the small fixture model, whatever the name (downloads are
    checked by loading them, so only a real model counts)."""
    with open(ARGS.model, "rb") as f:
        return f.read()


# A proxy's or portal's answer in place of the file.
HTML = b"<!DOCTYPE html><html><body>Please sign in to continue</body></html>\n"


def gz(data):
    return gzip.compress(data, mtime=0)


def zeros_bomb():
    """A gzip member of 1 GiB of zeros in about 1 MB, made once: the deflated form of 64 MiB of
    zeros, ended by a full flush so that it can be repeated, 16 times, then an empty final block."""
    global BOMB
    with BOMB_LOCK:
        if BOMB is None:
            zeros = bytes(64 << 20)
            packer = zlib.compressobj(9, zlib.DEFLATED, -15)
            unit = packer.compress(zeros) + packer.flush(zlib.Z_FULL_FLUSH)
            crc = 0
            for _ in range(16):
                crc = zlib.crc32(zeros, crc)
            header = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03"
            BOMB = header + unit * 16 + b"\x03\x00" + struct.pack("<II", crc, (16 * len(zeros)) & 0xFFFFFFFF)
        return BOMB


def answer(route, name):
    """(status, body, style, location) for one request."""
    kind = (re.match(r"[a-z]*", name).group(0))
    packed = name.endswith(".gz")
    model = name[:-3] if packed else name
    body = model_body(model)
    if kind == "gz" and packed:
        return 200, gz(body), "whole", None
    if kind == "plain" and not packed:
        return 200, body, "whole", None
    if kind == "corrupt":
        if not packed:
            return 200, body, "whole", None
        data = bytearray(gz(body))
        data[-8] ^= 0xFF  # the member's CRC-32 no longer matches
        return 200, bytes(data), "whole", None
    if kind == "redirect" and packed:
        if route == "w":
            return 302, b"", "whole", "/moved?file=" + urllib.parse.quote(name, safe="")
        return 200, gz(body), "whole", None
    if kind == "cut":
        return 200, gz(body) if packed else body, "cut", None
    if kind == "empty":
        return 200, b"", "whole", None
    if kind == "html":
        return 200, HTML, "whole", None
    if kind == "junk":
        # Valid gzip around bytes that are not a model, and the same bytes plainly.
        return 200, gz(HTML * 50) if packed else HTML * 50, "whole", None
    if kind == "truncated":
        # The first half of the model, whole and with correct checksums.
        return 200, gz(body[: len(body) // 2]) if packed else body[: len(body) // 2], "whole", None
    if kind == "slow" and packed:
        return 200, gz(body), "slow", None
    if kind == "bomb" and packed:
        return 200, zeros_bomb(), "whole", None
    if kind == "stallgz":
        # The compressed answer always stops halfway and never goes on; the plain one is whole.
        return 200, gz(body) if packed else body, "stall" if packed else "whole", None
    if kind == "stall" and not packed:
        # The first answer stops halfway and never goes on; later ones are whole.
        with LOG_LOCK:
            first = name not in STALLED
            STALLED.add(name)
        return 200, body, "stall" if first else "whole", None
    return 404, b"not here\n", "whole", None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        parts = urllib.parse.urlsplit(self.path)
        route = parts.path.strip("/")
        query = urllib.parse.parse_qs(parts.query, keep_blank_values=True)
        name = query.get("file", [""])[0]
        status, body, style, location = answer(route, name)
        with LOG_LOCK:
            with open(ARGS.log, "a", encoding="utf-8") as log:
                log.write("%s %d %d %s\n" % (route, status, len(body), name))
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Content-Type", "application/octet-stream")
        if location:
            self.send_header("Location", location)
        if style == "cut":
            self.send_header("Connection", "close")
        self.end_headers()
        if style == "whole":
            self.wfile.write(body)
        elif style == "cut":
            self.wfile.write(body[: len(body) // 3])
            self.wfile.flush()
            self.close_connection = True
        elif style == "stall":
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            time.sleep(ARGS.lifetime)
        else:  # slow: a few chunks with pauses, so that two clients overlap
            step = max(1, len(body) // 8)
            try:
                for start in range(0, len(body), step):
                    self.wfile.write(body[start:start + step])
                    self.wfile.flush()
                    time.sleep(0.05)
            except (BrokenPipeError, ConnectionResetError):
                self.close_connection = True  # the client went away


def end_when_stdin_closes():
    sys.stdin.buffer.read()
    os._exit(0)


def main():
    global ARGS, LOG_LOCK, STALLED, BOMB, BOMB_LOCK
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--lifetime", type=float, default=60.0)
    parser.add_argument("--model", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                                        "fixtures", "tiny_unet", "tiny_unet_fp32.mnn"))
    ARGS = parser.parse_args()
    LOG_LOCK = threading.Lock()
    STALLED = set()
    BOMB = None
    BOMB_LOCK = threading.Lock()
    open(ARGS.log, "w").close()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=end_when_stdin_closes, daemon=True).start()
    threading.Timer(ARGS.lifetime, lambda: os._exit(0)).start()
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
