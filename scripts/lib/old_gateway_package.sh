#!/usr/bin/env bash
# Builds the gateway's Debian package of an older commit, from the time it was ombrelian-devgw
# (0.2.0), the way scripts/release.sh of that commit builds it: the same Debian build flags, the
# commit's time as SOURCE_DATE_EPOCH, and ccache. Only what the package holds is built (the
# gateway, its man page and changelog), and CPack packs that one component; the install target
# is kept from pulling in the rest of the build, so the client is never compiled.
#   scripts/lib/old_gateway_package.sh <commit> <empty or missing folder>
# The package lands in <folder>/cpack. That gateway served its -web page with cpp-httplib, so
# the build needs pkg-config and libcpp-httplib-dev beside the current build tools.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
commit="$1"
dir="$(realpath -m "$2")"
source "$root/scripts/lib/packages.sh"
ensure_build_tools
ensure_packages scdoc dpkg-dev file ccache pkg-config libcpp-httplib-dev

mkdir -p "$dir/source"
git -C "$root" archive "$commit" | tar -x -C "$dir/source"
cd "$dir/source"
export LC_ALL=C TZ=UTC
SOURCE_DATE_EPOCH="$(git -C "$root" log -1 --format=%ct "$commit")"
export SOURCE_DATE_EPOCH CCACHE_BASEDIR="$dir/source"

without_debug() { sed -E 's/(^| )-g( |$)/ /; s/(^| )-O2( |$)/ /' <<<"$1"; }
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(without_debug "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CXXFLAGS)")"
ldflags="$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get LDFLAGS)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DTUNNEL_MAN_PAGES=ON -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON
cmake --build build --target ombrelian-devgw devgw_docs
cpack --config build/CPackConfig.cmake -B "$dir/cpack" -D CPACK_COMPONENTS_ALL=devgw
