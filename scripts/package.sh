#!/usr/bin/env bash
# Builds the Debian package from the app build and checks it the way a
# distribution would: desktop-file-validate on the menu entry, appstreamcli on the
# AppStream data and lintian on the whole package, each on the files as the
# package carries them. Fails on any error or warning.
#
#   scripts/package.sh [--no-setup] [--devkit]
#
# Reuses build/ (or $DROVIK_PACKAGE_BUILD) as it is: an up-to-date build is not
# compiled again. Prints the path of the package on its last line.
#
# A program that trusts the development update key (devkit/keys, whose secret is
# in this repository) is refused: anyone could sign an update it installs. Only
# --devkit packs one, from build-dev/ (scripts/dev_build.sh); its version then
# ends in ~devkit and its description says what it is.
set -euo pipefail
cd "$(dirname "$0")/.."

setup=1
devkit=0
for arg in "$@"; do
  case $arg in
    --no-setup) setup=0 ;;
    --devkit) devkit=1 ;;
    *) echo "usage: scripts/package.sh [--no-setup] [--devkit]" >&2; exit 2 ;;
  esac
done
if [ "$devkit" = 1 ]; then
  build=${DROVIK_PACKAGE_BUILD:-$PWD/build-dev}
else
  build=${DROVIK_PACKAGE_BUILD:-$PWD/build}
fi

[ "$setup" = 0 ] || ./scripts/setup.sh

if [ ! -f "$build/CMakeCache.txt" ]; then
  if [ "$devkit" = 1 ]; then
    DROVIK_DEV_BUILD="$build" ./scripts/dev_build.sh >/dev/null
  else
    cmake -S . -B "$build" -G Ninja -DDROVIK_TESTS=OFF -DDROVIK_BENCH=OFF >/dev/null
  fi
fi
ninja -C "$build" -j"$(nproc)" >/dev/null

devkit_key=$(cat devkit/keys/devkit-update.pub.b64)
trusts_devkit=0
if grep -qaF "$devkit_key" "$build/bin/drovik-desktop"; then trusts_devkit=1; fi
if [ "$trusts_devkit" = 1 ] && [ "$devkit" = 0 ]; then
  echo "package.sh: $build/bin/drovik-desktop trusts the development update key (devkit/keys), whose secret is" \
    "in the repository, so anyone could sign an update it installs. Pack a build configured without" \
    "-DDROVIK_DEVKIT_UPDATES=ON, or ask for a development package with --devkit." >&2
  exit 1
fi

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
# A development package says what it is where apt and a user see it.
version=$(dpkg-deb --field "$deb" Version)
description=$(dpkg-deb --field "$deb" Description)
if [ "$trusts_devkit" = 1 ]; then
  if [[ $version != *~devkit ]] || [[ $description != *"DEVELOPMENT PACKAGE"* ]]; then
    echo "package.sh: a program that trusts the development key must be packed as a ~devkit version" >&2
    exit 1
  fi
elif [[ $version == *devkit* ]]; then
  echo "package.sh: version $version names the development key, which this program does not trust" >&2
  exit 1
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dpkg-deb --extract "$deb" "$scratch"
if [ "$trusts_devkit" = 0 ] && grep -rlaF -e "$devkit_key" -e DROVIK_UPDATE_MANIFEST "$scratch" >&2; then
  echo "package.sh: the files above carry the development update key or the manifest override" >&2
  exit 1
fi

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
