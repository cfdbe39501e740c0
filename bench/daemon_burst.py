#!/usr/bin/env python3
"""How much of an agent's burst reaches the ledger through the daemon binary itself.

Usage: daemon_burst.py DAEMON_BIN [MESSAGES [RUNS]]

Each run gives a fresh daemon (private HOME, a loopback server in this process for the task
package and the uploads) one dispatch through its queue directory. The agent is bench/fixtures/
claude_burst first on PATH: it writes MESSAGES (default 3000) assistant text lines with one write
as it starts, then works its step as the engine tests' fake does. Once the queue file is done the
daemon is stopped and the burst lines in the attempt's events.jsonl are counted. Prints
"daemon burst N: recorded R of N (P%)" per run, and exits 1 when a run did not complete. With
QV_BURST_DETAIL=1 it also prints to standard error each run of lost lines ("gap A-B (count)") with
the ledger times of the lines recorded on either side, and the times of the first and last line,
so that a loss can be placed in the burst (its start or its body).
"""

import http.server
import io
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
DISPATCH = "q-1"
SDLC = {"sdlcId": "sdlc-1", "steps": [{"id": "plan", "name": "Plan", "required": True}]}


def task_package():
    manifest = {"schemaVersion": "quorVantel.taskPackage.v1", "packageId": "pkg-1",
                "tenantId": "t-1", "workitemId": "w-1", "dispatchId": DISPATCH, "attempt": 1}
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        z.writestr("manifest.json", json.dumps(manifest))
        z.writestr("workitem.md", "# Task\nBuild the thing.\n")
        z.writestr("worker-profile.md", "# Worker\nYou build things.\n")
        z.writestr("sdlc.json", json.dumps(SDLC))
    return out.getvalue()


class Handler(http.server.BaseHTTPRequestHandler):
    package = b""

    def log_message(self, *args):
        pass

    def reply(self, status, body, kind):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/pkg/%s.zip" % DISPATCH:
            self.reply(200, self.package, "application/zip")
        else:
            self.reply(404, b"", "text/plain")

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.reply(200, b'{"remoteRef":"r"}', "application/json")


def run_once(daemon, messages, url):
    home = tempfile.mkdtemp(prefix="daemon-burst-")
    try:
        bin_dir = os.path.join(home, "bin")
        os.makedirs(bin_dir)
        os.symlink(os.path.join(HERE, "fixtures", "claude_burst"), os.path.join(bin_dir, "claude"))
        queue = os.path.join(home, "quorvantel_workspaces", "assignments")
        os.makedirs(queue)
        assignment = {"dispatchId": DISPATCH, "attempt": 1, "tenantId": "t-1",
                      "workitemId": "w-1", "workType": "sdlc",
                      "taskPackageRef": {"packageId": "pkg-1",
                                         "downloadUrl": "%s/pkg/%s.zip" % (url, DISPATCH)},
                      "agentSelection": {"provider": "claude"},
                      "uploadPolicy": {"artifactUploadUrl": url + "/up",
                                       "observabilityUploadUrl": url + "/obs"}}
        with open(os.path.join(queue, DISPATCH + ".tmp"), "w", encoding="utf-8") as f:
            json.dump(assignment, f)
        os.rename(os.path.join(queue, DISPATCH + ".tmp"), os.path.join(queue, DISPATCH + ".json"))
        env = {"HOME": home, "PATH": bin_dir + ":/usr/bin:/bin",
               "QUORVANTEL_LOCAL_API_ADDR": "127.0.0.1:0", "QUORVANTEL_EXECUTOR_ID": "exec-1",
               "QUORVANTEL_ASSIGNMENT_POLL_INTERVAL_MS": "50", "IS_SANDBOX": "1",
               "QV_BURST_MESSAGES": str(messages), "QV_BURST_MARK": os.path.join(home, "burst"),
               "QV_BURST_FIXTURE": os.path.join(SOURCE, "tests", "fixtures", "engine", "claude")}
        log = open(os.path.join(home, "daemon.log"), "w", encoding="utf-8")
        proc = subprocess.Popen([daemon], env=env, stdout=log, stderr=log)
        done = os.path.join(queue, DISPATCH + ".done")
        failed = os.path.join(queue, DISPATCH + ".failed")
        deadline = time.monotonic() + 300
        while not (os.path.exists(done) or os.path.exists(failed)):
            if proc.poll() is not None or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=60)
        log.close()
        if not os.path.exists(done):
            with open(os.path.join(home, "daemon.log"), encoding="utf-8") as f:
                sys.stderr.write(f.read()[-4000:])
            return -1
        events = os.path.join(home, "quorvantel_workspaces", "t", "t-1", "workitems", "w-1",
                              "dispatches", DISPATCH, "attempt-1", "state", "events.jsonl")
        found = 0
        times = {}
        with open(events, encoding="utf-8") as f:
            for line in f:
                if '"agent.message"' in line and '"burst-' in line:
                    found += 1
                    if os.environ.get("QV_BURST_DETAIL"):
                        ev = json.loads(line)
                        n = int(line.split('"burst-', 1)[1].split('"', 1)[0])
                        times[n] = ev.get("time") or ev.get("Time")
        if os.environ.get("QV_BURST_DETAIL"):
            i = 0
            while i < messages:
                if i in times:
                    i += 1
                    continue
                j = i
                while j < messages and j not in times:
                    j += 1
                sys.stderr.write("gap %d-%d (%d) between %s and %s\n"
                                 % (i, j - 1, j - i, times.get(i - 1), times.get(j)))
                i = j
            if times:
                sys.stderr.write("first %s last %s\n" % (times.get(0), times.get(messages - 1)))
        return found
    finally:
        shutil.rmtree(home, ignore_errors=True)


def main():
    if len(sys.argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    daemon = os.path.abspath(sys.argv[1])
    messages = int(sys.argv[2]) if len(sys.argv) > 2 else 3000
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    Handler.package = task_package()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d" % server.server_address[1]
    try:
        for _ in range(runs):
            found = run_once(daemon, messages, url)
            if found < 0:
                return 1
            print("daemon burst %d: recorded %d of %d (%.2f%%)"
                  % (messages, found, messages, 100.0 * found / messages), flush=True)
    finally:
        server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
