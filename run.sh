#!/usr/bin/env bash
# Sets up what is missing, builds the server and starts it with the given arguments. Only
# corvid-server is built, and where ./test.sh has already built it (build-ci/, the same program:
# the ci preset differs from the default only in treating warnings as errors) it is brought up
# to date there instead of being built a second time in build/.
set -euo pipefail
cd "$(dirname "$0")"
source tools/setup.sh
corvid_install_missing
if [ -f build-ci/CMakeCache.txt ]; then
    dir=build-ci
else
    dir=build
    if [ ! -f build/CMakeCache.txt ]; then
        echo "Configuring build/; the first build takes about 3 minutes on two idle cores." >&2
        cmake --preset default >/dev/null
    fi
fi
echo "Building corvid-server in $dir/ ..." >&2
corvid_build "$dir" corvid-server
echo "Starting $dir/bin/corvid-server${*:+ $*}" >&2
exec "$dir/bin/corvid-server" "$@"
