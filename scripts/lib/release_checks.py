#!/usr/bin/env python3
"""Checks of the release test that need more than grep.

  options HELP MAN        the options of a -h listing and of a rendered man page match, name
                          for name and text for text
  versioninfo RES VERSION a VERSIONINFO resource (as wrestool extracts it) carries VERSION
  glibc OBJDUMP_T NEEDED  prints the newest GLIBC_x.y an ELF's dynamic symbols ask for, and
                          fails when that is newer than NEEDED

Each prints what it found and exits 1 with a message on a mismatch.
"""
import re
import struct
import sys

# The parser's own options: listed in the man page, absent from the -h listing.
BUILT_IN = {"h", "help"}


def fail(message):
    print(f"release check: {message}", file=sys.stderr)
    sys.exit(1)


def help_options(text):
    """{name: help text} from a listing of "  -name string" lines each followed by "    \\t text"."""
    options = {}
    lines = text.splitlines()
    for i, line in enumerate(lines):
        match = re.fullmatch(r"  -(\S+) string", line)
        if match:
            following = lines[i + 1] if i + 1 < len(lines) else ""
            if not following.startswith("    \t"):
                fail(f"-{match[1]} has no help line in the listing")
            options[match[1]] = following[len("    \t"):]
    return options


def man_options(text):
    """{name: description} from the OPTIONS section of a page rendered without wrapping."""
    lines = text.splitlines()
    try:
        start = lines.index("OPTIONS") + 1
    except ValueError:
        fail("the man page has no OPTIONS section")
    options = {}
    names, body = [], []

    def flush():
        for name in names:
            options[name] = " ".join(" ".join(body).split())

    for line in lines[start:]:
        if line and not line[0].isspace():
            break  # the next section
        term = re.fullmatch(r" {7}(-\S.*)", line)
        if term:
            flush()
            names = [re.match(r"-+([^\s,]+)", part.strip())[1] for part in term[1].split(", ")]
            names = [re.sub(r"\s.*", "", n) for n in names]
            body = []
        elif line.strip():
            body.append(line.strip())
    flush()
    return options


def check_options(help_path, man_path):
    with open(help_path, encoding="utf-8") as f:
        listed = help_options(f.read())
    with open(man_path, encoding="utf-8") as f:
        documented = man_options(f.read())
    if not listed:
        fail(f"no options in the listing {help_path}")
    for name in sorted(BUILT_IN & documented.keys()):
        del documented[name]
    missing = sorted(listed.keys() - documented.keys())
    extra = sorted(documented.keys() - listed.keys())
    if missing or extra:
        fail(f"options in -h but not in the man page: {missing}; in the man page only: {extra}")
    for name, text in listed.items():
        if documented[name] != text:
            fail(f"-{name}: -h says {text!r}, the man page {documented[name]!r}")
    print(f"man page and -h list the same options: {' '.join('-' + n for n in sorted(listed))}")


def version_strings(data):
    """The StringFileInfo values of a VERSIONINFO resource, as a dict."""
    values = {}
    text = data.decode("utf-16-le", errors="replace")
    for key in ("CompanyName", "FileDescription", "FileVersion", "InternalName",
                "LegalCopyright", "OriginalFilename", "ProductName", "ProductVersion"):
        match = re.search(key + r"\x00+([^\x00]*)", text)
        if match:
            values[key] = match[1]
    return values


def check_versioninfo(res_path, version):
    with open(res_path, "rb") as f:
        data = f.read()
    signature = data.find(struct.pack("<I", 0xFEEF04BD))
    if signature < 0:
        fail("no VS_FIXEDFILEINFO in the version resource")
    file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<4I", data, signature + 8)
    parts = [int(p) for p in version.split(".")] + [0]
    expected_ms, expected_ls = (parts[0] << 16) | parts[1], (parts[2] << 16) | parts[3]
    fixed = f"{file_ms >> 16}.{file_ms & 0xFFFF}.{file_ls >> 16}.{file_ls & 0xFFFF}"
    if (file_ms, file_ls) != (expected_ms, expected_ls) or \
            (product_ms, product_ls) != (expected_ms, expected_ls):
        fail(f"fixed file/product version {fixed}, expected {version}.0")
    values = version_strings(data)
    expected = {"FileVersion": version, "ProductVersion": version,
                "OriginalFilename": "ombrelian-tunnel.exe", "ProductName": "ombrelian-tunnel"}
    for key, value in expected.items():
        if values.get(key) != value:
            fail(f"{key} is {values.get(key)!r}, expected {value!r}")
    for key in ("FileDescription", "LegalCopyright"):
        if not values.get(key):
            fail(f"the version resource has no {key}")
    if "The ombrelian-tunnel developers" not in values["LegalCopyright"]:
        fail(f"LegalCopyright {values['LegalCopyright']!r} names no copyright holder")
    print(f"version resource: {fixed}, " + ", ".join(f"{k}={v!r}" for k, v in sorted(values.items())))


def version_key(text):
    return tuple(int(p) for p in text.split("."))


def check_glibc(objdump_path, promised):
    with open(objdump_path, encoding="utf-8") as f:
        versions = set(re.findall(r"\bGLIBC_(\d+(?:\.\d+)+)\b", f.read()))
    if not versions:
        fail("no GLIBC_ symbol versions in the dynamic symbols")
    newest = max(versions, key=version_key)
    print(f"needs glibc {newest} (symbol versions {' '.join(sorted(versions, key=version_key))})")
    if version_key(newest) > version_key(promised):
        fail(f"the portable client needs glibc {newest}, newer than the promised {promised}")


def main(argv):
    commands = {"options": check_options, "versioninfo": check_versioninfo, "glibc": check_glibc}
    if len(argv) != 4 or argv[1] not in commands:
        fail(__doc__)
    commands[argv[1]](argv[2], argv[3])


if __name__ == "__main__":
    main(sys.argv)
