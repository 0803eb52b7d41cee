"""The HTTP/2 attack suite's rig and attacks, shared by the suite (attack_test.py) and the
one-off measurement (bench/http2_attacks.py): the built gateway with -public-tls and a
certificate of its own, a real tunnel client and the end-to-end local server, all on loopback
ports the system picks; visitors that speak HTTP/2 over TLS, with python3-h2's frame layer
writing the frames (the state machine would refuse to send most of them), and a plain HTTP/1.1
visitor over TLS through the same tunnel as the one whose requests must go on being served.
Every process started is stopped by its PID on every exit path."""
import atexit
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

try:
    import hpack
    from hyperframe import frame as hf
except ImportError:
    print("skipped: this python3 has no python3-h2 (apt install python3-h2)", file=sys.stderr)
    sys.exit(77)

HERE = os.path.dirname(os.path.abspath(__file__))
LOCAL_SERVER = os.path.join(HERE, "..", "..", "e2e", "local_server.py")
SUBDOMAIN = "h2-attack"
HOST = SUBDOMAIN + ".localhost"
BIG_FILE_SIZE = 8 * 1024 * 1024
ENHANCE_YOUR_CALM = 0xB


class RigError(Exception):
    pass


def wait_until(limit, what, check):
    """check()'s first true value within `limit` seconds, tried every 50 ms."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.05)
    raise RigError(f"timed out after {limit} s waiting for {what}")


class Rig:
    """The gateway, the tunnel client and the local server; stop() (also at exit and on
    SIGTERM) ends them by PID and removes the work folder."""

    def __init__(self, gateway_binary, client_binary, gateway_options=()):
        self.work = tempfile.mkdtemp(prefix="h2-attack.")
        self.processes = []
        atexit.register(self.stop)
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
        self.make_site()
        self.make_certificate()
        self.start_local_server()
        self.start_gateway(gateway_binary, gateway_options)
        self.start_client(client_binary)

    def start(self, name, argv):
        out = open(os.path.join(self.work, name + ".log"), "wb")
        process = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL)
        self.processes.append(process)
        return process

    def log(self, name):
        try:
            with open(os.path.join(self.work, name + ".log"), "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def make_site(self):
        os.makedirs(os.path.join(self.work, "site"))
        with open(os.path.join(self.work, "site", "index.html"), "w") as f:
            f.write("hello\n")
        with open(os.path.join(self.work, "site", "big.bin"), "wb") as f:
            f.write(os.urandom(BIG_FILE_SIZE))

    def make_certificate(self):
        done = subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-nodes", "-days", "1", "-subj", "/CN=" + HOST, "-addext",
             "subjectAltName=DNS:" + HOST, "-keyout", os.path.join(self.work, "gateway.key"),
             "-out", os.path.join(self.work, "gateway.crt")],
            capture_output=True, timeout=30)
        if done.returncode != 0:
            raise RigError("openssl: " + done.stderr.decode()[-300:])

    def start_local_server(self):
        self.start("local", [sys.executable, LOCAL_SERVER, os.path.join(self.work, "site")])
        line = wait_until(10, "the local server", lambda: re.search(r"^port (\d+)$",
                                                                    self.log("local"), re.M))
        self.local_port = int(line.group(1))

    def start_gateway(self, binary, options):
        self.gateway = self.start("gateway", [
            binary, "-listen", "127.0.0.1:0", "-public", "127.0.0.1:0", "-web", "127.0.0.1:0",
            "-public-tls", "127.0.0.1:0", "-tls-cert", os.path.join(self.work, "gateway.crt"),
            "-tls-key", os.path.join(self.work, "gateway.key"), *options])
        line = wait_until(10, "the gateway's listening line", lambda: self.gateway.poll() is None
                          and re.search(r"listening: control 127\.0\.0\.1:(\d+) .*"
                                        r"public-tls 127\.0\.0\.1:(\d+)", self.log("gateway")))
        self.control_port, self.tls_port = int(line.group(1)), int(line.group(2))

    def start_client(self, binary):
        self.start("client", [binary, "-gateway", f"127.0.0.1:{self.control_port}",
                              "-subdomain", SUBDOMAIN, str(self.local_port)])
        wait_until(10, "the client's status screen", lambda: "Online" in self.log("client"))

    def gateway_alive(self):
        return self.gateway.poll() is None

    def stop(self):
        for process in self.processes:
            if process.poll() is None:
                process.terminate()
        for process in self.processes:
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        self.processes = []
        if os.environ.get("KEEP_WORK") != "1":
            shutil.rmtree(self.work, ignore_errors=True)


def tls_socket(rig, alpn, timeout=10):
    """A TLS connection to the gateway's -public-tls port for HOST, the protocol agreed."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.set_alpn_protocols([alpn])
    raw = socket.create_connection(("127.0.0.1", rig.tls_port), timeout=timeout)
    sock = context.wrap_socket(raw, server_hostname=HOST)
    if sock.selected_alpn_protocol() != alpn:
        sock.close()
        raise RigError(f"the gateway did not agree on {alpn}")
    return sock


def probe(rig, path="/index.html"):
    """The other visitor: one HTTP/1.1 request over TLS through the tunnel, on a connection of
    its own. (status, seconds taken); status 0 when it failed."""
    started = time.monotonic()
    try:
        sock = tls_socket(rig, "http/1.1", timeout=5)
    except (OSError, RigError):
        return 0, time.monotonic() - started
    try:
        sock.sendall(f"GET {path} HTTP/1.1\r\nHost: {HOST}\r\nConnection: close\r\n\r\n".encode())
        got = b""
        while True:
            piece = sock.recv(65536)
            if not piece:
                break
            got += piece
        match = re.match(rb"HTTP/1\.1 (\d{3}) ", got)
        ok = match and got.endswith(b"hello\n")
        return (int(match.group(1)) if ok else 0), time.monotonic() - started
    except OSError:
        return 0, time.monotonic() - started
    finally:
        sock.close()


class Prober(threading.Thread):
    """Probes one after another, `pause` apart, until stopped: their statuses and times."""

    def __init__(self, rig, pause=0.02):
        super().__init__(daemon=True)
        self.rig, self.pause = rig, pause
        self.results = []
        self.halt = threading.Event()

    def run(self):
        while not self.halt.is_set():
            self.results.append(probe(self.rig))
            self.halt.wait(self.pause)

    def stop(self):
        self.halt.set()
        self.join(15)
        return self.results


# Frames as the wire carries them. The frame classes of python3-h2's frame layer write the
# well-formed ones; those it will not write (a zero increment) are put together by hand.
def raw_frame(kind, flags, stream_id, payload=b""):
    n = len(payload)
    return bytes([n >> 16 & 0xFF, n >> 8 & 0xFF, n & 0xFF, kind, flags]) + \
        (stream_id & 0x7FFFFFFF).to_bytes(4, "big") + payload


PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


class Visitor:
    """An HTTP/2 connection over TLS that writes whatever frames it is told to, and reads what
    the gateway sends back as frames: GOAWAYs, resets, answers' statuses. Its TLS runs over
    memory buffers, so that what arrived before the gateway reset the connection (it does when
    it closes with the flood unread) is still read: a TLS socket whose write failed reads
    nothing more."""

    def __init__(self, rig, settings=None):
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.set_alpn_protocols(["h2"])
        self.sock = socket.create_connection(("127.0.0.1", rig.tls_port), timeout=10)
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = context.wrap_bio(self.incoming, self.outgoing, server_hostname=HOST)
        self.encoder, self.decoder = hpack.Encoder(), hpack.Decoder()
        self.buffer = b""
        self.goaway = None  # the error code of the GOAWAY received
        self.resets = {}  # stream id -> error code
        self.statuses = {}  # stream id -> :status
        self.data = {}  # stream id -> DATA bytes received
        self.ended = False  # the gateway closed the connection
        self.send_failed = False
        self.next_stream = 1
        self.handshake()
        self.send(PREFACE + hf.SettingsFrame(0, settings=settings or {}).serialize())
        # The gateway's SETTINGS, acknowledged before any attack: an ACK written later could
        # fall inside a header block that an attack is writing.
        self.settings_seen = False
        deadline = time.monotonic() + 10
        while not self.settings_seen and not self.ended and time.monotonic() < deadline:
            self.read_frames(0.1)
        if not self.settings_seen:
            raise RigError("no SETTINGS from the gateway")

    def handshake(self):
        deadline = time.monotonic() + 10
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self.flush()
                if time.monotonic() > deadline or not self.pull(deadline - time.monotonic()):
                    raise RigError("no TLS handshake with the gateway")
        self.flush()
        if self.tls.selected_alpn_protocol() != "h2":
            raise RigError("the gateway did not agree on h2")

    def flush(self):
        pending = self.outgoing.read()
        if pending and not self.send_failed:
            try:
                self.sock.sendall(pending)
            except OSError:
                self.send_failed = True
        return not self.send_failed

    def pull(self, seconds):
        """Moves what the socket has (waiting up to `seconds`) into the TLS buffers: False
        at the connection's end."""
        self.sock.settimeout(max(0.001, seconds))
        try:
            piece = self.sock.recv(65536)
        except socket.timeout:
            return True
        except OSError:
            piece = b""
        if not piece:
            self.incoming.write_eof()
            return False
        self.incoming.write(piece)
        return True

    def send(self, data):
        """False once the gateway takes no more: what follows reads the end."""
        if self.send_failed:
            return False
        self.tls.write(data)
        return self.flush()

    def open_stream(self):
        stream_id = self.next_stream
        self.next_stream += 2
        return stream_id

    def request_block(self, path="/index.html", method="GET", extra=()):
        return self.encoder.encode([(":method", method), (":scheme", "https"),
                                    (":authority", HOST), (":path", path), *extra])

    def request(self, path="/index.html", end_stream=True, stream_id=None):
        stream_id = stream_id or self.open_stream()
        flags = ["END_HEADERS"] + (["END_STREAM"] if end_stream else [])
        self.send(hf.HeadersFrame(stream_id, data=self.request_block(path), flags=flags)
                  .serialize())
        return stream_id

    def read_frames(self, seconds):
        """Reads and handles frames for up to `seconds`, or until the gateway closes."""
        deadline = time.monotonic() + seconds
        while not self.ended:
            alive = self.pull(deadline - time.monotonic())
            while True:
                try:
                    piece = self.tls.read(65536)
                except ssl.SSLWantReadError:
                    break
                except (ssl.SSLZeroReturnError, ssl.SSLError):
                    piece = b""
                if not piece:  # the end, with or without TLS's own
                    alive = False
                    break
                self.buffer += piece
            self.take_frames()
            if not alive:
                self.ended = True
            if time.monotonic() >= deadline:
                break

    def take_frames(self):
        while len(self.buffer) >= 9:
            length = int.from_bytes(self.buffer[:3], "big")
            if len(self.buffer) < 9 + length:
                return
            kind, flags = self.buffer[3], self.buffer[4]
            stream_id = int.from_bytes(self.buffer[5:9], "big") & 0x7FFFFFFF
            payload = self.buffer[9:9 + length]
            self.buffer = self.buffer[9 + length:]
            self.on_frame(kind, flags, stream_id, payload)

    def on_frame(self, kind, flags, stream_id, payload):
        if kind == 0x7:
            self.goaway = int.from_bytes(payload[4:8], "big")
        elif kind == 0x3:
            self.resets[stream_id] = int.from_bytes(payload[:4], "big")
        elif kind == 0x1:  # the gateway's blocks fit one frame each
            block = payload
            if flags & 0x8:  # PADDED
                block = block[1:len(block) - block[0]]
            if flags & 0x20:  # PRIORITY
                block = block[5:]
            fields = dict(self.decoder.decode(block, raw=True))
            if b":status" in fields:
                self.statuses[stream_id] = int(fields[b":status"])
        elif kind == 0x0:
            self.data[stream_id] = self.data.get(stream_id, b"") + payload
        elif kind == 0x4 and not flags & 0x1:
            self.settings_seen = True
            self.send(hf.SettingsFrame(0, flags=["ACK"]).serialize())

    def until_closed(self, seconds):
        """Reads until the gateway closes the connection; whether it did within `seconds`."""
        self.read_frames(seconds)
        return self.ended

    def close(self):
        self.sock.close()


def serves_http2(rig):
    """A new HTTP/2 visitor's request is answered 200 with the page."""
    visitor = Visitor(rig)
    try:
        stream_id = visitor.request()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not visitor.ended and \
                visitor.data.get(stream_id, b"") != b"hello\n":
            visitor.read_frames(0.2)
        return visitor.statuses.get(stream_id) == 200 and visitor.data.get(stream_id) == b"hello\n"
    finally:
        visitor.close()


def in_batches(visitor, frames, batch=64):
    """Writes frames a batch per write, as a flooding visitor does, until the gateway stops
    taking them or says GOAWAY. Between batches it reads what came: a gateway that closes a
    connection with bytes unread resets it, and a visitor still writing may lose the GOAWAY
    before it reads it."""
    for at in range(0, len(frames), batch):
        if not visitor.send(b"".join(frames[at:at + batch])):
            return
        visitor.read_frames(0)
        if visitor.goaway is not None or visitor.ended:
            return


# The attacks. Each floods one connection and returns; the caller reads the gateway's reaction.
# `rounds` scales a flood for the measurement, which keeps it up for seconds.
def rapid_reset(visitor, rounds=1):
    frames = []
    for _ in range(1000 * rounds):
        stream_id = visitor.open_stream()
        frames.append(hf.HeadersFrame(stream_id, data=visitor.request_block("/index.html"),
                                      flags=["END_HEADERS", "END_STREAM"]).serialize())
        frames.append(hf.RstStreamFrame(stream_id, error_code=0x8).serialize())
    in_batches(visitor, frames, batch=32)


def continuation_flood(visitor, rounds=1):
    stream_id = visitor.open_stream()
    visitor.send(hf.HeadersFrame(stream_id, data=visitor.request_block(), flags=[]).serialize())
    in_batches(visitor, [hf.ContinuationFrame(stream_id, data=b"").serialize()] *
               (10000 * rounds))


def header_block_size(visitor, rounds=1):
    # Fields sent as literals never indexed, so that the block is as big as what it carries.
    stream_id = visitor.open_stream()
    block = visitor.request_block() + hpack.Encoder().encode(
        [hpack.NeverIndexedHeaderTuple(f"x-big-{i}", "v" * 4000) for i in range(24 * rounds)],
        huffman=False)
    pieces = [block[at:at + 16384] for at in range(0, len(block), 16384)]
    frames = [hf.HeadersFrame(stream_id, data=pieces[0], flags=[]).serialize()]
    frames += [hf.ContinuationFrame(stream_id, data=p).serialize() for p in pieces[1:-1]]
    frames.append(hf.ContinuationFrame(stream_id, data=pieces[-1], flags=["END_HEADERS"])
                  .serialize())
    in_batches(visitor, frames, batch=4)


def hpack_bomb(visitor, rounds=1):
    """A 3.9 KB field put in the gateway's table once (beside the request's own fields, so that
    none of them pushes it out), then blocks of one-byte references to it: each 16 KB block
    decodes to 63 MB. Returns the bombs' stream ids."""
    visitor.send(hf.HeadersFrame(visitor.open_stream(), flags=["END_HEADERS", "END_STREAM"],
                                 data=visitor.request_block(extra=[("x-bomb", "b" * 3900)]))
                 .serialize())
    bombs = []
    for _ in range(20 * rounds):
        stream_id = visitor.open_stream()
        head = visitor.request_block()
        index = visitor.encoder.header_table.search(b"x-bomb", b"b" * 3900)[0]
        block = head + bytes([0x80 | index]) * (16000 - len(head))
        if not visitor.send(hf.HeadersFrame(stream_id, data=block,
                                            flags=["END_HEADERS", "END_STREAM"]).serialize()):
            break
        bombs.append(stream_id)
    return bombs


def settings_flood(visitor, rounds=1):
    in_batches(visitor, [hf.SettingsFrame(0).serialize()] * (1000 * rounds))


def too_many_settings(visitor, rounds=1):
    """One SETTINGS frame of 100 entries: the library's own bound (32) refuses it."""
    visitor.send(raw_frame(0x4, 0, 0, b"".join(
        (0x4).to_bytes(2, "big") + (65535).to_bytes(4, "big") for _ in range(100))))


def ping_flood(visitor, rounds=1):
    in_batches(visitor, [hf.PingFrame(0, opaque_data=b"attack!!").serialize()] *
               (1000 * rounds))


def priority_flood(visitor, rounds=1):
    in_batches(visitor, [hf.PriorityFrame(2 * i + 1, depends_on=0, stream_weight=15).serialize()
                         for i in range(2000 * rounds)])


def tiny_window_updates(visitor, rounds=1):
    in_batches(visitor, [hf.WindowUpdateFrame(0, window_increment=1).serialize()] *
               (2000 * rounds))


def zero_window_update(visitor, rounds=1):
    """A zero increment on the connection: the library's protocol error."""
    visitor.send(raw_frame(0x8, 0, 0, (0).to_bytes(4, "big")))


def reset_flood(visitor, rounds=1):
    """Resets of a stream that was answered and closed, over and over."""
    stream_id = visitor.request()
    visitor.read_frames(1)
    in_batches(visitor, [hf.RstStreamFrame(stream_id, error_code=0x8).serialize()] *
               (2000 * rounds))


def empty_data_flood(visitor, rounds=1):
    stream_id = visitor.open_stream()
    visitor.send(hf.HeadersFrame(stream_id, data=visitor.request_block("/echo", "POST"),
                                 flags=["END_HEADERS"]).serialize())
    in_batches(visitor, [hf.DataFrame(stream_id, data=b"").serialize()] * (2000 * rounds))


def unknown_frames(visitor, rounds=1):
    # By hand: the frame layer writes an extension frame's length as 0.
    in_batches(visitor, [raw_frame(0xFA, 0, 0, b"xyz")] * (1000 * rounds))


def stream_id_reused(visitor, rounds=1):
    visitor.request(stream_id=1)
    visitor.read_frames(1)
    visitor.request(stream_id=1)


def stream_id_skipped_back(visitor, rounds=1):
    visitor.request(stream_id=7)
    visitor.request("/index.html?lower", stream_id=3)


def even_stream_id(visitor, rounds=1):
    visitor.request(stream_id=2)


def too_many_streams(visitor, rounds=1):
    """Every stream the gateway's SETTINGS allow, and 50 more at once, each held open by a
    server-sent-events answer. Returns the stream ids."""
    ids = [visitor.open_stream() for _ in range(128 + 50)]
    in_batches(visitor, [hf.HeadersFrame(i, data=visitor.request_block("/events"),
                                         flags=["END_HEADERS", "END_STREAM"]).serialize()
                         for i in ids], batch=16)
    return ids
