#!/usr/bin/env bash
# Builds the tree with AddressSanitizer and UndefinedBehaviorSanitizer in
# build-sanitize/ and runs the unit tests there (the integration and GUI
# tests, which start the real programs, run in the normal build). Any
# sanitizer report fails the test that caused it.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KELVANE_SANITIZE_BUILD:-$here/build-sanitize}"

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELVANE_TESTS=ON \
  -DKELVANE_SANITIZE=ON >/dev/null
ninja -C "$build"

# A leak fails the test too.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
(cd "$build" && ctest --output-on-failure -LE 'integration|gui' -j2)
