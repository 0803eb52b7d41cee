#!/usr/bin/env python3
"""SIGHUP to the built gateway with real tunnel clients: a token added and another removed, a
reserved name moved to another token, files that do not load, and a burst of signals. A removed
token's tunnel ends with its log line and its client exits; a name that is now another token's
ends its tunnel too; a name kept for a removed token is free; every other tunnel and its client
go on serving; a file that does not load keeps the old tokens and names; a burst is one reload.
    usage: reload_test.py <ombrelian-gateway> <ombrelian-tunnel>"""
import os
import signal
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
import tunnel_processes as tp  # noqa: E402

gateway_binary, client_binary = sys.argv[1:3]
tokens_file = os.path.join(tp.work, "tokens")
names_file = os.path.join(tp.work, "names")
ALICE, BOB, CAROL, DAVE, ERIN = (f"tok-{who}-{os.getpid()}"
                                 for who in ("alice", "bob", "carol", "dave", "erin"))


local_port = tp.hello_server()


def write(path, lines):
    with open(path, "w") as f:
        f.write("".join(line + "\n" for line in lines))


def client(label, token, subdomain):
    """A client that must reach its status screen."""
    process = tp.start(label, [client_binary, "-gateway", f"127.0.0.1:{control_port}", "-token",
                               token, "-subdomain", subdomain, str(local_port)])
    out = os.path.join(tp.work, label + ".out")
    tp.wait_for(10, f"{label}'s status screen", lambda: "Online" in open(out).read())
    return process


def refused(label, token, subdomain, reason):
    """A client that must exit 1 with the gateway's ERROR line."""
    process = tp.start(label, [client_binary, "-gateway", f"127.0.0.1:{control_port}", "-token",
                               token, "-subdomain", subdomain, str(local_port)])
    try:
        status = process.wait(20)
    except Exception:
        tp.fail(f"{label} does not exit")
    log = open(os.path.join(tp.work, label + ".log")).read()
    if status != 1 or f"ERROR {reason}" not in log:
        tp.fail(f"{label}: exit {status}, not refused with \"{reason}\"")


def serves(name):
    status, body = tp.visit(public_port, name, path="/check")
    if (status, body) != (200, "hello from /check"):
        tp.fail(f"{name} does not serve: {status} {body!r}")


def count(text):
    return tp.log_of("gateway").count(text)


def reload_and_wait(line):
    """SIGHUP, then the gateway's next log line that holds `line`."""
    before = count(line)
    gateway.send_signal(signal.SIGHUP)
    tp.wait_for(10, f"the log line \"{line}\"", lambda: count(line) > before)


def ended(process, label, name, reason):
    tp.wait_for(10, f"the end of {name}'s tunnel",
                lambda: f"tunnel {name} closed: {reason}" in tp.log_of("gateway"))
    try:
        status = process.wait(10)
    except Exception:
        tp.fail(f"{label} goes on after its tunnel ended")
    if status != 0 or "Disconnected from gateway" not in tp.log_of(label):
        tp.fail(f"{label}: exit {status} without its disconnect line")


write(tokens_file, [ALICE, BOB, CAROL])
write(names_file, [f"{CAROL} carol-app"])
control_port, public_port = tp.start_gateway(
    gateway_binary, "gateway", "-authorize", "token", "-tokens-file", tokens_file,
    "-reserved-names", names_file)
gateway = tp._started[-1]
alice = client("alice", ALICE, "alice-app")
bob = client("bob", BOB, "bob-app")
carol = client("carol", CAROL, "carol-app")
# Bob's second tunnel ends: its name is kept for his token.
bob_old = client("bob-old", BOB, "bob-old")
bob_old.terminate()
tp.wait_for(10, "the end of bob-old's tunnel", lambda: "tunnel bob-old closed" in tp.log_of("gateway"))
refused("alice-on-kept", ALICE, "bob-old", "subdomain kept for the client whose tunnel just ended")
refused("dave-before", DAVE, "dave-app", "token not accepted")

# Dave is added, Bob removed, and Carol's name is Dave's now.
write(tokens_file, [ALICE, CAROL, DAVE])
write(names_file, [f"{DAVE} carol-app"])
gateway.send_signal(signal.SIGHUP)
ended(bob, "bob", "bob-app", "its token was removed from the tokens file")
ended(carol, "carol", "carol-app", "its name is now reserved for another token")
if count("SIGHUP: reloaded the tokens and reserved names: tokens now 3, reserved names now 1, "
         "tunnels ended 2") != 1:
    tp.fail("no summary of the reload")
serves("alice-app")
if alice.poll() is not None:
    tp.fail("alice's client ended with the reload")
refused("bob-after", BOB, "bob-app", "token not accepted")
refused("carol-after", CAROL, "carol-app", "subdomain reserved for another token")
client("dave", DAVE, "carol-app")  # nothing kept it for Carol's token
serves("carol-app")
client("alice-2", ALICE, "bob-old")  # no longer kept for Bob's token
serves("bob-old")
client("carol-2", CAROL, "carol-other")  # Carol's token is still accepted

# Files that do not load: each is logged, and the tokens and names stay as they were, here
# with Alice's token still accepted though every bad tokens file below drops it.
bad_cases = [
    ("a missing tokens file", None, [f"{DAVE} carol-app"],
     f"cannot read the tokens file {tokens_file}"),
    ("a reserved line without a name", [CAROL, DAVE], [DAVE],
     f"-reserved-names {names_file}, line 1: a token needs at least one name after it"),
    ("a reserved name whose token is not accepted", [CAROL, DAVE], [f"{ERIN} erin-app"],
     f"-reserved-names {names_file}: the token of \"erin-app\" is not in -tokens or -tokens-file"),
    ("a tokens file over its bound", [CAROL, DAVE] + ["x" * 1023] * 1024, [f"{DAVE} carol-app"],
     f"the tokens file {tokens_file} holds more than 1024 KiB"),
]
for what, tokens, names, reason in bad_cases:
    print(f"-- {what}", file=sys.stderr)
    if tokens is None:
        os.remove(tokens_file)
    else:
        write(tokens_file, tokens)
    write(names_file, names)
    reload_and_wait(f"SIGHUP: {reason}; the tokens and reserved names stay as they were")
    serves("alice-app")
    serves("bob-old")
    serves("carol-app")
client("alice-3", ALICE, "alice-more")
if count("tunnels ended") != 1:
    tp.fail("a file that did not load was taken")

# A burst of signals is one reload (or two, should it straddle the reload's start).
write(tokens_file, [ALICE, CAROL, DAVE, ERIN])
write(names_file, [f"{DAVE} carol-app"])
for _ in range(50):
    gateway.send_signal(signal.SIGHUP)
burst = "tokens now 4, reserved names now 1, tunnels ended 0"
tp.wait_for(10, "the burst's reload", lambda: count(burst) > 0)
client("erin", ERIN, "erin-app")  # by now any later reload of the burst would have run
serves("erin-app")
if count(burst) > 2:
    tp.fail(f"a burst of 50 SIGHUPs gave {count(burst)} reloads")
if gateway.poll() is not None:
    tp.fail("the gateway ended")
if count("tok-") != 0:
    tp.fail("the log shows a token")
print("reload: every case passed", file=sys.stderr)
