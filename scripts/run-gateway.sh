#!/usr/bin/env bash
# Sets up what the programs need, builds only the programs (no tests),
# registers the crypto component for the current user (as the installer
# does), serves the demo page on http://127.0.0.1:${DEMO_PORT:-56380}/ and
# starts the gateway the way a user's login does: through the monitor, in
# the foreground, which keeps the gateway running (Ctrl-C stops the monitor,
# the gateway and the worker's watchdog). At its start the gateway makes the
# user's browsers trust its certificate authority.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/setup-deps.sh" --runtime
"$here/scripts/build.sh" --programs
"$here/build/bin/MZTKelvaneRegister" "$here/build/bin/MZT/MZTQoCAPIATLNQD.so"

python3 -m http.server --bind 127.0.0.1 --directory "$here/demo" "${DEMO_PORT:-56380}" \
    >/dev/null 2>&1 &
demo=$!
trap 'kill "$demo" 2>/dev/null || true' EXIT
echo "demo page: http://127.0.0.1:${DEMO_PORT:-56380}/"
echo "sites and logging: $here/build/bin/MZTKelvaneSites --help"
"$here/build/bin/MZTKelvaneMonitor"
