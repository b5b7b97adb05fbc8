#!/usr/bin/python3
"""The sandbox's analytics service: records the job events and log uploads that
Vantrel sends and serves the queue statistics table.

Files under --dir, for tests to read:
  job_events.jsonl   one received job event (the JSON body) per line
  uploads.jsonl      one line per log upload: file name, part name, size
  uploads/<name>     the uploaded log files
  requests.jsonl     every request: method, path, status
  queue-stats.csv    the statistics served at /api/v2/queue-stats (edit freely)
"""
import argparse
import email.parser
import email.policy
import json
import os
import re
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

DEFAULT_STATS = """System,Queue,Avg,Median,Jobs
sandslurm,standard,1.25,0.9,412
sandslurm,debug,0.1,0.05,97
sandslurm,gpu,3.5,2.75,58
sandpbs,standard,2.0,1.5,230
sandpbs,HIE,0.5,0.25,41
sandpbs,debug,0.05,0.05,12
sandlsf,HIE,0.75,0.5,33
sandlsf,standard,1.5,1.0,120
sandcloud,standard,0.2,0.1,16
sandcloud,HIE,0.3,0.2,4
"""
PLAIN_NAME = re.compile(r"^[A-Za-z0-9_][A-Za-z0-9_.@-]*$")
MAX_BODY = 64 * 1024 * 1024
lock = threading.Lock()


class Recorder(BaseHTTPRequestHandler):
    server_version = "SandboxAnalytics/1"
    directory = "."

    def log_message(self, fmt, *args):  # the request log below replaces it
        pass

    def record(self, name, obj):
        with lock, open(os.path.join(self.directory, name), "a") as f:
            f.write(json.dumps(obj) + "\n")

    def answer(self, status, body, ctype="application/json"):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        self.record("requests.jsonl", {"time": time.time(), "method": self.command,
                                       "path": self.path, "status": status})

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        if n > MAX_BODY:
            raise ValueError("body too large")
        return self.rfile.read(n)

    def do_GET(self):
        url = urlsplit(self.path)
        if url.path == "/api/v2/queue-stats":
            path = os.path.join(self.directory, "queue-stats.csv")
            with open(path, "rb") as f:
                self.answer(200, f.read(), "text/csv")
        elif url.path == "/health":
            self.answer(200, {"status": "ok"})
        else:
            self.answer(404, {"error": "not found"})

    def do_POST(self):
        url = urlsplit(self.path)
        try:
            data = self.body()
        except ValueError as e:
            return self.answer(413, {"error": str(e)})
        if url.path == "/log-job-info-v1.2":
            try:
                event = json.loads(data)
            except ValueError:
                return self.answer(400, {"error": "body is not JSON"})
            self.record("job_events.jsonl", event)
            return self.answer(200, {"status": "recorded"})
        m = re.fullmatch(r"/upload-log-file/filename=(.*)", url.path)
        if m:
            return self.upload(m.group(1), data)
        self.answer(404, {"error": "not found"})

    def upload(self, name, data):
        if not PLAIN_NAME.match(name) or ".." in name:
            return self.answer(400, {"error": "bad file name"})
        ctype = self.headers.get("Content-Type", "")
        if not ctype.startswith("multipart/form-data"):
            return self.answer(400, {"error": "expected multipart/form-data"})
        msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
            b"Content-Type: " + ctype.encode() + b"\r\n\r\n" + data)
        part = next((p for p in msg.iter_parts() if p.get_param("name", header="content-disposition") == "file"), None)
        if part is None:
            return self.answer(400, {"error": "no file part named 'file'"})
        content = part.get_payload(decode=True) or b""
        os.makedirs(os.path.join(self.directory, "uploads"), exist_ok=True)
        with open(os.path.join(self.directory, "uploads", name), "wb") as f:
            f.write(content)
        self.record("uploads.jsonl", {"filename": name, "part_filename": part.get_filename(),
                                      "bytes": len(content)})
        self.answer(200, {"status": "uploaded", "filename": name})


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bind", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=8090)
    ap.add_argument("--dir", required=True)
    a = ap.parse_args()
    os.makedirs(a.dir, exist_ok=True)
    stats = os.path.join(a.dir, "queue-stats.csv")
    if not os.path.exists(stats):
        with open(stats, "w") as f:
            f.write(DEFAULT_STATS)
    Recorder.directory = a.dir
    ThreadingHTTPServer.daemon_threads = True
    ThreadingHTTPServer((a.bind, a.port), Recorder).serve_forever()


if __name__ == "__main__":
    main()
