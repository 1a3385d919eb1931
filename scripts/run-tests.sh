#!/usr/bin/env bash
# Sets up what is missing, checks the formatting, builds, and runs every
# test: unit tests, integration tests against the real gateway, the browser
# test, the unit tests again under the sanitizers, and each fuzz target for a
# bounded time (FUZZ_SECONDS, default 60). Fails when the build or the tests
# leave the checkout changed.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# What git would see as changed or new (ignored files do not count).
tree_state() {
  git -C "$here" status --porcelain --untracked-files=all 2>/dev/null || true
}
before="$(tree_state)"
check_tree() {
  local after
  after="$(tree_state)"
  if [[ "$after" != "$before" ]]; then
    echo "run-tests: $1 changed the checkout:" >&2
    diff <(echo "$before") <(echo "$after") >&2 || true
    exit 1
  fi
}

"$here/scripts/setup-deps.sh"
"$here/scripts/check-format.sh"
"$here/scripts/build.sh"
check_tree "the build"
(cd "$here/build" && ctest --output-on-failure)
"$here/scripts/run-sanitized-tests.sh"
"$here/fuzz/run.sh" "${FUZZ_SECONDS:-60}"
check_tree "the tests"
