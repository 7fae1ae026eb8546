#!/usr/bin/python3
"""Stands in for curl: appends its arguments to $FAKE_CURL_LOG, then fails every ".gz" URL
with curl's HTTP-error status and writes the model file $FAKE_CURL_MODEL for any other."""
import os
import sys

args = [os.fsencode(a) for a in sys.argv[1:]]
with open(os.environ["FAKE_CURL_LOG"], "ab") as log:
    log.write(str(len(args)).encode() + b"\0" + b"".join(a + b"\0" for a in args))
url = sys.argv[-1]
if url.endswith(".gz"):
    sys.exit(22)
with open(os.environ["FAKE_CURL_MODEL"], "rb") as model:
    body = model.read()
with open(sys.argv[sys.argv.index("-o") + 1], "wb") as out:
    out.write(body)
sys.exit(0)
