#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12 (with
# --runtime, only what the programs need).
# Idempotent: when every package is present it only checks and returns.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# --runtime: only what building and running the programs needs (the run
# command); without it, also what the tests need.
runtime_only=false
[[ ${1:-} == --runtime ]] && runtime_only=true

apt_packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates openssl
  libmicrohttpd-dev libgnutls28-dev libssl-dev libfmt-dev libjsmn-dev libpsl-dev publicsuffix
  libp11-kit-dev p11-kit opensc
  libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev libxres-dev fonts-wqy-microhei libsystemd-dev
  libnss3-tools python3 libayatana-appindicator3-dev libnotify-dev libpng-dev
)
if ! $runtime_only; then
  apt_packages+=(
    googletest libgtest-dev libgmock-dev
    clang-14 libclang-rt-14-dev clang-format-14
    softhsm2
    xvfb xdotool openbox x11-utils imagemagick
    gnutls-bin procps iproute2 nginx-light
    dbus python3-dbusmock faketime
    lldb-14
    chromium firefox-esr
  )
  # Node.js may come from another repository that bundles npm; only ask
  # Debian for it when there is none.
  command -v npm >/dev/null 2>&1 || apt_packages+=(nodejs npm)
fi

missing=()
for p in "${apt_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "setup-deps: missing packages ${missing[*]}; run as root to install them" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Browser tests drive Debian's chromium through playwright-core; the test
# folder pins its version in package.json.
if ! $runtime_only && [[ ! -d "$here/tests/browser/node_modules/playwright-core" ]]; then
  (cd "$here/tests/browser" && npm install --no-audit --no-fund --silent)
fi
