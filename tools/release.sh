#!/usr/bin/env bash
# Makes every artefact of this version into dist/: the Debian packages for amd64, arm64 and
# armhf (corvid-server and corvid-server-window, with their debug symbols), the Windows zip,
# and SHA256SUMS beside them. Builds only what the artefacts need, each in its preset's folder
# (build-amd64/, build-arm64/, build-armhf/, build-windows/); tests are ./test.sh's.
# Usage: tools/release.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/setup.sh
trap 'corvid_stages_summary $?' EXIT

version=$(sed -n 's/^project(corvid VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
if [ -n "$(git status --porcelain --untracked-files=no 2>/dev/null)" ]; then
    echo "Note: the working tree has changes not committed; the artefacts hold them." >&2
fi

corvid_stage "packages"
corvid_add_architectures "${corvid_arm_architectures[@]}"
corvid_install_missing dpkg-dev "${corvid_arm_packages[@]}" "${corvid_windows_packages[@]}"

# Earlier artefacts of this version go; other versions' stay.
mkdir -p dist
rm -f dist/corvid-server*_"$version"_*.deb dist/corvid-server*_"$version"_*.ddeb \
    "dist/corvid-server-$version-windows-x64.zip" dist/SHA256SUMS

for arch in amd64 "${corvid_arm_architectures[@]}"; do
    corvid_stage "$arch: build (build-$arch/)"
    cmake --preset "linux-$arch" >/dev/null
    corvid_build --preset "linux-$arch"
    corvid_stage "$arch: packages"
    out=$(mktemp -d)
    (cd "build-$arch" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1) ||
        { cat "$out/cpack.log" >&2; rm -rf "$out"; exit 1; }
    mv "$out"/*.deb "$out"/*.ddeb dist/
    rm -rf "$out"
done

corvid_stage "windows: build (build-windows/)"
cmake --preset windows >/dev/null
corvid_build build-windows corvid-server
corvid_stage "windows: zip"
tools/package-windows.sh >/dev/null

corvid_stage "checksums"
(cd dist && sha256sum -- corvid-server*_"$version"_*.deb corvid-server*_"$version"_*.ddeb \
    "corvid-server-$version-windows-x64.zip" >SHA256SUMS && sha256sum --quiet -c SHA256SUMS)
echo "dist/, version $version:"
(cd dist && ls -l --time-style=+ -- $(awk '{print $2}' SHA256SUMS) SHA256SUMS |
    awk '{printf "    %-50s %8d KiB\n", $NF, ($5 + 1023) / 1024}')
