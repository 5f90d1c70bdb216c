#!/usr/bin/env bash
# Sets up what is missing, builds into build/ and starts the server with the given arguments.
set -euo pipefail
cd "$(dirname "$0")"
source tools/setup.sh
corvid_install_missing
cmake --preset default >/dev/null
cmake --build --preset default -j "$(corvid_jobs)" >/dev/null
exec build/bin/corvid-server "$@"
