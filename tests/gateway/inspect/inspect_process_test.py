#!/usr/bin/env python3
"""The traffic inspector through the built gateway and two real clients, curl as the visitor:
requests appear in the loopback listener's list and live in its events, an entry holds both
bodies, a gzip answer comes decoded, an edited replay reaches the local server and the client's
screen as a new entry, the HAR export is HAR 1.2; on the public side a token's session sees its
own tunnels only, a wrong token is answered as a token without tunnels, and no cookie sees
nothing.
    usage: inspect_process_test.py <ombrelian-gateway> <ombrelian-tunnel>"""
import base64
import gzip
import http.client
import http.server
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
import tunnel_processes as tp  # noqa: E402

gateway_binary, client_binary = sys.argv[1:3]


def _failed(kind, value, trace):
    traceback.print_exception(kind, value, trace)
    tp.fail(f"{kind.__name__}: {value}")  # with the processes' logs


sys.excepthook = _failed
if not shutil.which("curl"):
    print("curl is not installed")
    sys.exit(77)
ALPHA, BRAVO, IDLE = (f"tok-{who}-{os.getpid()}" for who in ("alpha", "bravo", "idle"))
GZIPPED = b'{"greeting": "' + b"hello " * 2000 + b'"}'
seen = []  # (method, path, body) as the local server got them
seen_lock = threading.Lock()


class Local(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, body, extra=()):
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def note(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with seen_lock:
            seen.append((self.command, self.path, body))
        return body

    def do_GET(self):
        self.note()
        if self.path == "/gz":
            self.answer(gzip.compress(GZIPPED),
                        [("Content-Type", "application/json"), ("Content-Encoding", "gzip")])
        else:
            self.answer(b"got " + self.path.encode(), [("Content-Type", "text/plain")])

    def do_POST(self):
        body = self.note()
        self.answer(b'{"echo": ' + json.dumps(body.decode(errors="replace")).encode() + b"}",
                    [("Content-Type", "application/json")])

    do_PUT = do_POST

    def log_message(self, *args):
        pass


local = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Local)
threading.Thread(target=local.serve_forever, daemon=True).start()
local_port = local.server_address[1]
inspect_port = tp.free_port()
control_port, public_port = tp.start_gateway(
    gateway_binary, "gateway", "-authorize", "browser", "-tokens", f"{ALPHA},{BRAVO},{IDLE}",
    "-inspect-listen", f"127.0.0.1:{inspect_port}")
if f" inspect 127.0.0.1:{inspect_port}" not in tp.log_of("gateway").splitlines()[0]:
    tp.fail("the listening line does not name the inspector's listener")


def client(label, token, subdomain):
    tp.start(label, [client_binary, "-gateway", f"127.0.0.1:{control_port}", "-token", token,
                     "-subdomain", subdomain, str(local_port)])
    tp.wait_for(10, f"{label}'s status screen", lambda: "Online" in open(
        os.path.join(tp.work, label + ".out"), errors="replace").read())


client("alpha", ALPHA, "alpha")
client("bravo", BRAVO, "bravo")

# A tunnel without a token, authorized on the public side's page: it belongs to that browser.
tp.start("charlie", [client_binary, "-gateway", f"127.0.0.1:{control_port}", "-subdomain",
                     "charlie", str(local_port)])
link = tp.wait_for(10, "charlie's authorization link", lambda: re.search(
    r"developer-tunnels/auth\?session=([0-9a-f]{32})",
    open(os.path.join(tp.work, "charlie.out"), errors="replace").read()))
page = http.client.HTTPConnection("127.0.0.1", public_port, timeout=10)
page.request("GET", f"/developer-tunnels/auth?session={link.group(1)}",
             headers={"Host": "localhost"})
answer = page.getresponse()
text = answer.read().decode()
form = re.search(r'name="form" value="([0-9a-f]{32})"', text)
if answer.status != 200 or not form or answer.headers.get("Set-Cookie"):
    tp.fail(f"the authorization page: {answer.status} {answer.headers} {text[:200]}")
page.request("POST", "/developer-tunnels/auth",
             body=f"session={link.group(1)}&form={form.group(1)}&action=authorize",
             headers={"Host": "localhost", "Content-Type": "application/x-www-form-urlencoded"})
answer = page.getresponse()
answer.read()
browser_cookie = (answer.headers.get("Set-Cookie") or "").split(";")[0]
if answer.status != 200 or not browser_cookie.startswith("inspect_session="):
    tp.fail(f"authorizing charlie: {answer.status} {answer.headers}")
page.close()
tp.wait_for(10, "charlie's status screen", lambda: "Online" in open(
    os.path.join(tp.work, "charlie.out"), errors="replace").read())


def curl(subdomain, path, *options):
    """A visitor's request by curl: the answer's body."""
    done = subprocess.run(["curl", "-sS", "--max-time", "20", "-H", f"Host: {subdomain}.localhost",
                           *options, f"http://127.0.0.1:{public_port}{path}"],
                          capture_output=True, timeout=30)
    if done.returncode != 0:
        tp.fail(f"curl {path}: {done.stderr.decode(errors='replace')}")
    return done.stdout


def api(method, path, body=None, headers=None, public=False):
    """(status, headers, body) of one request to the inspector, loopback or public side."""
    port = public_port if public else inspect_port
    prefix = "/developer-tunnels/inspect" if public else ""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    try:
        fields = {"Host": "localhost" if public else f"127.0.0.1:{port}", **(headers or {})}
        connection.request(method, prefix + path, body=body, headers=fields)
        answer = connection.getresponse()
        return answer.status, answer.headers, answer.read()
    finally:
        connection.close()


def api_json(method, path, **options):
    status, _, body = api(method, path, **options)
    if status != 200:
        tp.fail(f"{method} {path}: {status} {body[:300]!r}")
    return json.loads(body)


def summaries(**options):
    return api_json("GET", "/api/requests", **options)["requests"]


# Live events: subscribed before the requests are made, read as they come.
events = socket.create_connection(("127.0.0.1", inspect_port), timeout=20)
events.sendall(f"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:{inspect_port}\r\n\r\n".encode())
event_text = bytearray()


def read_events():
    while True:
        try:
            chunk = events.recv(65536)
        except OSError:
            return
        if not chunk:
            return
        event_text.extend(chunk)


threading.Thread(target=read_events, daemon=True).start()
tp.wait_for(10, "the event stream's head", lambda: b"text/event-stream" in event_text)

# The requests, with hostile bytes in a path and a header.
posted = '{"order": 7, "items": ["a", "b"]}'
if json.loads(curl("alpha", "/orders", "-X", "POST", "-H", "Content-Type: application/json",
                   "--data-binary", posted))["echo"] != posted:
    tp.fail("the POST's echo is wrong")
if curl("alpha", "/gz") != gzip.compress(GZIPPED) and gzip.decompress(curl("alpha", "/gz")) != GZIPPED:
    tp.fail("the gzip answer was changed on its way")
curl("alpha", "/x%3Cscript%3E?q=%E2%80%A8", "-H", b"X-Evil: </script><img src=x onerror=alert(1)>\xe2\x80\xa8\xff")
curl("bravo", "/bravo-only")
curl("charlie", "/charlie-only")

tp.wait_for(10, "the events of the requests", lambda: event_text.count(b"event: request\n") >= 8)
for path in (b'"path":"/orders"', b'"path":"/gz"', b'"path":"/bravo-only"'):
    if path not in event_text:
        tp.fail(f"no event for {path!r}: {bytes(event_text)[-600:]!r}")
for block in bytes(event_text).split(b"\n\n"):
    if block.startswith(b"event: request\ndata: "):
        json.loads(block[len(b"event: request\ndata: "):])  # each event is one JSON document

rows = summaries()
tp.wait_for(10, "every request done", lambda: all(r["state"] == "done" for r in summaries()))
rows = summaries()
paths = [r["path"] for r in rows]
if paths[:5] != ["/charlie-only", "/bravo-only", "/x%3Cscript%3E?q=%E2%80%A8", "/gz", "/orders"]:
    tp.fail(f"the loopback list is not every request, newest first: {paths}")
by_path = {r["path"]: r for r in rows}
order = api_json("GET", "/api/requests/" + by_path["/orders"]["id"])
if base64.b64decode(order["request"]["body"]["base64"]).decode() != posted:
    tp.fail(f"the request body is wrong: {order['request']['body']}")
if json.loads(base64.b64decode(order["answer"]["body"]["base64"]))["echo"] != posted:
    tp.fail(f"the answer body is wrong: {order['answer']['body']}")
if order["status"] != 200 or order["tunnel"] != "alpha" or order["visitor"] != "127.0.0.1":
    tp.fail(f"the entry's summary is wrong: {order}")
zipped = api_json("GET", "/api/requests/" + by_path["/gz"]["id"])["answer"]["body"]
if zipped["contentEncoding"] != "gzip" or base64.b64decode(zipped["decoded"]["base64"]) != GZIPPED:
    tp.fail(f"the gzip answer is not decoded: {dict(zipped, base64='...')}")
evil = api_json("GET", "/api/requests/" + by_path["/x%3Cscript%3E?q=%E2%80%A8"]["id"])
if ["X-Evil", "</script><img src=x onerror=alert(1)>\u2028\ufffd"] not in evil["request"]["headers"]:
    tp.fail(f"the hostile header is not shown as it came: {evil['request']['headers']}")

# An edited replay: reaches the local server, gives a new entry, and a row on alpha's screen.
session = api_json("GET", "/api/session")
if not session["authenticated"] or session["loginNeeded"] or not session["csrf"]:
    tp.fail(f"the loopback session is wrong: {session}")
edit = json.dumps({"method": "PUT", "path": "/orders/edited",
                   "headers": [["Host", "alpha.localhost"], ["Content-Type", "text/plain"]],
                   "bodyBase64": base64.b64encode(b"edited body").decode()})
status, _, body = api("POST", f"/api/requests/{by_path['/orders']['id']}/replay", body=edit,
                      headers={"Content-Type": "application/json"})
if status != 403:
    tp.fail(f"a replay without the CSRF header: {status}, not 403")
status, _, body = api("POST", f"/api/requests/{by_path['/orders']['id']}/replay", body=edit,
                      headers={"Content-Type": "application/json",
                               "X-Inspect-CSRF": session["csrf"]})
if status != 202:
    tp.fail(f"the replay: {status} {body!r}")
replay_id = json.loads(body)["id"]
tp.wait_for(10, "the replay at the local server",
            lambda: ("PUT", "/orders/edited", b"edited body") in seen)
tp.wait_for(10, "the replay's entry done", lambda: any(
    r["id"] == replay_id and r["state"] == "done" for r in summaries()))
replayed = api_json("GET", "/api/requests/" + replay_id)
if replayed["replayOf"] != by_path["/orders"]["id"] or replayed["status"] != 200:
    tp.fail(f"the replay's entry is wrong: {replayed}")
tp.wait_for(10, "the replay's row on the client's screen", lambda: "/orders/edited" in open(
    os.path.join(tp.work, "alpha.out"), errors="replace").read())
tp.wait_for(10, "the replay's events", lambda: f'"replayOf":"{by_path["/orders"]["id"]}"'.encode()
            in event_text)

# The HAR export.
status, headers, body = api("GET", "/api/har")
har = json.loads(body)
if status != 200 or "attachment" not in headers.get("Content-Disposition", ""):
    tp.fail(f"the HAR download: {status} {headers}")
log = har["log"]
if log["version"] != "1.2" or "name" not in log["creator"] or len(log["entries"]) < 5:
    tp.fail(f"the HAR's log is wrong: {json.dumps(har)[:400]}")
for entry in log["entries"]:
    for field in ("startedDateTime", "time", "request", "response", "cache", "timings"):
        if field not in entry:
            tp.fail(f"a HAR entry lacks {field}")
    for field in ("method", "url", "httpVersion", "headers", "queryString", "cookies",
                  "headersSize", "bodySize"):
        if field not in entry["request"]:
            tp.fail(f"a HAR request lacks {field}")
    for field in ("status", "statusText", "content", "redirectURL", "headersSize", "bodySize"):
        if field not in entry["response"]:
            tp.fail(f"a HAR response lacks {field}")

# The public side: sessions by token.
status, _, body = api("GET", "/api/requests", public=True)
if status != 401:
    tp.fail(f"no cookie gets {status} {body!r}, not 401")


def login(token):
    status, headers, body = api("POST", "/api/login", body=json.dumps({"token": token}),
                                headers={"Content-Type": "application/json"}, public=True)
    cookie = headers.get("Set-Cookie", "")
    return status, cookie, body


def seen_by(cookie):
    """The tunnels whose requests a session's cookie sees."""
    return {r["tunnel"] for r in summaries(public=True,
                                           headers={"Cookie": cookie.split(";")[0]})}


if seen_by(browser_cookie) != {"charlie"}:
    tp.fail(f"the browser that authorized charlie sees {seen_by(browser_cookie)}")
status, cookie, _ = login(ALPHA)
for part in ("HttpOnly", "SameSite=Strict", "Max-Age=", "Path=/developer-tunnels/;"):
    if part not in cookie:
        tp.fail(f"the session cookie lacks {part}: {cookie}")
if "Secure" in cookie:
    tp.fail("a cookie over plain HTTP is marked Secure")
if seen_by(cookie) != {"alpha"}:
    tp.fail(f"alpha's session sees {seen_by(cookie)}")
status, headers, _ = api("POST", "/api/login", body=json.dumps({"token": ALPHA}), public=True,
                         headers={"Content-Type": "application/json", "Cookie": browser_cookie})
if seen_by(headers.get("Set-Cookie", "")) != {"alpha", "charlie"}:
    tp.fail("a login in the browser that authorized charlie does not see both its tunnels")
status, cookie, _ = login(BRAVO)
if seen_by(cookie) != {"bravo"}:
    tp.fail(f"bravo's session sees {seen_by(cookie)}")
idle = login(IDLE)
wrong = login("not-a-token")
if (idle[0], sorted(json.loads(idle[2]))) != (wrong[0], sorted(json.loads(wrong[2]))):
    tp.fail(f"a wrong token is answered unlike one without tunnels: {idle} / {wrong}")
if seen_by(idle[1]) or seen_by(wrong[1]):
    tp.fail("a token without tunnels, or a wrong one, sees tunnels")
status, _, _ = api("GET", "/api/requests/" + by_path["/orders"]["id"], public=True,
                   headers={"Cookie": wrong[1].split(";")[0]})
if status != 404:
    tp.fail(f"a wrong token's session gets {status} for alpha's entry, not 404")
status, _, _ = api("GET", "/api/requests", headers={"Host": "evil.example"})
if status != 403:
    tp.fail(f"the loopback listener answers a foreign Host with {status}, not 403")
status, headers, body = api("GET", "/")
if status != 200 or "script-src 'self'" not in headers.get("Content-Security-Policy", ""):
    tp.fail(f"the page: {status} {headers}")
events.close()
print("the inspector shows, replays and exports the tunnels' requests to their owners only")
