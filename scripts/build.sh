#!/usr/bin/env bash
# Configures and builds the tree in build/ (Ninja).
#   scripts/build.sh             everything: programs, unit tests, test helpers
#   scripts/build.sh --programs  only what a user runs: the monitor, the
#                                gateway, the worker, the dialog program,
#                                the crypto component with its adapter and
#                                the command-line tools
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$here/build"

programs=(MZTKelvaneMonitor MZTKelvane MZTKelvaneWorker MZTKelvaneRegister MZTQoCAPIATLNQD
          MZTQoCAPIATLNQDAdapter MZTKelvaneImportPfx MZTKelvaneSites)

case "${1:-}" in
  "")
    cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DKELVANE_TESTS=ON >/dev/null
    ninja -C "$build"
    ;;
  --programs)
    # A tree configured for the tests keeps its tests (only the programs are
    # built now); a fresh one is configured without them, so that the test
    # frameworks need not be installed.
    if [[ -f "$build/CMakeCache.txt" ]]; then
      cmake -S "$here" -B "$build" >/dev/null
    else
      cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DKELVANE_TESTS=OFF >/dev/null
    fi
    # The dialog program needs GTK; without it the gateway still runs, and
    # says so when a dialog cannot be shown.
    if ninja -C "$build" -t targets all 2>/dev/null | grep -q '^MZTKelvaneDialog:'; then
      programs+=(MZTKelvaneDialog)
    fi
    ninja -C "$build" "${programs[@]}"
    ;;
  *)
    echo "usage: $0 [--programs]" >&2
    exit 2
    ;;
esac
