#!/usr/bin/env bash
# Sets up what is missing, builds, and runs the gateway in the foreground
# for the current user (Ctrl-C stops it).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/setup-deps.sh"
"$here/scripts/build.sh"
exec "$here/build/bin/MZTKelvane"
