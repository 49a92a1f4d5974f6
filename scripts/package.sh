#!/usr/bin/env bash
# Builds the Debian package from the app build and checks it the way a
# distribution would: desktop-file-validate on the menu entry, appstreamcli on the
# AppStream data and lintian on the whole package, each on the files as the
# package carries them. Fails on any error or warning.
#
#   scripts/package.sh [--no-setup]
#
# Reuses build/ (or $DROVIK_PACKAGE_BUILD) as it is: an up-to-date build is not
# compiled again. Prints the path of the package on its last line.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${DROVIK_PACKAGE_BUILD:-$PWD/build}

[ "${1:-}" = --no-setup ] || ./scripts/setup.sh

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DDROVIK_TESTS=OFF -DDROVIK_BENCH=OFF >/dev/null
fi
ninja -C "$build" -j"$(nproc)" >/dev/null

echo "== package"
mkdir -p "$build/package"
rm -f "$build"/package/*.deb
if ! (cd "$build" && cpack -G DEB) >"$build/package/cpack.log" 2>&1; then
  cat "$build/package/cpack.log" >&2
  exit 1
fi
debs=("$build"/package/*.deb)
if [ "${#debs[@]}" -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "package.sh: expected one package in $build/package" >&2
  exit 1
fi
deb=${debs[0]}
dpkg-deb --field "$deb" Package Version Architecture Installed-Size Depends
echo "size: $(stat -c %s "$deb") bytes"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dpkg-deb --extract "$deb" "$scratch"

echo "== desktop-file-validate"
desktop-file-validate "$scratch"/usr/share/applications/*.desktop
echo "ok"

echo "== appstreamcli validate"
appstreamcli validate --no-net --strict --explain "$scratch"/usr/share/metainfo/*.metainfo.xml

echo "== lintian"
# Informational tags are shown too; packaging/README.md says why each stays.
status=0
lintian --fail-on error,warning --display-info "$deb" >"$scratch/lintian.txt" 2>&1 || status=$?
grep -v '^running with root privileges' "$scratch/lintian.txt" || true
if [ "$status" -ne 0 ]; then
  echo "package.sh: lintian found errors or warnings" >&2
  exit "$status"
fi
echo "ok"

echo "$deb"
