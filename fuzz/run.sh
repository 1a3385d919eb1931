#!/bin/bash
# Runs every libFuzzer target of the fuzz build for a bounded time.
#   fuzz/run.sh [seconds per target, default 60]
# Configures and builds build-fuzz (clang 14, sanitizers) when needed. Each
# target starts from a copy of its seed corpus fuzz/corpus/<name without
# "fuzz_">/ in a temporary work folder, so the repository is never changed.
# Exits non-zero on any crash, leak, timeout or sanitizer report; the
# reproducers are kept in build-fuzz/fuzz-artifacts/<target>/.
set -euo pipefail

seconds="${1:-60}"
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: $0 [seconds per target]" >&2
    exit 2
fi

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KELVANE_FUZZ_BUILD:-$root/build-fuzz}"

if [ ! -f "$build/build.ninja" ]; then
    CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja \
        -DKELVANE_FUZZ=ON -DKELVANE_TESTS=OFF
fi
mapfile -t targets < <(ninja -C "$build" -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): phony$/\1/p' | sort)
if [ "${#targets[@]}" -eq 0 ]; then
    echo "no fuzz_* targets in $build" >&2
    exit 1
fi
ninja -C "$build" "${targets[@]}"

work="$(mktemp -d "${TMPDIR:-/tmp}/kelvane-fuzz.XXXXXX")"
trap 'rm -rf "$work"' EXIT

failed=0
for target in "${targets[@]}"; do
    binary="$build/fuzz/$target"
    corpus="$work/$target/corpus"
    artifacts="$build/fuzz-artifacts/$target"
    mkdir -p "$corpus" "$artifacts" "$work/$target/tmp"
    seeds="$root/fuzz/corpus/${target#fuzz_}"
    if [ -d "$seeds" ]; then
        cp -R "$seeds/." "$corpus/"
    fi
    log="$work/$target/fuzz.log"
    echo "== $target: ${seconds}s"
    status=0
    TMPDIR="$work/$target/tmp" \
        ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:${ASAN_OPTIONS:-}" \
        UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}" \
        "$binary" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=30 \
        -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" >"$log" 2>&1 || status=$?
    if [ "$status" -ne 0 ] ||
        grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|SUMMARY: (Address|Leak|UndefinedBehavior)Sanitizer' "$log"; then
        echo "!! $target failed (exit $status):"
        grep -E 'ERROR:|runtime error:|SUMMARY:|Test unit written|^    #[0-9]' "$log" | head -60
        failed=1
    else
        grep -E '^stat::(number_of_executed_units|peak_rss_mb)|^Done ' "$log" || true
        echo "   ok"
    fi
done
exit "$failed"
