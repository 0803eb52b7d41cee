#!/usr/bin/env python3
"""HTTP/2 for visitors over -public-tls, through the built gateway and client to a real local
server (tests/e2e/local_server.py, which speaks HTTP/1.1 only), with curl --http2, nghttp and
Python's h2 writing frames of its own. One case per run:
  alpn          h2 where offered (and http/1.1 beside it), http/1.1 alone with -http2 off
  transfers     a page, a download and uploads (counted, chunked) with equal hashes, cookies
                joined, trailers, HEAD
  parallel      100 requests at once on one connection, each for an asset of its own, to a
                cold tunnel: every one answered right, none refused, one client row each
  events        server-sent events arrive as they are sent
  continuation  a request head across many CONTINUATION frames; a list past the bound gets 431;
                a block in more frames than the bound ends the connection with GOAWAY, logged
  slow_reader   a stream whose window the visitor keeps shut stalls no other stream, and its
                answer is whole once the window opens
  held_upload   an upload whose local server reads nothing gets no window past what the way
                to it holds, costs the gateway no memory for it, and another stream on the
                connection is served meanwhile
  stalled       a visitor that reads nothing at all loses its connection after -answer-idle,
                logged once, while another visitor is served
  routing       the streams of one connection go each to the tunnel its :authority names, and
                one for no tunnel gets its 404 page
  handover      a gateway that hands its work to the next process (-upgrade) asks its HTTP/2
                visitors to go away, and the next one serves their new connections
  upgrade       an extended CONNECT (RFC 8441) switches the stream to the local server's
                protocol: bytes both ways in order; after the visitor's reset of it, the
                connection goes on
    usage: http2_test.py <ombrelian-gateway> <ombrelian-tunnel> <case>"""
import atexit
import hashlib
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
import tunnel_processes as tp  # noqa: E402

try:
    import h2.config
    import h2.connection
    import h2.events
    import h2.settings
    import hpack
    import hyperframe.frame
except ImportError:
    print("skipped: no python3-h2 (Debian's, for /usr/bin/python3)")
    sys.exit(77)

gateway_binary, client_binary, case = sys.argv[1:4]
E2E = os.path.join(os.path.dirname(__file__), "..", "..", "e2e")
SUBDOMAIN = "h2-test"
HOST = f"{SUBDOMAIN}.localhost"
site = tempfile.mkdtemp(prefix="h2-site.")
atexit.register(shutil.rmtree, site, True)


tls_options = []  # the last gateway's, for the next process of a handover
successors = []  # pids of gateways started by a handover, which are no child of the test's


def _stop_successors():
    for pid in successors:
        try:
            os.kill(pid, 9)
        except ProcessLookupError:
            pass


atexit.register(_stop_successors)


def run(argv, timeout=60, check=True):
    done = subprocess.run(argv, capture_output=True, timeout=timeout)
    if check and done.returncode != 0:
        tp.fail(f"{argv[0]} exited {done.returncode}: {done.stderr.decode(errors='replace')[-2000:]}")
    return done


def certificate():
    key, cert = os.path.join(tp.work, "tls.key"), os.path.join(tp.work, "tls.crt")
    run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-days", "1", "-subj", "/CN=localhost", "-addext",
         "subjectAltName=DNS:*.localhost,DNS:localhost", "-keyout", key, "-out", cert])
    return cert, key


def start_all(*options, label="gateway"):
    """The gateway with -public-tls, the local server and the client: the TLS port."""
    cert, key = certificate()
    tls_options.extend(["-public-tls", "127.0.0.1:0", "-tls-cert", cert, "-tls-key", key])
    control, _ = tp.start_gateway(gateway_binary, label, *tls_options, *options)
    tls_port = int(tp.wait_for(10, "the TLS port", lambda: re.search(
        r"public-tls 127.0.0.1:(\d+)", tp.log_of(label))).group(1))
    if label == "gateway":
        server = tp.start("local", [sys.executable, os.path.join(E2E, "local_server.py"), site])
        del server
        local = int(tp.wait_for(10, "the local server", lambda: re.search(
            r"^port (\d+)$", open(os.path.join(tp.work, "local.out")).read(), re.M)).group(1))
        tp.start_client(client_binary, "client", control, local, SUBDOMAIN)
    return tls_port


def curl(port, path, *options, timeout=60):
    """curl --http2 to the tunnel: (stdout, the -w fields "http_version code connects")."""
    done = run(["curl", "-sS", "-k", "--http2", "--max-time", str(timeout), "--resolve",
                f"{HOST}:{port}:127.0.0.1", "-w", "\n%{http_version} %{http_code} %{num_connects}",
                *options, f"https://{HOST}:{port}{path}"], timeout=timeout + 5)
    body, _, written = done.stdout.rpartition(b"\n")
    return body, written.decode()


def rows():
    """The client's rows, colours taken out: ["POST /echo 201 Created", ...]."""
    out = open(os.path.join(tp.work, "client.out"), errors="replace").read()
    out = re.sub(r"\x1b\[[0-9;]*m", "", out).split("HTTP Requests:", 1)[-1]
    return [" ".join(line.split()) for line in out.splitlines()[2:] if line.strip()]


def digest_line(data):
    return f"{len(data)} {hashlib.sha256(data).hexdigest()}"


def write_site():
    with open(os.path.join(site, "index.html"), "w") as f:
        f.write("<!doctype html><title>page</title>hello over h2\n")
    with open(os.path.join(site, "big.bin"), "wb") as f:
        f.write(os.urandom(24 * 1024 * 1024 + 17))
    for i in range(100):
        with open(os.path.join(site, f"asset-{i}"), "wb") as f:
            f.write(os.urandom(i * 997 + 3))  # a length of its own too


# --- Frames of our own, for what curl and nghttp will not send ---------------------------------

class RawVisitor:
    """A visitor that writes HTTP/2 frames itself over TLS, and reads the gateway's."""

    def __init__(self, port):
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.set_alpn_protocols(["h2"])
        raw = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.tls = context.wrap_socket(raw, server_hostname=HOST)
        if self.tls.selected_alpn_protocol() != "h2":
            tp.fail(f"ALPN agreed on {self.tls.selected_alpn_protocol()}, not h2")
        self.buffer = b""
        self.decoder = hpack.Decoder()
        self.tls.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" +
                         hyperframe.frame.SettingsFrame(0).serialize())

    def send(self, *frames):
        self.tls.sendall(b"".join(f.serialize() for f in frames))

    def frame(self):
        while True:
            if len(self.buffer) >= 9:
                frame, length = hyperframe.frame.Frame.parse_frame_header(self.buffer[:9])
                if len(self.buffer) >= 9 + length:
                    frame.parse_body(memoryview(self.buffer[9:9 + length]))
                    self.buffer = self.buffer[9 + length:]
                    if isinstance(frame, hyperframe.frame.SettingsFrame) and "ACK" not in frame.flags:
                        self.send(hyperframe.frame.SettingsFrame(0, flags=["ACK"]))
                    return frame
            try:
                piece = self.tls.recv(65536)
            except ssl.SSLEOFError:  # an end without close_notify
                return None
            if not piece:
                return None
            self.buffer += piece

    def answer(self, stream):
        """(status, fields, body) of a stream's answer; status None when it was reset."""
        fields, body = [], b""
        while True:
            frame = self.frame()
            if frame is None:
                tp.fail(f"the connection ended before stream {stream}'s answer")
            if frame.stream_id != stream:
                continue
            if isinstance(frame, hyperframe.frame.RstStreamFrame):
                return None, fields, body
            if isinstance(frame, hyperframe.frame.HeadersFrame):
                fields += [(n.decode() if isinstance(n, bytes) else n,
                            v.decode() if isinstance(v, bytes) else v)
                           for n, v in self.decoder.decode(frame.data)]
            if isinstance(frame, hyperframe.frame.DataFrame):
                body += frame.data
                if frame.data:  # give the window back, so that any size gets through
                    self.send(hyperframe.frame.WindowUpdateFrame(0, len(frame.data)),
                              hyperframe.frame.WindowUpdateFrame(stream, len(frame.data)))
            if "END_STREAM" in frame.flags:
                return int(dict(fields)[":status"]), fields, body


def request_block(path, extra):
    return hpack.Encoder().encode([(":method", "GET"), (":scheme", "https"),
                                   (":authority", HOST), (":path", path), *extra])


def head_in_pieces(stream, block, pieces):
    """HEADERS and CONTINUATION frames that carry `block` cut into `pieces` parts."""
    size = -(-len(block) // pieces)
    parts = [block[at:at + size] for at in range(0, len(block), size)]
    frames = [hyperframe.frame.HeadersFrame(stream, data=parts[0], flags=["END_STREAM"])]
    frames += [hyperframe.frame.ContinuationFrame(stream, data=p) for p in parts[1:]]
    frames[-1].flags.add("END_HEADERS")
    return frames


# --- The cases ---------------------------------------------------------------------------------

def case_alpn():
    port = start_all()
    _, written = curl(port, "/index.html")
    if not written.startswith("2 200"):
        tp.fail(f"curl --http2 got {written}, not HTTP/2 200")
    _, written = curl(port, "/index.html", "--http1.1")
    if not written.startswith("1.1 200"):
        tp.fail(f"curl --http1.1 got {written} beside h2")
    plain = start_all("-http2", "off", label="h1-only")  # no tunnel there: its 404 page
    _, written = curl(plain, "/index.html")
    if not written.startswith("1.1 404"):
        tp.fail(f"with -http2 off, curl --http2 got {written}, not HTTP/1.1 404")


def case_transfers():
    port = start_all()
    body, written = curl(port, "/index.html")
    if body != open(os.path.join(site, "index.html"), "rb").read() or not written.startswith("2 200"):
        tp.fail(f"the page came as {written}: {body[:200]!r}")
    big = open(os.path.join(site, "big.bin"), "rb").read()
    body, written = curl(port, "/big.bin")
    if digest_line(body) != digest_line(big):
        tp.fail(f"the download came as {digest_line(body)}, not {digest_line(big)} ({written})")
    body, written = curl(port, "/chunked/big.bin")
    if digest_line(body) != digest_line(big):
        tp.fail(f"the chunked download came as {digest_line(body)} ({written})")
    upload = os.path.join(tp.work, "upload.bin")
    with open(upload, "wb") as f:
        f.write(big[: 16 * 1024 * 1024 + 5])
    expected = digest_line(big[: 16 * 1024 * 1024 + 5])
    for framing in ([], ["-H", "Transfer-Encoding: chunked"]):  # a length, or none (chunked)
        body, written = curl(port, "/echo", "--data-binary", "@" + upload, *framing)
        if body.decode().strip() != expected or not written.startswith("2 201"):
            tp.fail(f"the upload {framing} arrived as {body!r} ({written}), not {expected}")
    body, _ = curl(port, "/headers", "-H", "Cookie: a=1", "-H", "Cookie: b=2; c=3")
    seen = body.decode().lower().splitlines()
    if "cookie: a=1; b=2; c=3" not in seen or not any(l.startswith("host: " + HOST) for l in seen):
        tp.fail(f"the local server saw {seen}")
    if any(l.startswith(("connection: keep", "upgrade", "http2-settings")) for l in seen):
        tp.fail(f"a connection-specific field reached the local server: {seen}")
    done = run(["nghttp", "-v", "-H", f":authority: {HOST}:{port}",
                f"https://127.0.0.1:{port}/dripped/3"])
    out = done.stdout.decode(errors="replace")
    if "x-trailer: t" not in out or ":status: 200" not in out:
        tp.fail(f"nghttp saw no trailer after the chunked answer:\n{out[-3000:]}")
    body, written = curl(port, "/big.bin", "-I")
    if b"content-length: " + str(len(big)).encode() not in body.lower() or not written.startswith("2 200"):
        tp.fail(f"HEAD came as {written}: {body!r}")


def case_parallel():
    port = start_all()
    config = os.path.join(tp.work, "parallel.cfg")
    with open(config, "w") as f:
        for i in range(100):
            f.write(("next\n" if i else "") +
                    f'url = "https://{HOST}:{port}/asset-{i}"\ninsecure\nhttp2\n'
                    f'resolve = "{HOST}:{port}:127.0.0.1"\noutput = "{tp.work}/answer-{i}"\n'
                    'write-out = "%{http_version} %{http_code} %{num_connects}\\n"\n')
    done = run(["curl", "-sS", "--parallel", "--parallel-max", "100", "--max-time", "60", "-K",
                config], timeout=70)
    written = done.stdout.decode().split("\n")[:-1]
    if sorted(w.rsplit(" ", 1)[0] for w in written) != ["2 200"] * 100:
        tp.fail(f"the answers came as {sorted(set(written))}")
    connects = sum(int(w.rsplit(" ", 1)[1]) for w in written)
    if connects != 1:
        tp.fail(f"curl opened {connects} connections for 100 streams, not 1")
    for i in range(100):
        sent = open(os.path.join(site, f"asset-{i}"), "rb").read()
        got = open(os.path.join(tp.work, f"answer-{i}"), "rb").read()
        if got != sent:
            tp.fail(f"asset {i} came as {digest_line(got)}, not {digest_line(sent)}")
    tp.wait_for(10, "a client row per request",
                lambda: sum(r.startswith("GET /asset-") and " 200 " in r for r in rows()) == 100)
    if "503" in tp.log_of("gateway") or "502" in tp.log_of("gateway"):
        tp.fail("the gateway refused some of the streams")
    # nghttp's own client: 100 streams of one page at once, every one whole.
    done = run(["nghttp", "-n", "-s", "-m", "100", "-H", f":authority: {HOST}:{port}",
                f"https://127.0.0.1:{port}/asset-99"])
    codes = re.findall(r"^\s*\d+\s+\S+\s+\S+\s+\S+\s+(\d{3})\s+\S+\s+/asset-99$",
                       done.stdout.decode(), re.M)
    if codes != ["200"] * 100:
        tp.fail(f"nghttp -m 100 saw {sorted(set(codes))} over {len(codes)} streams")


def case_events():
    port = start_all()
    events = subprocess.Popen(
        ["curl", "-sS", "-N", "-k", "--http2", "--max-time", "30", "--resolve",
         f"{HOST}:{port}:127.0.0.1", f"https://{HOST}:{port}/events"],
        stdout=subprocess.PIPE)
    tp._started.append(events)
    got = []
    reader = threading.Thread(target=lambda: got.extend(iter(events.stdout.readline, b"")),
                              daemon=True)
    reader.start()
    tp.wait_for(10, "the first event before the second is sent", lambda: b"data: first\n" in got)
    if b"data: second\n" in got:
        tp.fail("the second event came before it was sent")
    _, written = curl(port, "/events/release")
    if not written.startswith("2 204"):
        tp.fail(f"the release came as {written}")
    tp.wait_for(10, "the second event", lambda: b"data: second\n" in got)
    if events.wait(10) != 0:
        tp.fail(f"the events' curl exited {events.returncode}")


def case_continuation():
    port = start_all()
    visitor = RawVisitor(port)
    long_fields = [(f"x-part-{i}", f"{i:04d}" + "v" * 500) for i in range(60)]  # about 31 KiB
    block = request_block("/headers", long_fields)
    visitor.send(*head_in_pieces(1, block, 30))
    status, _, body = visitor.answer(1)
    seen = body.decode().lower().splitlines()
    if status != 200 or any(f"{n}: {v}" not in seen for n, v in long_fields):
        tp.fail(f"the head across 30 frames came as {status}: {seen[:5]}")
    # Each field after the first is one byte of the block (indexed), a list far past 64 KiB.
    big_list = request_block("/headers", [("x-fill", "f" * 100)] * 2000)
    if len(big_list) > 16000:
        tp.fail(f"the block meant to be small is {len(big_list)} bytes")
    visitor.send(*head_in_pieces(3, big_list, 1))
    status, _, _ = visitor.answer(3)
    if status != 431:
        tp.fail(f"a header list past the bound got {status}, not 431")
    visitor.send(*head_in_pieces(5, request_block("/index.html", []), 1))
    status, _, body = visitor.answer(5)
    if status != 200 or b"hello over h2" not in body:
        tp.fail(f"the connection did not go on after the 431: {status}")
    # A block in more CONTINUATION frames than the bound (32) ends the connection, logged once.
    visitor.send(*head_in_pieces(7, request_block("/headers", long_fields), 40))
    while True:
        frame = visitor.frame()
        if frame is None:
            tp.fail("the connection ended without GOAWAY after too many CONTINUATION frames")
        if isinstance(frame, hyperframe.frame.GoAwayFrame):
            break
    tp.wait_for(5, "the refusal in the log", lambda: "HTTP/2 frames: " in tp.log_of("gateway"))
    if tp.log_of("gateway").count("HTTP/2 frames: ") != 1:
        tp.fail("the refusal was not logged once")


def case_slow_reader():
    port = start_all()
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.set_alpn_protocols(["h2"])
    tls = context.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10),
                              server_hostname=HOST)
    connection = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    connection.initiate_connection()
    connection.increment_flow_control_window(64 * 1024 * 1024)  # the connection's window only
    request = [(":method", "GET"), (":scheme", "https"), (":authority", HOST)]
    connection.send_headers(1, request + [(":path", "/big.bin")], end_stream=True)
    tls.sendall(connection.data_to_send())
    big = open(os.path.join(site, "big.bin"), "rb").read()
    received = {1: b"", 3: b""}
    ended = set()

    def pump(until):
        limit = time.monotonic() + 10
        while not until():
            if time.monotonic() > limit:
                tp.fail(f"timed out: {len(received[1])} bytes of stream 1, stream 3 "
                        f"{'ended' if 3 in ended else 'open'}")
            tls.settimeout(max(0.1, limit - time.monotonic()))
            data = tls.recv(65536)
            if not data:
                tp.fail("the gateway ended the connection")
            for event in connection.receive_data(data):
                if isinstance(event, h2.events.DataReceived):
                    received[event.stream_id] += event.data
                    if event.stream_id == 3:  # only the other stream gets its window back
                        connection.acknowledge_received_data(event.flow_controlled_length, 3)
                if isinstance(event, h2.events.StreamEnded):
                    ended.add(event.stream_id)
                if isinstance(event, h2.events.StreamReset):
                    tp.fail(f"stream {event.stream_id} was reset")
            tls.sendall(connection.data_to_send())

    pump(lambda: len(received[1]) >= 65535)  # stream 1's window is full, and stays shut
    connection.send_headers(3, request + [(":path", "/index.html")], end_stream=True)
    tls.sendall(connection.data_to_send())
    pump(lambda: 3 in ended)
    if b"hello over h2" not in received[3]:
        tp.fail(f"the other stream came as {received[3][:200]!r}")
    if len(received[1]) > 65535:
        tp.fail(f"stream 1 got {len(received[1])} bytes past its window")
    connection.increment_flow_control_window(len(big), stream_id=1)
    tls.sendall(connection.data_to_send())
    pump(lambda: 1 in ended)
    if digest_line(received[1]) != digest_line(big):
        tp.fail(f"the held download came as {digest_line(received[1])}, not {digest_line(big)}")


def case_held_upload():
    port = start_all()
    sink = socket.create_server(("127.0.0.1", 0))  # a local server that reads nothing
    held = []
    threading.Thread(target=lambda: held.extend(iter(lambda: sink.accept()[0], None)),
                     daemon=True).start()
    control = int(re.search(r"control 127.0.0.1:(\d+)", tp.log_of("gateway")).group(1))
    tp.start_client(client_binary, "sink-client", control, sink.getsockname()[1], "h2-sink")
    pid = tp._started[0].pid  # the gateway
    resident = lambda: int(open(f"/proc/{pid}/status").read().split("VmRSS:")[1].split()[0])
    visitor = RawVisitor(port)
    encoder = hpack.Encoder()
    total = 64 * 1024 * 1024
    visitor.send(hyperframe.frame.HeadersFrame(1, data=encoder.encode([
        (":method", "POST"), (":scheme", "https"), (":authority", f"h2-sink.localhost:{port}"),
        (":path", "/up"), ("content-length", str(total))]), flags=["END_HEADERS"]))
    window = {0: 65535, 1: 65535}  # until the gateway's SETTINGS and updates say more
    sent, chunk = 0, b"u" * 16384
    before = resident()
    visitor.tls.settimeout(0.05)
    quiet_since = time.monotonic()
    while time.monotonic() - quiet_since < 2 and sent < total:
        room = min(window[0], window[1], len(chunk))
        if room > 0:
            visitor.send(hyperframe.frame.DataFrame(1, data=chunk[:room]))
            window[0] -= room
            window[1] -= room
            sent += room
            continue
        try:
            frame = visitor.frame()
        except (socket.timeout, ssl.SSLWantReadError):
            continue
        if isinstance(frame, hyperframe.frame.SettingsFrame) and 4 in frame.settings:
            window[1] += frame.settings[4] - 65535
        if isinstance(frame, hyperframe.frame.WindowUpdateFrame):
            window[frame.stream_id if frame.stream_id in window else 0] += frame.window_increment
            quiet_since = time.monotonic()
    grown = resident() - before
    visitor.tls.settimeout(10)
    if sent >= total:
        tp.fail("the whole upload was taken by a local server that reads nothing")
    if grown > 4096 and os.environ.get("GATEWAY_SANITIZED") != "1":
        tp.fail(f"the gateway grew by {grown} KiB holding an upload of which {sent} bytes came")
    print(f"figure: {sent} bytes taken for a local server that reads nothing, gateway grew "
          f"{grown} KiB")
    block = encoder.encode([(":method", "GET"), (":scheme", "https"),
                            (":authority", f"{HOST}:{port}"), (":path", "/index.html")])
    visitor.send(hyperframe.frame.HeadersFrame(3, data=block, flags=["END_HEADERS", "END_STREAM"]))
    body, done = b"", False
    while not done:
        frame = visitor.frame()
        if frame is None:
            tp.fail("the connection ended beside the held upload")
        if frame.stream_id == 3 and isinstance(frame, hyperframe.frame.DataFrame):
            body += frame.data
        done = frame.stream_id == 3 and "END_STREAM" in frame.flags
    if b"hello over h2" not in body:
        tp.fail(f"the other stream came as {body[:100]!r}")


def case_stalled():
    port = start_all("-answer-idle", "1s")
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.set_alpn_protocols(["h2"])
    raw = socket.socket()
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    raw.settimeout(10)
    raw.connect(("127.0.0.1", port))
    tls = context.wrap_socket(raw, server_hostname=HOST)
    connection = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    connection.initiate_connection()
    connection.increment_flow_control_window(64 * 1024 * 1024)
    connection.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 2**31 - 1})
    connection.send_headers(1, [(":method", "GET"), (":scheme", "https"), (":authority", HOST),
                                (":path", "/big.bin")], end_stream=True)
    tls.sendall(connection.data_to_send())
    time.sleep(0.5)  # the answer fills every buffer on the way, and the visitor reads nothing
    started = time.monotonic()
    while time.monotonic() - started < 2.5:  # another visitor meanwhile
        body, written = curl(port, "/index.html", timeout=5)
        if b"hello over h2" not in body or not written.startswith("2 200"):
            tp.fail(f"another visitor got {written} beside the stalled one")
    tp.wait_for(10, "the stalled connection's end in the log",
                lambda: "took no byte for the -answer-idle time" in tp.log_of("gateway"))
    got = 0
    try:
        while True:
            piece = tls.recv(1 << 20)
            if not piece:
                break
            got += len(piece)
    except (ConnectionError, ssl.SSLError, socket.timeout):
        pass
    if got >= 24 * 1024 * 1024:
        tp.fail(f"the stalled visitor got the whole answer ({got} bytes)")
    if tp.log_of("gateway").count("took no byte for the -answer-idle time") != 1:
        tp.fail("the stall was not logged once")


def case_routing():
    port = start_all()
    other_site = tempfile.mkdtemp(prefix="h2-other.")
    atexit.register(shutil.rmtree, other_site, True)
    with open(os.path.join(other_site, "index.html"), "w") as f:
        f.write("the other tunnel\n")
    tp.start("other-local", [sys.executable, os.path.join(E2E, "local_server.py"), other_site])
    other_port = int(tp.wait_for(10, "the other local server", lambda: re.search(
        r"^port (\d+)$", open(os.path.join(tp.work, "other-local.out")).read(), re.M)).group(1))
    control = int(re.search(r"control 127.0.0.1:(\d+)", tp.log_of("gateway")).group(1))
    tp.start_client(client_binary, "other-client", control, other_port, "h2-other")
    visitor = RawVisitor(port)
    encoder = hpack.Encoder()  # one connection, one table: each block after the first leans on it
    streams = {1: (HOST, 200, b"hello over h2"), 3: ("h2-other.localhost", 200, b"the other tunnel"),
               5: ("h2-nobody.localhost", 404, b"No tunnel is registered"),
               7: (HOST, 200, b"hello over h2")}
    for stream, (authority, _, _) in streams.items():
        block = encoder.encode([(":method", "GET"), (":scheme", "https"),
                                (":authority", f"{authority}:{port}"), (":path", "/index.html")])
        visitor.send(hyperframe.frame.HeadersFrame(stream, data=block,
                                                   flags=["END_HEADERS", "END_STREAM"]))
    partial, done = {}, {}
    while len(done) < len(streams):
        frame = visitor.frame()
        if frame is None:
            tp.fail(f"the connection ended with answers for {sorted(done)}")
        status, body = partial.get(frame.stream_id, (None, b""))
        if isinstance(frame, hyperframe.frame.HeadersFrame):
            status = int(dict(visitor.decoder.decode(frame.data))[":status"])
        if isinstance(frame, hyperframe.frame.DataFrame):
            body += frame.data
        partial[frame.stream_id] = (status, body)
        if "END_STREAM" in frame.flags:
            done[frame.stream_id] = partial[frame.stream_id]
    for stream, (authority, status, text) in streams.items():
        got_status, got_body = done[stream]
        if got_status != status or text not in got_body:
            tp.fail(f"stream {stream} for {authority} came as {got_status}: {got_body[:120]!r}")
    log = tp.log_of("gateway")
    if len(re.findall(r"h2-test GET /index.html: ", log)) != 2 or \
            len(re.findall(r"h2-other GET /index.html: ", log)) != 1:
        tp.fail("the streams did not reach their tunnels once each")


def case_handover():
    handover = os.path.join(site, "handover.sock")
    port = start_all("-handover", handover)
    visitor = RawVisitor(port)
    visitor.send(*head_in_pieces(1, request_block("/index.html", []), 1))
    status, _, _ = visitor.answer(1)
    if status != 200:
        tp.fail(f"the first stream got {status}")
    base = ["-listen", "127.0.0.1:0", "-public", "127.0.0.1:0", "-web", "127.0.0.1:0"]
    done = run([gateway_binary, "-upgrade", handover, *base, *tls_options, "-handover", handover])
    found = re.fullmatch(r"upgraded to pid (\d+)", done.stdout.decode().strip())
    if not found:
        tp.fail(f"the upgrade said {done.stdout!r} {done.stderr!r}")
    successors.append(int(found.group(1)))
    visitor.tls.settimeout(10)
    while True:
        frame = visitor.frame()
        if frame is None:
            tp.fail("the old gateway ended the HTTP/2 connection without GOAWAY")
        if isinstance(frame, hyperframe.frame.GoAwayFrame):
            break
    if frame.error_code != 0 or frame.last_stream_id != 1:
        tp.fail(f"GOAWAY came with error {frame.error_code}, last stream {frame.last_stream_id}")
    if visitor.frame() is not None:
        tp.fail("the old gateway sent more after its GOAWAY")
    tp.wait_for(10, "the old gateway's exit", lambda: tp._started[0].poll() is not None)
    try:
        fresh = RawVisitor(port)  # the next process's
        fresh.send(*head_in_pieces(1, request_block("/index.html", []), 1))
        status, _, body = fresh.answer(1)
    except (ConnectionError, ssl.SSLError) as e:
        tp.fail(f"the next gateway's connection failed: {e}")
    if status != 200 or b"hello over h2" not in body:
        tp.fail(f"the next gateway answered {status}")


def case_upgrade():
    port = start_all()
    visitor = RawVisitor(port)
    settings = visitor.frame()
    if not isinstance(settings, hyperframe.frame.SettingsFrame) or settings.settings.get(8) != 1:
        tp.fail(f"the gateway's SETTINGS offer no extended CONNECT: {settings}")
    block = hpack.Encoder().encode([(":method", "CONNECT"), (":protocol", "echo"),
                                    (":scheme", "https"), (":authority", HOST),
                                    (":path", "/echo-upgrade")])
    visitor.send(hyperframe.frame.HeadersFrame(1, data=block, flags=["END_HEADERS"]))
    fields, echoed = {}, b""
    sent = [b"first piece ", os.urandom(100000), b" last piece"]

    def read_until(done):
        nonlocal echoed
        while not done():
            frame = visitor.frame()
            if frame is None:
                tp.fail(f"the connection ended; echoed {len(echoed)} bytes")
            if frame.stream_id != 1:
                continue
            if isinstance(frame, hyperframe.frame.RstStreamFrame):
                tp.fail(f"the switched stream was reset: {frame.error_code}")
            if isinstance(frame, hyperframe.frame.HeadersFrame):
                fields.update(visitor.decoder.decode(frame.data))
            if isinstance(frame, hyperframe.frame.DataFrame):
                echoed += frame.data
                if frame.data:
                    visitor.send(hyperframe.frame.WindowUpdateFrame(0, len(frame.data)),
                                 hyperframe.frame.WindowUpdateFrame(1, len(frame.data)))

    read_until(lambda: fields)
    if fields.get(":status") != "200":
        tp.fail(f"the extended CONNECT was answered {fields}")
    whole = b"".join(sent)
    for at in range(0, len(whole), 16000):  # within the stream's window: what came back is given
        visitor.send(hyperframe.frame.DataFrame(1, data=whole[at:at + 16000]))
        read_until(lambda: len(echoed) >= min(len(whole), at + 16000) - 32000)
    read_until(lambda: len(echoed) >= len(whole))
    if echoed != b"".join(sent):
        tp.fail(f"the switched stream echoed {len(echoed)} bytes, not what was sent")
    visitor.send(hyperframe.frame.DataFrame(1, data=b"", flags=["END_STREAM"]))
    visitor.send(hyperframe.frame.RstStreamFrame(1, error_code=8))  # CANCEL
    visitor.send(*head_in_pieces(3, request_block("/index.html", []), 1))
    status, _, body = visitor.answer(3)
    if status != 200 or b"hello over h2" not in body:
        tp.fail(f"the connection did not go on after the switched stream: {status}")


write_site()
globals()["case_" + case]()
print(f"{case}: ok")
