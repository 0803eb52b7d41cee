#!/usr/bin/env bash
# The gateway's rooms include one another one way only: each library room may include the rooms
# below it and none above, no library room includes the ports, and tls and http never include
# each other. Fails naming each include that runs the wrong way.
#   usage: rooms_test.sh <the gateway's source folder>
set -euo pipefail
gateway="$1"
# Each room and the gateway rooms it may include besides itself (common and protocol, the
# client's libraries, are below them all).
declare -A allowed=(
  [core]=""
  [limits]="core"
  [stream]="core limits"
  [tls]="core limits stream"
  [http]="core limits stream"
  [http2]="core limits stream"
  [tunnels]="core limits"
  [store]="core limits http"
  [cluster]="core limits http store tunnels"
  [auth]="core limits stream http tunnels"
  [handover]="core limits stream tls http tunnels"
  [ports]="core limits stream tls http http2 tunnels store cluster auth handover"
)
failures=0
for room in "${!allowed[@]}"; do
  [ -d "$gateway/$room" ] || { echo "no room $room in $gateway"; failures=$((failures + 1)); continue; }
  while IFS=: read -r file number include; do
    included="${include#\#include \"}"
    included="${included%/}"
    case " $room common protocol ${allowed[$room]} " in
      *" $included "*) ;;
      *) echo "$room may not include $included: $file:$number"; failures=$((failures + 1)) ;;
    esac
  done < <(grep -rno '#include "[a-z_]*/' "$gateway/$room" || true)
done
# Every room of the tree is one of the above: a new one must say where it stands.
for dir in "$gateway"/*/; do
  room="$(basename "$dir")"
  [ -n "${allowed[$room]+set}" ] || { echo "room $room is not in this test's table"; failures=$((failures + 1)); }
done
if [ "$failures" -gt 0 ]; then
  echo "$failures includes or rooms out of order"
  exit 1
fi
echo "every include of the gateway's rooms runs one way"
