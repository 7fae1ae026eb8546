#!/usr/bin/python3
"""Presses Ctrl-C (SIGINT) on an octave-cli child while zorpize runs, and checks how the call
ends: within a few seconds, as an interrupt (the script does not go on, no catch block runs),
with no curl process and no temporary file left behind.

usage: interrupt_driver.py <octave-cli> <module folder> <model file> <work folder>
Prints one line per case, "ok <case>" or "FAIL <case>: <why>", and exits 1 on any failure.
"""
import os
import signal
import subprocess
import sys
import threading
import time

OCTAVE, MODULE, MODEL, WORK = sys.argv[1:5]
HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "models", "weights_server.py")
LIMIT = 5.0  # seconds from the interrupt to the end of octave-cli

failures = []


def script(call):
    return ("addpath('%s'); img = 100 * rand(120, 120, 100); img(1:10, :, :) = NaN;\n"
            "disp('started'); fflush(stdout);\n"
            "try\n  %s\n  disp('returned');\ncatch err\n  disp(['caught: ' err.message]);\nend\n"
            "disp('after');\n" % (MODULE, call))


def leftovers(text):
    """Processes whose command line mentions text."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if text.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


def run_case(name, call, ready, env):
    """Starts octave-cli on the call, waits until ready(output so far) holds, sends SIGINT and
    checks the ending. Returns the output."""
    child = subprocess.Popen([OCTAVE, "--norc", "--no-gui", "--quiet", "--eval", script(call)],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, text=True)
    lines = []
    reader = threading.Thread(target=lambda: [lines.append(l) for l in child.stdout], daemon=True)
    reader.start()
    deadline = time.time() + 120
    while not ready("".join(lines)) and child.poll() is None and time.time() < deadline:
        time.sleep(0.05)
    if child.poll() is not None:
        failures.append(name)
        print("FAIL %s: octave-cli ended before the interrupt:\n%s" % (name, "".join(lines)))
        return
    sent = time.time()
    child.send_signal(signal.SIGINT)
    try:
        child.wait(timeout=30)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()
    took = time.time() - sent
    reader.join(5)
    out = "".join(lines)
    problems = []
    if took > LIMIT:
        problems.append("the call took %.1f s to end" % took)
    if child.returncode == 0:
        problems.append("octave-cli exited with status 0")
    for word in ("returned", "caught:", "after"):
        if word in out:
            problems.append("the script went on (%r printed)" % word)
    if problems:
        failures.append(name)
        print("FAIL %s: %s\n%s" % (name, "; ".join(problems), out))
    else:
        print("ok %s (ended %.1f s after the interrupt)" % (name, took))
    return out


base_env = dict(os.environ)
for key in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
    base_env.pop(key, None)
base_env["no_proxy"] = "*"

# Inference on the CPU, quiet and with the console on (Octave then meets the interrupt while
# the module flushes its console).
for verbose in ("false", "true"):
    call = ("zorpize(img, eye(4), '%s', struct('compute', 'cpu', 'thread', 1, 'spacing', 0.5, "
            "'patch', [64 64 64], 'verbose', %s));" % (MODEL, verbose))
    if verbose == "true":
        ready = lambda out: "[tile]" in out
    else:
        started = {}
        ready = lambda out: "started" in out and time.time() - started.setdefault("t", time.time()) > 3.0
    run_case("inference, verbose " + verbose, call, ready, base_env)

# A download from a loopback server that stops sending halfway and never goes on.
cache = os.path.join(WORK, "cache")
log = os.path.join(WORK, "requests.log")
server = subprocess.Popen([sys.executable, SERVER, "--log", log, "--lifetime", "120"],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
port = server.stdout.readline().strip()
env = dict(base_env)
env["ZORPIZE_CACHE_DIR"] = cache
env["ZORPIZE_WEIGHTS_BASE_URL"] = "http://127.0.0.1:%s/w?file=" % port


def stalled(_out):
    try:
        with open(log) as f:
            return " stall.mnn\n" in f.read()
    except OSError:
        return False


run_case("stalled download", "zorpize(img, eye(4), 'stall.mnn', struct('verbose', false));", stalled, env)
time.sleep(0.5)
left = leftovers(cache)
if left:
    failures.append("curl")
    print("FAIL stalled download: processes still running: %s" % left)
folder = os.path.join(cache, "mnn_n3d")
files = os.listdir(folder) if os.path.isdir(folder) else []
if files:
    failures.append("files")
    print("FAIL stalled download: files left in the cache folder: %s" % files)
server.stdin.close()
server.wait()
sys.exit(1 if failures else 0)
