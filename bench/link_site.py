"""The developer host's site for the link benchmark: a page naming 30 small assets (5
stylesheets, 5 scripts, 20 images), the assets, and /small. Every body is made from its name
alone, so that a visitor can check each byte it got without reading the files."""

import os
import random
import re
import struct
import zlib

from paths import SMALL_BODY

TITLE = "Across the delayed link"
ASSET_BYTES = 3000  # each asset about 3 KB: fits a first TCP window, as small assets do
ASSET_PATTERN = re.compile(r'(?:href|src)="(/a/[^"]+)"')
STYLESHEETS, SCRIPTS, IMAGES = 5, 5, 20
ASSETS = STYLESHEETS + SCRIPTS + IMAGES


def asset_names():
    return ([f"/a/style{i}.css" for i in range(STYLESHEETS)] +
            [f"/a/script{i}.js" for i in range(SCRIPTS)] +
            [f"/a/image{i}.png" for i in range(IMAGES)])


def _padding(name, size):
    return random.Random(name).choices("abcdefghijklmnopqrstuvwxyz0123456789", k=size)


def _png(name):
    """A 32 × 31 PNG of noise (about 3 KB: noise does not compress)."""
    rng = random.Random(name)
    width, height = 32, 31
    rows = b"".join(b"\0" + bytes(rng.randrange(256) for _ in range(width * 3))
                    for _ in range(height))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data)))
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def asset_body(name):
    if name.endswith(".png"):
        return _png(name)
    pad = "".join(_padding(name, ASSET_BYTES))
    if name.endswith(".css"):
        return f"/* {pad} */\nh1 {{ margin: 0.5em; }}\n".encode()
    # Each script counts itself, so that the browser can tell that all of them ran.
    return f"/* {pad} */\nwindow.scriptsRan = (window.scriptsRan || 0) + 1;\n".encode()


def index_body():
    names = asset_names()
    head = "".join(f'<link rel="stylesheet" href="{n}">\n' for n in names if n.endswith(".css"))
    head += "".join(f'<script src="{n}" defer></script>\n' for n in names if n.endswith(".js"))
    body = "".join(f'<img src="{n}" width="32" height="31" alt="">\n'
                   for n in names if n.endswith(".png"))
    return (f'<!doctype html>\n<html><head><meta charset="utf-8"><title>{TITLE}</title>\n'
            f'<link rel="icon" href="data:,">\n{head}</head>\n<body><h1>{TITLE}</h1>\n{body}'
            "</body></html>\n").encode()


def write_site(root):
    os.makedirs(os.path.join(root, "a"), exist_ok=True)
    with open(os.path.join(root, "index.html"), "wb") as f:
        f.write(index_body())
    for name in asset_names():
        with open(os.path.join(root, name.lstrip("/")), "wb") as f:
            f.write(asset_body(name))
