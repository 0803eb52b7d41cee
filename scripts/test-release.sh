#!/usr/bin/env bash
# The release as users get it: builds dist/ with scripts/release.sh, checks SHA256SUMS, what
# `cmake --install` installs, and lintian; installs both Debian packages, runs them from
# /usr/bin, finds their man pages (which must list exactly the options of -h), verifies the
# gateway's systemd unit where it has one, removes both and checks that nothing of them is left;
# builds the ombrelian-devgw 0.2.0 package that installed users have, installs it and upgrades
# it with the ombrelian-gateway package, which must take its place and leave nothing of it;
# reads the Windows exe's version resource and manifest back and runs the exe from the zip under
# Wine; runs the portable client from the tarball and checks which libraries and glibc it needs.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
source scripts/lib/packages.sh
ensure_packages lintian man-db icoutils python3 unzip wine wine64
command -v systemd-analyze >/dev/null || ensure_packages systemd
export LC_ALL=C

started=$SECONDS
scripts/release.sh
built=$SECONDS

linux=build/release
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$linux/CMakeCache.txt")"
checks="$root/scripts/lib/release_checks.py"
work="$(mktemp -d)"
installed=()
wine_started=0
# The last release under the gateway's former package name, ombrelian-devgw: what an upgrade
# starts from.
old_commit=5cd19b6f0a381f007c8d8669860cc737a3642473
old_version=0.2.0
old="$root/build/upgrade-from-$old_version"
cleanup() {
  if ((${#installed[@]})); then dpkg -r "${installed[@]}" >/dev/null 2>&1 || true; fi
  rm -rf "$old"
  if ((wine_started)); then wineserver -k >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "release test: $*" >&2
  exit 1
}
# Removes the packages, checks that they are gone, and that of the files in <listing> nothing is
# left that no other package owns (shared folders such as /usr/bin stay).
removed_without_leftovers() {  # <listing> <package...>
  local listing="$1" package status path
  shift
  dpkg -r "$@" >/dev/null
  installed=()
  for package in "$@"; do
    status="$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)"
    case "$status" in "" | *not-installed) ;; *) fail "$package after dpkg -r: $status" ;; esac
  done
  while read -r path; do
    if [ -e "$path" ] && ! dpkg -S "$path" >/dev/null 2>&1; then fail "$path is left after dpkg -r"; fi
  done <"$listing"
}
same_listing() {  # <expected file> <actual file> <what>: equal from the line after "Usage of"
  grep -q '^  -' "$1" || fail "$3: no options in the listing to compare with"
  diff <(sed '0,/^Usage of /d' "$1") <(sed '0,/^Usage of /d' "$2") >&2 || fail "$3: another listing"
}

echo "== checksums" >&2
tunnel_deb="ombrelian-tunnel_${version}_amd64.deb"
gateway_deb="ombrelian-gateway_${version}_amd64.deb"
tarball="ombrelian-tunnel-$version-linux-x64.tar.gz"
zipfile="ombrelian-tunnel-$version-windows-x64.zip"
expected="$(printf '%s\n' "$gateway_deb" "$tunnel_deb" "$tarball" "$zipfile" | sort)"
[ "$(awk '{print $2}' dist/SHA256SUMS | sort)" = "$expected" ] ||
  fail "SHA256SUMS lists $(awk '{print $2}' dist/SHA256SUMS | tr '\n' ' ')"
(cd dist && sha256sum --strict -c SHA256SUMS)

echo "== cmake --install" >&2
unit_source=gateway/ombrelian-gateway.service
cmake --install "$linux" --prefix "$work/prefix" >/dev/null
want="bin/ombrelian-gateway bin/ombrelian-tunnel share/man/man1/ombrelian-gateway.1.gz share/man/man1/ombrelian-tunnel.1.gz"
[ -e "$unit_source" ] &&
  want="$want lib/systemd/system/ombrelian-gateway.service lib/sysusers.d/ombrelian-gateway.conf"
got="$(cd "$work/prefix" && find . -type f -printf '%P\n' | sort | tr '\n' ' ')"
[ "$got" = "$(tr ' ' '\n' <<<"$want" | sort | tr '\n' ' ')" ] || fail "cmake --install installs: $got"

echo "== lintian" >&2
# Warnings fail too; any accepted one goes here with its reason in the README.
accepted_warnings=()
lintian_args=(--fail-on error,warning)
((${#accepted_warnings[@]})) && lintian_args+=(--suppress-tags "$(IFS=,; echo "${accepted_warnings[*]}")")
status=0
lintian "${lintian_args[@]}" "dist/$tunnel_deb" "dist/$gateway_deb" >"$work/lintian" 2>&1 || status=$?
grep -v 'running with root privileges' "$work/lintian" >&2 || true
[ "$status" = 0 ] || fail "lintian exits with $status"

echo "== Debian packages" >&2
for package in ombrelian-tunnel ombrelian-gateway ombrelian-devgw; do
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed'; then
    fail "$package is installed already; remove it first (dpkg -r $package): this test installs and removes it"
  fi
done
installed=(ombrelian-tunnel ombrelian-gateway)
dpkg -i "dist/$tunnel_deb" "dist/$gateway_deb" >/dev/null
for program in ombrelian-tunnel ombrelian-gateway; do
  case "$program" in
    ombrelian-tunnel) built_program="$linux/src/app/ombrelian-tunnel" ;;
    ombrelian-gateway) built_program="$linux/gateway/ombrelian-gateway" ;;
  esac
  status=0
  timeout 30 "/usr/bin/$program" -h 2>"$work/$program.help" || status=$?
  [ "$status" = 0 ] || fail "/usr/bin/$program -h exits with $status"
  grep -qx "Usage of /usr/bin/$program:" "$work/$program.help" || fail "$program -h: no usage line"
  timeout 30 "$built_program" -h 2>"$work/$program.built-help" || true
  same_listing "$work/$program.built-help" "$work/$program.help" "/usr/bin/$program -h"
  page="$(man -w "$program")" || fail "man -w finds no page for $program"
  [ "$page" = "/usr/share/man/man1/$program.1.gz" ] || fail "man -w $program gives $page"
  MANWIDTH=1000 man -P cat --nh --nj "$program" >"$work/$program.man" 2>/dev/null
  python3 "$checks" options "$work/$program.help" "$work/$program.man"
done
unit="$(dpkg -L ombrelian-gateway | grep '\.service$' || true)"
if [ -n "$unit" ]; then
  # The unit runs as the package's own system user, which its postinst creates (and keeps).
  getent passwd ombrelian-gateway >/dev/null || fail "the package creates no user ombrelian-gateway"
  systemd-analyze verify "$unit" || fail "systemd-analyze verify $unit"
  echo "systemd-analyze verify $unit: accepted" >&2
elif [ -e "$unit_source" ]; then
  fail "the package lacks $unit_source"
fi

dpkg -L ombrelian-tunnel ombrelian-gateway | sort -u >"$work/files"
removed_without_leftovers "$work/files" ombrelian-tunnel ombrelian-gateway
echo "installed, ran from /usr/bin and removed without leftovers: $tunnel_deb $gateway_deb" >&2

echo "== upgrade from ombrelian-devgw $old_version" >&2
if ! git cat-file -e "$old_commit^{commit}" 2>/dev/null; then
  why="this clone lacks it"
  [ "$(git rev-parse --is-shallow-repository 2>/dev/null)" = true ] && why="this clone is shallow"
  echo "upgrade proof skipped: ombrelian-devgw $old_version is built from commit ${old_commit:0:7}, and $why" >&2
else
  rm -rf "$old"
  status=0
  scripts/lib/old_gateway_package.sh "$old_commit" "$old" >"$work/old-build" 2>&1 || status=$?
  if [ "$status" != 0 ]; then
    tail -n 40 "$work/old-build" >&2
    fail "building the ombrelian-devgw $old_version package from ${old_commit:0:7} exits with $status"
  fi
  old_deb="$old/cpack/ombrelian-devgw_${old_version}_amd64.deb"
  [ -f "$old_deb" ] || fail "the build of ${old_commit:0:7} made $(ls "$old/cpack" | tr '\n' ' ')"

  installed=(ombrelian-devgw)
  dpkg -i "$old_deb" >/dev/null
  status="$(dpkg-query -W -f='${Status} ${Version}' ombrelian-devgw 2>/dev/null || true)"
  [ "$status" = "install ok installed $old_version" ] || fail "ombrelian-devgw after dpkg -i: $status"
  old_unit=/usr/lib/systemd/system/ombrelian-devgw.service
  for path in /usr/bin/ombrelian-devgw "$old_unit"; do
    [ -f "$path" ] || fail "ombrelian-devgw $old_version installs no $path"
  done
  dpkg -L ombrelian-devgw | sort -u >"$work/old-files"
  echo "ombrelian-devgw $old_version installed: $(grep -E '^/usr/bin/.|\.service$' "$work/old-files" | tr '\n' ' ')" >&2

  installed=(ombrelian-devgw ombrelian-gateway)
  status=0
  dpkg -i "dist/$gateway_deb" >"$work/upgrade" 2>&1 || status=$?
  [ "$status" = 0 ] || { cat "$work/upgrade" >&2; fail "dpkg -i $gateway_deb over ombrelian-devgw exits with $status"; }
  grep -E 'Removing ombrelian-devgw|in favour of' "$work/upgrade" >&2 || true
  status="$(dpkg-query -W -f='${Status}' ombrelian-devgw 2>/dev/null || true)"
  case "$status" in "" | *not-installed) ;; *) fail "ombrelian-devgw after the upgrade: $status" ;; esac
  status="$(dpkg-query -W -f='${Status} ${Version}' ombrelian-gateway 2>/dev/null || true)"
  [ "$status" = "install ok installed $version" ] || fail "ombrelian-gateway after the upgrade: $status"
  for path in /usr/bin/ombrelian-devgw /usr/share/man/man1/ombrelian-devgw.1.gz "$old_unit" \
    /usr/share/doc/ombrelian-devgw; do
    [ ! -e "$path" ] || fail "$path is left after the upgrade"
  done
  while read -r path; do
    if [ -e "$path" ] && ! dpkg -S "$path" >/dev/null 2>&1; then fail "$path is left after the upgrade"; fi
  done <"$work/old-files"
  if [ -e "$unit_source" ]; then
    [ -f /usr/lib/systemd/system/ombrelian-gateway.service ] ||
      fail "the upgrade installs no /usr/lib/systemd/system/ombrelian-gateway.service"
  fi
  status=0
  timeout 30 /usr/bin/ombrelian-gateway -h 2>"$work/upgraded.help" || status=$?
  [ "$status" = 0 ] || fail "/usr/bin/ombrelian-gateway -h exits with $status after the upgrade"
  grep -qx "Usage of /usr/bin/ombrelian-gateway:" "$work/upgraded.help" ||
    fail "/usr/bin/ombrelian-gateway -h after the upgrade: no usage line"

  dpkg -L ombrelian-gateway | sort -u - "$work/old-files" >"$work/both-files"
  removed_without_leftovers "$work/both-files" ombrelian-gateway
  rm -rf "$old"
  echo "ombrelian-devgw $old_version upgraded to ombrelian-gateway $version, which replaced it, ran from /usr/bin and was removed without leftovers" >&2
fi

echo "== Windows zip" >&2
members="$(unzip -Z1 "dist/$zipfile" | sort | tr '\n' ' ')"
[ "$members" = "README.txt ombrelian-tunnel.exe " ] || fail "$zipfile holds $members"
unzip -q "dist/$zipfile" -d "$work/win"
exe="$work/win/ombrelian-tunnel.exe"
readme="$work/win/README.txt"
[ "$(grep -c $'\r$' "$readme")" = "$(wc -l <"$readme")" ] || fail "README.txt has lines without CRLF"
grep -q "ombrelian-tunnel $version for Windows" "$readme" || fail "README.txt names no version"
x86_64-w64-mingw32-objdump -h "$exe" | grep -q '\.debug' && fail "the exe is not stripped"
imports="$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')"
foreign="$(grep -viE '^(kernel32|msvcrt|ws2_32|shell32)\.dll$' <<<"$imports" || true)"
[ -z "$foreign" ] || fail "the exe needs DLLs that Windows does not ship: $foreign"
wrestool -x --raw -t 16 "$exe" >"$work/version.res" || fail "no version resource in the exe"
python3 "$checks" versioninfo "$work/version.res" "$version"
wrestool -x --raw -t 24 "$exe" >"$work/manifest.xml" || fail "no manifest in the exe"
grep -q 'level="asInvoker"' "$work/manifest.xml" || fail "the manifest asks for other rights than asInvoker"
grep -q 'supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"' "$work/manifest.xml" ||
  fail "the manifest names no Windows 10/11 support"
echo "manifest: asInvoker, supportedOS Windows 10/11" >&2

# One wineserver, detached from our output (the help's output is read through a pipe that Wine's
# services would otherwise hold open), in the prefix the Windows suite uses.
export WINEPREFIX="$root/build/win-wineprefix" WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX"
wine_started=1
wineserver -p </dev/null >/dev/null 2>&1
timeout 300 wineboot --init </dev/null >/dev/null 2>&1
status=0
timeout 120 cmake/wine-run.sh "$exe" -h 2>"$work/exe.help" </dev/null || status=$?
[ "$status" = 0 ] || fail "the exe from the zip exits with $status on -h under Wine"
grep -q '^Usage of .*ombrelian-tunnel\.exe:$' "$work/exe.help" || fail "the exe's -h: no usage line"
same_listing "$work/ombrelian-tunnel.built-help" "$work/exe.help" "the exe's -h under Wine"
echo "the exe from the zip lists its options under Wine" >&2

echo "== portable Linux tarball" >&2
name="ombrelian-tunnel-$version-linux-x64"
members="$(tar -tzf "dist/$tarball" | sort | tr '\n' ' ')"
want="$name/ $name/LICENSE $name/README.txt $name/ombrelian-tunnel $name/ombrelian-tunnel.1 "
[ "$members" = "$want" ] || fail "$tarball holds $members"
tar -xzf "dist/$tarball" -C "$work"
portable="$work/$name/ombrelian-tunnel"
status=0
timeout 30 "$portable" -h 2>"$work/portable.help" || status=$?
[ "$status" = 0 ] || fail "the portable client exits with $status on -h"
same_listing "$work/ombrelian-tunnel.built-help" "$work/portable.help" "the portable client's -h"
needed="$(objdump -p "$portable" | awk '$1 == "NEEDED" {print $2}' | tr '\n' ' ')"
grep -qE 'libstdc\+\+|libgcc_s' <<<"$needed" && fail "the portable client needs $needed"
objdump -T "$portable" >"$work/portable.symbols"
promised="$(sed -n 's/.*needs only glibc \([0-9.]*[0-9]\) or.*/\1/p' "$work/$name/README.txt")"
[ -n "$promised" ] || fail "the tarball's README.txt names no glibc version"
python3 "$checks" glibc "$work/portable.symbols" "$promised"
echo "the portable client needs only $needed" >&2

echo "release test passed: build $((built - started)) s, checks $((SECONDS - built)) s" >&2
