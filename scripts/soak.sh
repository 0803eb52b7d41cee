#!/usr/bin/env bash
# Soak run: the gateway and the client carry a mix of public requests for a chosen
# time (healthy answers, local servers that reset or close mid-answer, public clients that give
# up mid-download or read slowly), and the client's open descriptors and resident size are
# printed as it goes. At the end the load stops, the streams drain, and the last figures are
# compared with the first. Usage: scripts/soak.sh [minutes, default 10] [parallel clients, 8]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
source scripts/lib/packages.sh
ensure_build_tools
ensure_packages python3 curl

minutes="${1:-10}"
workers="${2:-8}"
dir=build/hard-soak
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j2 --target ombrelian-tunnel ombrelian-gateway >/dev/null

work="$(mktemp -d)"
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The local server: /ok/<n> answers n bytes, /reset/<n> resets after n bytes, /close closes
# without an answer, /slow/<n> answers n bytes in small pieces.
cat >"$work/local.py" <<'PY'
import os, socket, struct, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args): pass
    def do_GET(self):
        self.close_connection = True  # one request per connection, as each stream carries one
        parts = self.path.strip("/").split("/")
        kind, n = parts[0], int(parts[1]) if len(parts) > 1 else 0
        if kind == "close":
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        self.send_response(200)
        self.send_header("Content-Length", str(n))
        self.send_header("Connection", "close")
        self.end_headers()
        chunk = b"x" * 65536
        sent = 0
        while sent < n:
            piece = min(len(chunk) if kind != "slow" else 4096, n - sent)
            if kind == "reset" and sent >= n // 2:
                # Closed at once with a reset; detached, so that no file object keeps it open.
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                os.close(self.connection.detach())
                return
            self.wfile.write(chunk[:piece])
            sent += piece
            if kind == "slow": time.sleep(0.001)

class Server(ThreadingHTTPServer):
    def handle_error(self, request, client_address): pass  # resets and gone peers are the point

server = Server(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
PY
python3 "$work/local.py" >"$work/local.port" 2>"$work/local.err" &
pids+=($!)

"$dir/gateway/ombrelian-gateway" -listen 127.0.0.1:0 -public 127.0.0.1:0 -web 127.0.0.1:0 \
  >"$work/gateway.out" 2>"$work/gateway.err" &
pids+=($!)
for _ in $(seq 100); do
  [ -s "$work/local.port" ] && grep -q 'listening: control' "$work/gateway.err" && break
  sleep 0.1
done
local_port="$(cat "$work/local.port")"
read -r control public < <(sed -n 's/.*listening: control \([^ ]*\) public \([^ ]*\) .*/\1 \2/p' \
  "$work/gateway.err")
[ -n "$local_port" ] && [ -n "${control:-}" ] || { echo "start-up failed" >&2; cat "$work"/*.err >&2; exit 1; }

"$dir/src/app/ombrelian-tunnel" -gateway "$control" -subdomain soak "$local_port" \
  >"$work/client.out" 2>"$work/client.err" &
client=$!
pids+=($client)
for _ in $(seq 100); do grep -q Online "$work/client.out" && break; sleep 0.1; done
grep -q Online "$work/client.out" || { echo "the client did not register" >&2; cat "$work/client.err" >&2; exit 1; }

url="http://$public"
host="soak.localhost:${public##*:}"
# One worker: requests of every kind in turn, some of them given up by the public client.
worker() {
  local i=0
  while [ ! -e "$work/stop" ]; do
    case $((i % 8)) in
      0|1|2) curl -s -o /dev/null -H "Host: $host" "$url/ok/$((RANDOM * 4))" || true ;;
      3) curl -s -o /dev/null -H "Host: $host" "$url/ok/4000000" || true ;;
      4) curl -s -o /dev/null -H "Host: $host" "$url/reset/200000" || true ;;
      5) curl -s -o /dev/null -H "Host: $host" "$url/close" || true ;;
      6) curl -s -o /dev/null --max-time 0.2 -H "Host: $host" "$url/slow/2000000" || true ;;
      7) curl -s -o /dev/null --limit-rate 2M -H "Host: $host" "$url/ok/1000000" || true ;;
    esac
    i=$((i + 1))
    echo >>"$work/done.$BASHPID"
  done
}

figures() {  # descriptors and resident size of the client
  echo "$(ls "/proc/$client/fd" | wc -l) $(awk '/^VmRSS:/ {print $2}' "/proc/$client/status")"
}
requests() { cat "$work"/done.* 2>/dev/null | wc -l; }

read -r fds0 rss0 < <(figures)
echo "start: descriptors $fds0, RSS $rss0 KiB; $workers public clients for $minutes min" >&2
for _ in $(seq "$workers"); do worker & pids+=($!); done
end=$((SECONDS + minutes * 60))
while [ $SECONDS -lt $end ]; do
  sleep 10
  kill -0 "$client" 2>/dev/null || { echo "the client ended" >&2; cat "$work/client.err" >&2; exit 1; }
  read -r fds rss < <(figures)
  printf '%5d s  requests %7d  descriptors %5d  RSS %7d KiB\n' \
    $((SECONDS - end + minutes * 60)) "$(requests)" "$fds" "$rss" >&2
done
touch "$work/stop"
for p in "${pids[@]:3}"; do wait "$p" 2>/dev/null || true; done
# Streams drain once their public clients are gone; give them a moment.
for _ in $(seq 50); do read -r fds rss < <(figures); [ "$fds" -le "$fds0" ] && break; sleep 0.2; done
read -r fds rss < <(figures)
echo "end: descriptors $fds (start $fds0), RSS $rss KiB (start $rss0 KiB), $(requests) requests," \
  "$(grep -c . "$work/client.err" || true) log lines" >&2
[ "$fds" -eq "$fds0" ] || { echo "descriptors leaked" >&2; exit 1; }
