#!/usr/bin/env bash
# Builds the .deb from a built tree, checks what it holds and what it depends on, runs the
# unpacked program, and checks the service unit with systemd-analyze where it can run.
# Usage: check_deb.sh BUILD_DIR
set -euo pipefail

build_dir=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

(cd "$build_dir" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) ||
    { cat "$work/cpack.log" >&2; fail "cpack could not build the package"; }
debs=("$work"/out/*.deb)
[ -f "${debs[0]}" ] || fail "cpack made no .deb"
deb=${debs[0]}
echo "package: $(basename "$deb")"

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for path in \
    ./usr/bin/corvid-server \
    ./usr/bin/corvid-controller \
    ./usr/share/applications/corvid-server.desktop \
    ./usr/share/icons/hicolor/16x16/apps/corvid-server.png \
    ./usr/share/icons/hicolor/32x32/apps/corvid-server.png \
    ./usr/share/icons/hicolor/48x48/apps/corvid-server.png \
    ./usr/share/icons/hicolor/256x256/apps/corvid-server.png \
    ./usr/share/man/man1/corvid-server.1 \
    ./usr/lib/systemd/system/corvid-server@.service \
    ./usr/share/corvid-server/udev/60-corvid-serial.rules; do
    grep -qxF "$path" <<<"$contents" || fail "the package lacks $path"
done

depends=$(dpkg-deb -f "$deb" Depends)
for lib in libqt6serialport6 libqt6widgets6 libqt6core6 passwd; do
    grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -qx './postinst' || fail "no postinst"

root="$work/root"
dpkg-deb -x "$deb" "$root"
version=$("$root/usr/bin/corvid-server" --version) || fail "the unpacked program does not run"
[[ "$version" == "corvid-server "* ]] || fail "unexpected --version output: $version"
echo "unpacked: $version"

# The unpacked program's port check against a pseudo-terminal on which a controller sends
# "STAT" every 100 ms: it must hear it and exit 0.
check=$(/usr/bin/python3 - "$root/usr/bin/corvid-server" <<'PEER'
import os, pty, subprocess, sys, threading, time, tty
leader, follower = pty.openpty()
tty.setraw(follower)
path = os.ttyname(follower)
os.close(follower)  # the port check names whoever else holds the port
body = b"STAT" + bytes(4)
stat = body + (sum(body) & 0xFFFF).to_bytes(2, "little")
done = threading.Event()
def speak():
    while not done.wait(0.1):
        os.write(leader, stat)
threading.Thread(target=speak, daemon=True).start()
result = subprocess.run([sys.argv[1], "--check-port", path], capture_output=True, text=True,
                        timeout=60)
done.set()
print(result.stdout + result.stderr)
sys.exit(result.returncode)
PEER
) || fail "the unpacked program's --check-port heard no controller: $check"
grep -q 'STAT' <<<"$check" || fail "--check-port does not say what the controller sends: $check"
echo "unpacked: --check-port hears the controller on a pseudo-terminal"

if man_out=$(man -l "$root/usr/share/man/man1/corvid-server.1" 2>&1 >/dev/null) &&
    [ -n "$man_out" ]; then
    fail "the manual page has mistakes: $man_out"
fi

unit="$root/usr/lib/systemd/system/corvid-server@.service"
grep -q '^ExecStart=corvid-server --headless --port /dev/%I \$CORVID_OPTIONS$' "$unit" ||
    fail "unexpected ExecStart in the unit"
if command -v systemd-analyze >/dev/null 2>&1; then
    # systemd looks a bare command up in the system's folders; point it at the unpacked one.
    mkdir -p "$work/units"
    sed "s|^ExecStart=corvid-server|ExecStart=$root/usr/bin/corvid-server|" "$unit" \
        >"$work/units/corvid-server@.service"
    if ! verify=$(systemd-analyze verify --man=no "$work/units/corvid-server@.service" 2>&1); then
        fail "systemd-analyze verify: $verify"
    fi
    if grep -q 'corvid-server@' <<<"$verify"; then
        fail "systemd-analyze verify: $verify"
    fi
    echo "unit: systemd-analyze verify finds nothing"
else
    echo "unit: not verified, systemd-analyze is not installed"
fi

if command -v desktop-file-validate >/dev/null 2>&1; then
    desktop-file-validate "$root/usr/share/applications/corvid-server.desktop" ||
        fail "the desktop entry is not valid"
fi

echo "package checks passed"
