#!/usr/bin/env python3
"""The upgrade command's fallback, as the unit's reload runs it (-upgrade PATH -upgrade-or-hangup
$MAINPID): a running gateway that takes no upgrades at PATH gets SIGHUP and reloads its files, and
the command exits 0 saying so; one that takes upgrades but refuses the new options gets no
SIGHUP, and the command exits 1; the option alone, or with no pid, is a usage error.
    usage: upgrade_or_hangup_test.py <ombrelian-gateway>"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
import tunnel_processes as tp  # noqa: E402

gateway_binary = sys.argv[1]
RELOADED = "SIGHUP: reloaded the tokens and reserved names"
tokens_file = os.path.join(tp.work, "tokens")
with open(tokens_file, "w") as f:
    f.write("tok-one\n")


def upgrade(*options):
    done = subprocess.run([gateway_binary, *options], capture_output=True, text=True, timeout=30)
    return done.returncode, done.stdout + done.stderr


# A gateway without -handover: nothing listens at the path, so it gets SIGHUP.
tp.start_gateway(gateway_binary, "plain", "-tokens-file", tokens_file)
plain = tp._started[-1]
nowhere = os.path.join(tp.work, "no-such-socket")
status, said = upgrade("-upgrade", nowhere, "-upgrade-or-hangup", str(plain.pid), "-listen",
                       "127.0.0.1:0", "-tokens-file", tokens_file)
if status != 0 or f"no gateway takes upgrades at {nowhere}: sent SIGHUP to pid {plain.pid}" not in said:
    tp.fail(f"the fallback to SIGHUP: exit {status}, {said!r}")
tp.wait_for(10, "the SIGHUP's reload", lambda: RELOADED in tp.log_of("plain"))

# Without the option the same command fails, as before.
status, said = upgrade("-upgrade", nowhere, "-listen", "127.0.0.1:0")
if status != 1 or f"upgrade: cannot reach the gateway at {nowhere}" not in said:
    tp.fail(f"no gateway and no fallback: exit {status}, {said!r}")

# A gateway that takes upgrades but refuses the options: no SIGHUP, the reload fails.
handover = os.path.join(tp.work, "handover")
tp.start_gateway(gateway_binary, "upgradable", "-tokens-file", tokens_file, "-handover", handover)
upgradable = tp._started[-1]
status, said = upgrade("-upgrade", handover, "-upgrade-or-hangup", str(upgradable.pid),
                       "-authorize", "sometimes")
if status != 1 or "upgrade failed: " not in said:
    tp.fail(f"refused options: exit {status}, {said!r}")
if RELOADED in tp.log_of("upgradable") or upgradable.poll() is not None:
    tp.fail("a gateway that refused the upgrade got SIGHUP, or ended")

# Usage errors: the pid alone, or no pid.
for options in (["-upgrade-or-hangup", str(plain.pid)],
                ["-upgrade", nowhere, "-upgrade-or-hangup", "me"],
                ["-upgrade", nowhere, "-upgrade-or-hangup", "1"]):
    status, said = upgrade(*options)
    if status != 2 or "-upgrade-or-hangup wants the running gateway's pid, with -upgrade" not in said:
        tp.fail(f"{options}: exit {status}, {said!r}")
if RELOADED in tp.log_of("plain").split(RELOADED, 1)[1]:
    tp.fail("a usage error sent SIGHUP")
print("the upgrade command falls back to SIGHUP only where no gateway takes upgrades")
