#!/usr/bin/env bash
# Builds the programs (Release) and makes the Debian package "mztkelvane"
# with CPack (packaging/CMakeLists.txt says what it holds); prints the folder
# and the path of the .deb. The build goes to build-package/, or to
# $KELVANE_PACKAGE_BUILD; KELVANE_JOBS limits the parallel compile jobs.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KELVANE_PACKAGE_BUILD:-$here/build-package}"

"$here/scripts/setup-deps.sh" --runtime
# Folders of the installation get their modes from here, not from the umask
# of whoever builds.
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVANE_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr \
  "-DCMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS=OWNER_READ;OWNER_WRITE;OWNER_EXECUTE;GROUP_READ;GROUP_EXECUTE;WORLD_READ;WORLD_EXECUTE" \
  >/dev/null
ninja -C "$build" ${KELVANE_JOBS:+-j "$KELVANE_JOBS"}

rm -rf "$build/packages"
(cd "$build" && cpack -G DEB >/dev/null)
shopt -s nullglob
debs=("$build"/packages/mztkelvane_*.deb)
if ((${#debs[@]} != 1)); then
  echo "build-package: expected one package in $build/packages" >&2
  exit 1
fi
echo "package folder: $build/packages"
echo "${debs[0]}"
