#!/usr/bin/env bash
# Builds the release into dist/: the Debian packages of the client and of the gateway, the
# portable Linux client (tar.gz), the Windows client (zip) and SHA256SUMS.
# Everything takes its time stamps from the commit (SOURCE_DATE_EPOCH), so two runs from one
# commit give byte-identical archives.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
source scripts/lib/packages.sh
ensure_build_tools
ensure_packages scdoc dpkg-dev file zip ccache g++-mingw-w64-x86-64-posix

export LC_ALL=C TZ=UTC
: "${SOURCE_DATE_EPOCH:=$(git log -1 --format=%ct)}"
export SOURCE_DATE_EPOCH
# Object files may come from an earlier build of any checkout: no absolute path goes into them.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
linux=build/release
win=build/release-win
dist=dist

# Debian's hardening and path-mapping flags, without debug information (the packages ship
# stripped programs, and it only slows the build down).
without_debug() { sed -E 's/(^| )-g( |$)/ /; s/(^| )-O2( |$)/ /' <<<"$1"; }
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(without_debug "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CXXFLAGS)")"
ldflags="$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get LDFLAGS)"

echo "== $linux" >&2
cmake -S . -B "$linux" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DTUNNEL_MAN_PAGES=ON -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  "${launcher[@]}" >/dev/null
cmake --build "$linux" --target all ombrelian-tunnel-portable
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$linux/CMakeCache.txt")"

echo "== $win" >&2
cmake -S . -B "$win" -G Ninja --no-warn-unused-cli -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_CXX_FLAGS="-ffile-prefix-map=$root=." \
  "${launcher[@]}" >/dev/null
cmake --build "$win" --target ombrelian-tunnel

rm -rf "$dist" "$linux/cpack" "$linux/stage" "$win/stage"
mkdir -p "$dist"

echo "== Debian packages" >&2
cpack --config "$linux/CPackConfig.cmake" -B "$root/$linux/cpack" >/dev/null
cp "$linux"/cpack/*.deb "$dist/"

# Archive members: sorted, owned by root, dated at the commit, with fixed modes.
stage_file() {  # <mode> <source> <stage dir>
  install -m "$1" "$2" "$3/"
  touch -d "@$SOURCE_DATE_EPOCH" "$3/$(basename "$2")"
}
new_stage() {  # <dir>
  mkdir -p "$1"
  chmod 755 "$1"
  touch -d "@$SOURCE_DATE_EPOCH" "$1"
}

echo "== portable Linux client" >&2
name="ombrelian-tunnel-$version-linux-x64"
stage="$linux/stage/$name"
new_stage "$stage"
stage_file 755 "$linux/packaging/portable/ombrelian-tunnel" "$stage"
strip --strip-all "$stage/ombrelian-tunnel"
touch -d "@$SOURCE_DATE_EPOCH" "$stage/ombrelian-tunnel"
stage_file 644 "$linux/packaging/portable/README.txt" "$stage"
stage_file 644 "$linux/packaging/ombrelian-tunnel.1" "$stage"
stage_file 644 LICENSE "$stage"
tar -C "$linux/stage" --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 \
  --numeric-owner --format=gnu -cf - "$name" | gzip -9n >"$dist/$name.tar.gz"

echo "== Windows client" >&2
name="ombrelian-tunnel-$version-windows-x64"
stage="$win/stage"
new_stage "$stage"
x86_64-w64-mingw32-strip --strip-all -o "$stage/ombrelian-tunnel.exe" "$win/src/app/ombrelian-tunnel.exe"
chmod 755 "$stage/ombrelian-tunnel.exe"
touch -d "@$SOURCE_DATE_EPOCH" "$stage/ombrelian-tunnel.exe"
stage_file 644 "$win/packaging/README.txt" "$stage"
(cd "$stage" && zip -X -9 -q "$root/$dist/$name.zip" ombrelian-tunnel.exe README.txt)

(cd "$dist" && sha256sum -- *.deb *.tar.gz *.zip >SHA256SUMS)
echo "== $dist (version $version, SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH)" >&2
(cd "$dist" && ls -l -- *) >&2
