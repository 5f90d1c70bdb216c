#!/usr/bin/env bash
# Packs the Windows program from the windows preset's build into
# dist/corvid-server-VERSION-windows-x64.zip: corvid-server.exe and a short read-me.
set -euo pipefail
cd "$(dirname "$0")/.."
exe=build-windows/bin/corvid-server.exe
if [ ! -f "$exe" ]; then
    echo "no $exe: build the windows preset first" >&2
    exit 1
fi
version=$(sed -n 's/^project(corvid VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
name=corvid-server-$version-windows-x64
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/$name" dist
cp "$exe" "$stage/$name/"
# The build keeps debug information; the package does not need it.
x86_64-w64-mingw32-strip "$stage/$name/corvid-server.exe"
# Windows' Notepad of old wants CRLF line ends.
sed 's/$/\r/' docs/windows-readme.txt >"$stage/$name/README.txt"
rm -f "dist/$name.zip"
(cd "$stage" && zip -q -r -X "$OLDPWD/dist/$name.zip" "$name")
echo "dist/$name.zip"
