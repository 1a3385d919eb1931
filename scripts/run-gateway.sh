#!/usr/bin/env bash
# Sets up what is missing, builds, registers the crypto component for the
# current user (as the installer does), serves the demo page on
# http://127.0.0.1:${DEMO_PORT:-56380}/ and runs the gateway in the
# foreground (Ctrl-C stops both).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/setup-deps.sh"
"$here/scripts/build.sh"
"$here/build/bin/MZTKelvaneRegister" "$here/build/bin/MZT/MZTQoCAPIATLNQD.so"

python3 -m http.server --bind 127.0.0.1 --directory "$here/demo" "${DEMO_PORT:-56380}" \
    >/dev/null 2>&1 &
demo=$!
trap 'kill "$demo" 2>/dev/null || true' EXIT
echo "demo page: http://127.0.0.1:${DEMO_PORT:-56380}/"
"$here/build/bin/MZTKelvane"
