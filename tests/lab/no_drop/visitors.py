"""The no-drop lab's visitors, all on loopback: a steady load of keep-alive requests over HTTP
and HTTPS spread over the tunnels, WebSockets exchanging numbered messages, slow transfers whose
hash is compared, and the probe that says whether every tunnel serves. Each keeps counts that the
lab reads before and after an event."""
import collections
import hashlib
import http.client
import os
import socket
import ssl
import threading
import time

from local_server import BLOCK, payload_block

TIMEOUT = 20  # seconds a visitor waits for any one read
TRANSFER_SIZE = 20 * 1024 * 1024


class _Loopback:
    """Connects to the gateway on 127.0.0.1 whatever the name in the Host header (and SNI)."""

    def connect(self):
        self.sock = socket.create_connection(("127.0.0.1", self.port), self.timeout)
        if hasattr(self, "_context"):
            self.sock = self._context.wrap_socket(self.sock, server_hostname=self.host)


class HttpConnection(_Loopback, http.client.HTTPConnection):
    pass


class HttpsConnection(_Loopback, http.client.HTTPSConnection):
    pass


class Target:
    """Where a visitor goes: a tunnel's name, the gateway's port for the scheme, the CA to trust."""

    def __init__(self, subdomain, scheme, port, ca_file):
        self.subdomain, self.scheme, self.port, self.ca_file = subdomain, scheme, port, ca_file

    def connection(self):
        host = f"{self.subdomain}.localhost"
        if self.scheme == "http":
            return HttpConnection(host, self.port, timeout=TIMEOUT)
        context = ssl.create_default_context(cafile=self.ca_file)
        return HttpsConnection(host, self.port, timeout=TIMEOUT, context=context)


class Counts:
    """Counters shared by a visitor's threads; failures keep their last few texts."""

    def __init__(self, *names):
        self.lock = threading.Lock()
        self.values = {name: 0 for name in names}
        self.samples = collections.deque(maxlen=20)

    def add(self, name, amount=1, sample=None):
        with self.lock:
            self.values[name] += amount
            if sample:
                self.samples.append(sample[:160])

    def snapshot(self):
        with self.lock:
            return dict(self.values), list(self.samples)


# A kept connection that the gateway closed before any byte of the answer: a browser sends the
# request again on a new connection, and so does this visitor, once.
_CLOSED_BEFORE_ANSWER = (http.client.RemoteDisconnected, BrokenPipeError, ConnectionResetError)


class Load:
    """Keep-alive GETs of the tunnels' /who and /page.html at about `rate` a second in all, each
    thread holding one connection per target it owns. Counts: ok, failed (a wrong status or
    body, or an error), retried (sent again after a kept connection closed unanswered). Each
    request has a serial number, kept when it is sent again, so that a failure can be told
    from the requests that were in flight at a given moment."""

    def __init__(self, tunnels_for, threads, rate, page):
        self.tunnels_for, self.threads, self.rate, self.page = tunnels_for, threads, rate, page
        self.counts = Counts("ok", "failed", "retried")
        self.serial = 0  # of the last request begun
        self.under_way = {}  # thread index -> serial of its request in flight
        self.failed_serials, self.retried_serials = [], []
        self.running = True
        self.workers = [threading.Thread(target=self._run, args=(i,), daemon=True)
                        for i in range(threads)]

    def start(self):
        for worker in self.workers:
            worker.start()

    def stop(self):
        self.running = False
        for worker in self.workers:
            worker.join(TIMEOUT + 5)

    def in_flight(self):
        """The serials of the requests in flight now, and the serial of the last one begun."""
        with self.counts.lock:
            return set(self.under_way.values()), self.serial

    def _begin(self, index):
        with self.counts.lock:
            self.serial += 1
            self.under_way[index] = self.serial
            return self.serial

    def _end(self, index, serial, outcome, sample=None):
        with self.counts.lock:
            del self.under_way[index]
            if outcome == "failed":
                self.failed_serials.append(serial)
            elif outcome == "retried":
                self.retried_serials.append(serial)
        self.counts.add(outcome, sample=sample)

    def _exchange(self, connection, tunnel, path):
        connection.request("GET", path)
        answer = connection.getresponse()
        body = answer.read()
        expected = f"{tunnel.server_port}\n".encode() if path == "/who" else self.page
        if answer.status != 200 or body != expected:
            raise ValueError(f"{answer.status} {body[:80]!r}")
        if answer.will_close:
            connection.close()

    def _run(self, index):
        kept = {}
        period = self.threads / self.rate
        sent = 0
        next_at = time.monotonic() + period * index / self.threads
        while self.running:
            time.sleep(max(0.0, next_at - time.monotonic()))
            next_at += period
            targets = self.tunnels_for(index, self.threads)
            if not targets:
                continue
            tunnel, scheme = targets[sent % len(targets)]
            path = "/who" if sent % 2 == 0 else "/page.html"
            sent += 1
            key = (tunnel.subdomain, scheme)
            connection = kept.get(key)
            reused = connection is not None and connection.sock is not None
            if connection is None:
                connection = kept[key] = tunnel.target(scheme).connection()
            serial = self._begin(index)
            try:
                self._exchange(connection, tunnel, path)
                self._end(index, serial, "ok")
                continue
            except _CLOSED_BEFORE_ANSWER as error:
                connection.close()
                if not reused:
                    self._end(index, serial, "failed", f"{key} {path}: {error!r}")
                    continue
            except (OSError, http.client.HTTPException, ValueError) as error:
                connection.close()
                self._end(index, serial, "failed", f"{key} {path}: {error!r}")
                continue
            try:
                self._exchange(connection, tunnel, path)
                self._end(index, serial, "retried")
            except (OSError, http.client.HTTPException, ValueError) as error:
                connection.close()
                self._end(index, serial, "failed", f"{key} {path} sent again: {error!r}")
        for connection in kept.values():
            connection.close()


def _masked_frame(payload):
    mask = os.urandom(4)
    return bytes([0x81, 0x80 | len(payload)]) + mask + bytes(
        b ^ mask[i % 4] for i, b in enumerate(payload))


def _read_head(sock):
    """An answer's head, read a byte at a time so that nothing past it is taken."""
    head = b""
    while b"\r\n\r\n" not in head:
        piece = sock.recv(1)
        if not piece:
            raise ConnectionError(f"the connection ended in the head: {head[:60]!r}")
        head += piece
    return head


class WebSocket:
    """One WebSocket to a tunnel's /ws sending "1", "2", ... every `interval` seconds and checking
    that they come back in order. A message missing from the echoes while the connection lives
    counts lost. A connection that ends, or sends nothing back for 5 s while messages are out,
    counts a drop and its messages out as unanswered; then a new one starts, numbering afresh.
    Counts: sent, echoed, lost, reordered, drops, unanswered."""

    STALL = 5

    def __init__(self, tunnel, scheme, interval):
        self.tunnel, self.scheme, self.interval = tunnel, scheme, interval
        self.counts = Counts("sent", "echoed", "lost", "reordered", "drops", "unanswered")
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self.thread.start()

    def stop(self):
        self.running = False
        self.thread.join(self.STALL + TIMEOUT + 5)

    def _open(self):
        target = self.tunnel.target(self.scheme)
        connection = target.connection()
        connection.connect()
        sock = connection.sock
        key = "dGhlIHNhbXBsZSBub25jZQ=="
        sock.sendall((f"GET /ws HTTP/1.1\r\nHost: {target.subdomain}.localhost\r\n"
                      f"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                      f"Sec-WebSocket-Version: 13\r\n\r\n").encode())
        head = _read_head(sock)
        if not head.startswith(b"HTTP/1.1 101"):
            raise ConnectionError(f"no upgrade: {head[:60]!r}")
        return sock

    def _run(self):
        while self.running:
            try:
                sock = self._open()
            except (OSError, ConnectionError) as error:
                self.counts.add("drops", sample=f"open: {error!r}")
                time.sleep(0.5)
                continue
            self._exchange(sock)
            sock.close()

    def _exchange(self, sock):
        """Sends and reads in turn on one thread: a message every interval, and whatever came
        back, gathered until a frame is whole however the bytes were split."""
        sock.settimeout(self.interval)
        sent = expected = 1
        last_echo = next_send = time.monotonic()
        sending, pending = True, b""
        while sending or expected < sent:
            now = time.monotonic()
            if sending and now >= next_send:
                sending = self.running
                if sending:
                    try:
                        sock.sendall(_masked_frame(str(sent).encode()))
                    except OSError as error:
                        return self._dropped(sent - expected, f"send: {error!r}")
                    self.counts.add("sent")
                    sent += 1
                    next_send += self.interval
            if expected < sent and now - last_echo > self.STALL:
                return self._dropped(sent - expected, "no echo for 5 s")
            try:
                piece = sock.recv(65536)
            except socket.timeout:
                continue
            except OSError as error:
                return self._dropped(sent - expected, f"read: {error!r}")
            if not piece:
                return self._dropped(sent - expected, "the connection ended")
            pending += piece
            while len(pending) >= 2 and len(pending) >= 2 + (pending[1] & 0x7F):
                if pending[0] != 0x81 or pending[1] & 0x7F >= 126:
                    return self._dropped(sent - expected, f"not an echo: {pending[:8]!r}")
                size = 2 + pending[1]
                number, pending = int(pending[2:size]), pending[size:]
                last_echo = time.monotonic()
                self.counts.add("echoed")
                if number > expected:
                    self.counts.add("lost", number - expected,
                                    sample=f"{expected}..{number - 1} lost")
                    expected = number + 1
                elif number < expected:
                    self.counts.add("reordered", sample=f"{number} after {expected - 1}")
                else:
                    expected += 1

    def _dropped(self, unanswered, why):
        self.counts.add("unanswered", unanswered)
        self.counts.add("drops", sample=why)


def expected_download_sha256():
    digest = hashlib.sha256()
    for k in range(TRANSFER_SIZE // BLOCK):
        digest.update(payload_block(k))
    return digest.hexdigest()


class Transfer:
    """A slow 20 MiB download or upload through a tunnel, on a thread of its own; `outcome` is
    "hash equal", "hash differs" or the error, and `ended` when it did."""

    def __init__(self, kind, tunnel, scheme, seconds, download_sha256):
        self.kind, self.tunnel, self.scheme, self.seconds = kind, tunnel, scheme, seconds
        self.download_sha256 = download_sha256
        self.outcome, self.ended = None, None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def wait(self, seconds):
        self.thread.join(seconds)
        return self.outcome or "still running"

    def _run(self):
        connection = self.tunnel.target(self.scheme).connection()
        try:
            self.outcome = self._download(connection) if self.kind == "download" else \
                self._upload(connection)
        except (OSError, http.client.HTTPException, ValueError) as error:
            self.outcome = f"error {error!r}"
        finally:
            connection.close()
            self.ended = time.monotonic()

    def _download(self, connection):
        connection.request("GET", f"/slow-download/{TRANSFER_SIZE}/{self.seconds}")
        answer = connection.getresponse()
        digest, size = hashlib.sha256(), 0
        while True:
            piece = answer.read(BLOCK)
            if not piece:
                break
            digest.update(piece)
            size += len(piece)
        if answer.status != 200 or size != TRANSFER_SIZE:
            return f"error {answer.status}, {size} bytes"
        return "hash equal" if digest.hexdigest() == self.download_sha256 else "hash differs"

    def _upload(self, connection):
        digest = hashlib.sha256()

        def body():
            for k in range(TRANSFER_SIZE // BLOCK):
                block = payload_block(k)
                digest.update(block)
                yield block

        connection.request("POST", f"/slow-upload/{self.seconds}", body=body(),
                           headers={"Content-Length": str(TRANSFER_SIZE)})
        # The server answers once it has read the whole body, about `seconds` after the start;
        # loopback's socket buffers can take the body long before that, so the last send says
        # nothing about when the answer is due.
        connection.sock.settimeout(self.seconds + TIMEOUT)
        answer = connection.getresponse()
        said = answer.read().decode(errors="replace").split()
        if answer.status != 200 or said[:1] != [str(TRANSFER_SIZE)]:
            return f"error {answer.status} {' '.join(said)[:80]}"
        return "hash equal" if said[1:] == [digest.hexdigest()] else "hash differs"


def serves(tunnel):
    """Whether the tunnel answers a GET /who on a new connection with its own server's port."""
    connection = tunnel.target("http").connection()
    connection.timeout = 5
    try:
        connection.request("GET", "/who")
        answer = connection.getresponse()
        return answer.status == 200 and answer.read() == f"{tunnel.server_port}\n".encode()
    except (OSError, http.client.HTTPException):
        return False
    finally:
        connection.close()
