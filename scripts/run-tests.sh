#!/usr/bin/env bash
# Sets up what is missing, checks the formatting, builds, and runs every
# test: unit tests, integration tests against the real gateway, the browser
# test, the unit tests again under the sanitizers, and each fuzz target for a
# bounded time (FUZZ_SECONDS, default 60), and as root the package test.
# Fails when the build or the tests leave the checkout changed.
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
# The package installed, used by a new user and removed: it changes the
# machine (a package, a user) for its duration, so it runs only as root, and
# KELVANE_PACKAGE_TEST=0 skips it where the machine must not change.
if [[ $(id -u) -eq 0 && ${KELVANE_PACKAGE_TEST:-1} != 0 ]]; then
  "$here/tests/package/test_package.sh"
  check_tree "the package test"
fi
