#!/usr/bin/env bash
# Builds the release artefacts into dist/: skerrow_<version>_amd64.deb from the Linux build,
# skerrow-<version>-win64.zip and skerrow-<version>-win64-setup.exe from the Windows (mingw) build.
# Installs what is missing first (nsis, lintian, help2man, ... through scripts/install-deps.sh).
# The build trees are the ones scripts/test.sh uses (build, build-win), or SKERROW_LINUX_BUILD and
# SKERROW_WINDOWS_BUILD. Only what the packages contain is built; then cpack runs in each tree,
# which is what `cmake --build <tree> --target package` does after building everything.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

jobs=${SKERROW_BUILD_JOBS:-2}
linux=${SKERROW_LINUX_BUILD:-build}
windows=${SKERROW_WINDOWS_BUILD:-build-win}

# Configuring again picks up the current revision, which is part of every file name.
cmake -S . -B "$linux" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$linux" -j "$jobs" --target skerrow skerrow_manpage skerrow_changelog
cmake -S . -B "$windows" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$windows" -j "$jobs" --target skerrow

version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$linux/CPackConfig.cmake")
win_version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$windows/CPackConfig.cmake")
if [[ -z $version || $version != "$win_version" ]]; then
  echo "package: versions differ: $linux has '$version', $windows has '$win_version'" >&2
  exit 1
fi

(cd "$linux" && cpack -G DEB)
(cd "$windows" && cpack -G "ZIP;NSIS")

mkdir -p dist
rm -f dist/skerrow_*.deb dist/skerrow-*-win64.zip dist/skerrow-*-win64-setup.exe
cp "$linux/skerrow_${version}_amd64.deb" \
   "$windows/skerrow-${version}-win64.zip" \
   "$windows/skerrow-${version}-win64-setup.exe" dist/
ls -l dist/
