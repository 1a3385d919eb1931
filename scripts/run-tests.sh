#!/usr/bin/env bash
# Sets up what is missing, builds, and runs every test: unit tests,
# integration tests against the real gateway, the browser test, and each fuzz
# target for a bounded time (FUZZ_SECONDS, default 60).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/setup-deps.sh"
"$here/scripts/build.sh"
(cd "$here/build" && ctest --output-on-failure)
"$here/fuzz/run.sh" "${FUZZ_SECONDS:-60}"
