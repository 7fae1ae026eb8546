#!/usr/bin/python3
"""Stands in for curl: appends its arguments to $FAKE_CURL_LOG, then answers a model called
huge... with a 2 GiB file, fails every other ".gz" URL with curl's HTTP-error status and writes
the model file $FAKE_CURL_MODEL for any other."""
import os
import sys

args = [os.fsencode(a) for a in sys.argv[1:]]
with open(os.environ["FAKE_CURL_LOG"], "ab") as log:
    log.write(str(len(args)).encode() + b"\0" + b"".join(a + b"\0" for a in args))
url = sys.argv[-1]
destination = sys.argv[sys.argv.index("-o") + 1]
if "file=huge" in url:
    # A 2 GiB answer for both requests, sparse so that it takes no room on the disk.
    with open(destination, "wb") as out:
        out.truncate(1 << 31)
    sys.exit(0)
if url.endswith(".gz"):
    sys.exit(22)
with open(os.environ["FAKE_CURL_MODEL"], "rb") as model:
    body = model.read()
with open(destination, "wb") as out:
    out.write(body)
sys.exit(0)
