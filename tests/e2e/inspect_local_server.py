#!/usr/bin/env python3
"""The local server of the inspector's browser test: local_server.py's answers (a folder, POST
/echo, GET /headers), plus POST /mirror, which answers the request's body with its Content-Type
(gzip-encoded when X-Answer-Encoding: gzip asks), GET /gzip/NAME, which sends the file NAME
gzip-encoded with the type its name gives, and GET /bomb, a small gzip answer that uncompresses
to 256 MiB of zeros. Prints "port N" once it listens on 127.0.0.1."""
import gzip
import http.server
import mimetypes
import os
import sys
import zlib

from local_server import Handler

bomb_size = 256 << 20


def gzip_bomb():
    # Compressed piece by piece: the whole bomb is never in memory.
    packer = zlib.compressobj(9, zlib.DEFLATED, 31)
    zeros = bytes(1 << 20)
    out = [packer.compress(zeros) for _ in range(bomb_size >> 20)]
    out.append(packer.flush())
    return b"".join(out)


class InspectHandler(Handler):
    bomb = None

    def answer(self, status, body, content_type, encoding=""):
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        if encoding:
            self.send_header("Content-Encoding", encoding)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        if self.path.split("?")[0] != "/mirror":
            return super().do_POST()
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.headers.get("X-Answer-Encoding") == "gzip":
            return self.answer(200, gzip.compress(body), self.headers.get("Content-Type"), "gzip")
        self.answer(200, body, self.headers.get("Content-Type"))

    def do_GET(self):
        if self.path == "/bomb":
            if InspectHandler.bomb is None:
                InspectHandler.bomb = gzip_bomb()
            return self.answer(200, InspectHandler.bomb, "text/plain", "gzip")
        if self.path.startswith("/gzip/"):
            name = os.path.basename(self.path)
            with open(os.path.join(self.directory, name), "rb") as f:
                body = f.read()
            kind = mimetypes.guess_type(name)[0] or "application/octet-stream"
            return self.answer(200, gzip.compress(body), kind, "gzip")
        super().do_GET()


def main():
    folder = sys.argv[1]
    handler = lambda *args, **kwargs: InspectHandler(*args, directory=folder, **kwargs)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    print(f"port {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
