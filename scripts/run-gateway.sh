#!/usr/bin/env bash
# Sets up what is missing, builds, registers the crypto component for the
# current user (as the installer does) and runs the gateway in the
# foreground (Ctrl-C stops it).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/setup-deps.sh"
"$here/scripts/build.sh"
"$here/build/bin/MZTKelvaneRegister" "$here/build/bin/MZT/MZTQoCAPIATLNQD.so"
exec "$here/build/bin/MZTKelvane"
