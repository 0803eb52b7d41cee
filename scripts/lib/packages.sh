# Sourced by the scripts: installs Debian packages that are missing, running apt-get update at
# most once per run. Needs root (or sudo) only when something is missing.
_packages_updated=0

ensure_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing missing packages: ${missing[*]}" >&2
  if [ "$_packages_updated" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive $sudo apt-get update -qq
    _packages_updated=1
  fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# The tools every build needs; libssl-dev is OpenSSL 3, for the gateway only: its HTTPS, and the
# HMAC-SHA256 with which the nodes of a cluster prove themselves to each other;
# nlohmann-json3-dev (header-only) reads the JSON of a cluster's store strictly and writes its
# request bodies; libsystemd-dev (with pkgconf) lets the gateway tell systemd its states and keep
# its listeners in systemd's descriptor store; libnghttp2-dev is the gateway's HTTP/2 for TLS
# visitors (framing, HPACK, flow control).
ensure_build_tools() {
  ensure_packages cmake ninja-build g++ libasio-dev libgtest-dev libboost-dev libssl-dev \
    nlohmann-json3-dev libsystemd-dev pkgconf libnghttp2-dev
}
