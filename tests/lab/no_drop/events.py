"""The events the no-drop lab puts the gateway through, one small function each. An event gets
the lab and returns what it observed itself (facts that must all be true); the lab measures
the rest around it. An event whose gateway feature this branch lacks is skipped with the
message skip_reason() gives: turning a feature's switch on below runs its events. An event of
UNDER_UNIT runs the gateway as the systemd unit: the lab moves its tunnels there before it."""
import os
import signal
import subprocess
import time

from processes import read, start, wait_for

# The gateway features the events need, and whether this branch's gateway has them.
TOKEN_RELOAD = True  # SIGHUP reloads -tokens-file: a removed token's tunnel ends, others live on
UPGRADE = True  # a gateway run with -handover PATH hands over to `-upgrade PATH <options>`
FD_STORE = True  # the gateway as a systemd service keeps its sockets in systemd's fd store

ADDED_TOKEN = "lab-token-added"


_NO_HANDOVER = "this branch's gateway cannot hand its tunnels over (-handover, -upgrade)"


def skip_reason(name, lab):
    """Why the event cannot run against this branch's gateway, or here, or None when it can."""
    if name == "token reload" and not TOKEN_RELOAD:
        return "this branch's gateway does not reload -tokens-file on SIGHUP"
    if name in ("options reload", "ten upgrades") and not UPGRADE:
        return _NO_HANDOVER
    if name == "kill -9 under fd store":
        if not FD_STORE:
            return "this branch's gateway keeps no sockets in systemd's fd store"
        if lab.container is None:
            why = lab.without_systemd or "the lab was not started by in_container.sh"
            return f"no systemd to run the gateway's unit under, whose store the crash needs: {why}"
    return None


def quiet(lab):
    """Nothing happens: the lab's own count of what goes wrong under its load alone."""
    return {}


def restart(lab):
    """Stops the gateway and starts it again with the same options and ports: what an operator
    did before the gateway could hand over. Every tunnel drops with it."""
    pid = lab.gateway.pid()
    if pid is None:
        return {"a gateway was running": False}
    os.kill(pid, signal.SIGTERM)
    ended = wait_for(10, lambda: not _runs(pid))
    error = lab.gateway.start()
    return {"old gateway ended": bool(ended), "new gateway listens": error is None}


def token_reload(lab):
    """Removes one tunnel's token from -tokens-file and adds another, then SIGHUP: the removed
    token's client is told and exits, a new client with the added token registers."""
    removed = lab.tunnels[0]
    lab.retire(removed)
    time.sleep(0.5)  # the load's requests to it are answered before its token goes
    lab.write_tokens([t.token for t in lab.tunnels if t is not removed] + [ADDED_TOKEN])
    os.kill(lab.gateway.pid(), signal.SIGHUP)
    ended = wait_for(15, lambda: removed.process.poll() is not None)
    added = lab.add_tunnel(ADDED_TOKEN)
    return {"removed token's client exited": bool(ended), "added token registers": added,
            "expected exits": [removed.subdomain]}


def _upgrade(lab, binary):
    """`binary -upgrade PATH <options>` on the lab's ports; whether it said it handed over (exit 0)
    and another process serves the lab's ports. The old one drains meanwhile, up to its
    -drain-wait while a WebSocket or transfer it carries lasts. Its output, and the new
    gateway's, go to files: a pipe would be held open by the gateway it starts."""
    old = lab.gateway.pid()
    if old is None:
        lab.note("no gateway listened before an upgrade")
        return False
    lab.upgrades += 1
    label = f"upgrade-{lab.upgrades}"
    process = start(lab.work, label, [binary, "-upgrade", lab.handover_path,
                                      *lab.gateway.argv(binary)[1:]])
    try:
        status = process.wait(60)
    except subprocess.TimeoutExpired:
        lab.note(f"{label} to {binary} still runs after 60 s")
        return False
    if status != 0:
        lab.note(f"{label} to {binary}: exit {status}: {read(lab.work, label + '.log')[-300:]}")
    return status == 0 and bool(wait_for(10, lambda: lab.gateway.pid() not in (None, old)))


def options_reload(lab):
    """New options for the running gateway, taken over by a gateway started with them."""
    lab.gateway.options += ["-ready-streams", "8", "-body-idle", "90s"]
    handed = _upgrade(lab, lab.gateway.binary)
    cmdline = _cmdline(lab.gateway.pid())
    return {"handed over": handed, "new options in effect": "-ready-streams 8" in cmdline}


def ten_upgrades(lab):
    """Ten upgrades in a row, between the two builds in turn; each answers with its own version."""
    builds = [lab.other_gateway, lab.gateway.binary]
    versions = [lab.version_of_binary(b) for b in builds]
    handed, answered = [], []
    for i in range(10):
        handed.append(_upgrade(lab, builds[i % 2]))
        answered.append(lab.serving_version() == versions[i % 2])
    return {"the two builds print different versions": versions[0] != versions[1],
            "every upgrade handed over": all(handed),
            "each build answered after its upgrade": all(answered)}


def kill_under_fd_store(lab):
    """kill -9 of the unit's main process under the load: systemd starts it again (RestartSec=)
    and hands it the listeners and the tunnels' control connections it kept in its store. The
    requests in flight at the crash are those under way at the kill or begun before it returned;
    the lab checks the failures against them after the tunnels serve again."""
    unit = lab.gateway
    killed_pid, restarts = unit.main_pid(), unit.property("NRestarts")
    under_way, last_before = lab.load.in_flight()
    status, said = unit.kill()
    _, last_begun = lab.load.in_flight()
    lab.crash_in_flight = under_way | set(range(last_before + 1, last_begun + 1))

    def afterwards():
        restarted = wait_for(10, lambda: unit.main_pid() not in (0, killed_pid) and
                             unit.property("SubState") == "running")
        taken_back = f"tunnels taken back from the service manager: {len(lab.live())}"
        if status != 0:
            lab.note(f"systemctl kill: {said}")
        return {"systemctl kill --signal=SIGKILL worked": status == 0,
                "systemd started a new main process": bool(restarted),
                "NRestarts went up by one": unit.property("NRestarts") == str(int(restarts) + 1),
                f"the journal says '{taken_back}'": taken_back in unit.journal()}

    return {"afterwards": afterwards}


def _runs(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[-1][0] != "Z"
    except OSError:
        return False


def _cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode()
    except (OSError, TypeError):
        return ""


# The events that run the gateway as the systemd unit, and crash it: requests, WebSockets and
# transfers in flight at the crash end with it.
UNDER_UNIT = {"kill -9 under fd store"}

# The events of a run, in turn, by the name the table shows.
EVENTS = {
    "quiet": quiet,
    "token reload": token_reload,
    "options reload": options_reload,
    "ten upgrades": ten_upgrades,
    "kill -9 under fd store": kill_under_fd_store,
    "restart": restart,
}
DEFAULT_EVENTS = ["quiet", "token reload", "options reload", "ten upgrades",
                  "kill -9 under fd store"]
