#!/usr/bin/env bash
# Benchmarks the gateway of a built tree (KELVANE_BUILD_DIR, default build/):
# a forwarded call next to nginx, session open and end, resident memory, a
# forwarded RQCAPIAuth next to OpenSSL's own signing time (openssl speed)
# plus nginx's round trip, and resident memory over thousands of session
# cycles (5).
# Uses the fixed ports of the gateway (56312, 56322, 56342) and, for nginx,
# BENCH_NGINX_PORT (default 58443); no other gateway may run meanwhile.
# BENCH_COUNT, BENCH_WARMUP, BENCH_TURNS, BENCH_SESSION_ROUNDS, BENCH_AUTH_COUNT,
# BENCH_AUTH_WARMUP, BENCH_SPEED_SECONDS and BENCH_CHURN_CYCLES change the
# sample sizes. BENCH_SECTIONS picks sections by number (e.g. "4"; default
# all). BENCH_PERF_DIR records with perf while the gateway answers the first
# turn of (1) and while it signs in (4) (forward.data, auth-RSA.data and
# auth-EC.data there; the whole pinned CPU, client and kernel included).
# BENCH_STORE_SETTLE_S is the wait between importing the signers and timing
# them (default 2.5 s). Everything (client, gateway, nginx) runs on one CPU,
# BENCH_CPU (default the last one; "none" lets the scheduler place them):
# on a small or shared machine, wake-ups across CPUs otherwise make the
# latencies jump between runs by a factor of several.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
export KELVANE_BUILD_DIR="${KELVANE_BUILD_DIR:-$here/../build}"
for need in nginx g++ python3; do
  command -v "$need" >/dev/null || { echo "run_bench: $need is missing (scripts/setup-deps.sh)" >&2; exit 1; }
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
g++ -std=c++20 -O2 -Wall -Wextra -I "$here/../Platform/include" -o "$work/tls_bench" \
  "$here/tls_bench.cpp" -lssl -lcrypto
g++ -std=c++20 -O2 -Wall -Wextra -I "$here/../Platform/include" -o "$work/sign_bench" \
  "$here/sign_bench.cpp" -lcrypto
cpu="${BENCH_CPU:-$(($(nproc) - 1))}"
if [[ "$cpu" == none ]]; then
  python3 "$here/run_bench.py" "$work/tls_bench" "$work/sign_bench"
else
  echo "(all processes on CPU $cpu)"
  export BENCH_PINNED_CPU="$cpu"
  taskset -c "$cpu" python3 "$here/run_bench.py" "$work/tls_bench" "$work/sign_bench"
fi
