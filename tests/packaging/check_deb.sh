#!/usr/bin/env bash
# Builds the two .debs (corvid-server, corvid-server-window) from a built tree, checks what
# each holds and depends on, that their programs are stripped, what lintian says, runs the
# unpacked programs (end to end over pseudo-terminals), and checks the service unit: its
# options, and with systemd-analyze that it is valid and how exposed it is. A cross-built
# tree's programs run under QEMU's user mode.
# Usage: check_deb.sh BUILD_DIR [EMULATOR [ARGUMENT]...]
set -euo pipefail

build_dir=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

(cd "$build_dir" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) ||
    { cat "$work/cpack.log" >&2; fail "cpack could not build the packages"; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")
server_debs=("$work"/out/corvid-server_*.deb)
window_debs=("$work"/out/corvid-server-window_*.deb)
[ -f "${server_debs[0]}" ] || fail "cpack made no corvid-server package: $(ls "$work/out")"
[ -f "${window_debs[0]}" ] || fail "cpack made no corvid-server-window package: $(ls "$work/out")"
deb=${server_debs[0]}
window_deb=${window_debs[0]}
arch=$(dpkg-deb -f "$deb" Architecture)
for package in "$deb" "$window_deb"; do
    [ "$(dpkg-deb -f "$package" Architecture)" = "$arch" ] ||
        fail "$(basename "$package") is not for $arch"
    [ "$(dpkg-deb -f "$package" Version)" = "$version" ] ||
        fail "$(basename "$package") is not version $version"
    echo "package: $(basename "$package"), $(du -k "$package" | cut -f1) KiB"
done

# A cross-built package's programs run under the emulator given (QEMU's user mode, with the
# target's multiarch libraries, installed beside the build machine's, as their sysroot).
emulator=("${@:2}")
if [ "$arch" != "$(dpkg --print-architecture)" ] && [ ${#emulator[@]} -eq 0 ]; then
    fail "the packages are for $arch: give the emulator that runs their programs"
fi

maintainer=$(dpkg-deb -f "$deb" Maintainer)
[[ "$maintainer" =~ ^[^\<]+\ \<[^@\>]+@[^@\>]+\.[a-z]+\>$ ]] ||
    fail "the maintainer is not a name and an address: $maintainer"
[[ "$maintainer" != *localhost* ]] || fail "the maintainer's address is local: $maintainer"
echo "maintainer: $maintainer"

# The console package holds everything a board without a screen needs; the window package
# only the window's files. No file is in both.
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
window_contents=$(dpkg-deb -c "$window_deb" | awk '{print $6}')
for path in \
    ./usr/bin/corvid-server \
    ./usr/bin/corvid-controller \
    ./usr/bin/corvid-line-relay \
    ./usr/share/man/man1/corvid-server.1.gz \
    ./usr/share/man/man1/corvid-controller.1.gz \
    ./usr/share/man/man1/corvid-line-relay.1.gz \
    ./usr/share/doc/corvid-server/changelog.gz \
    ./usr/share/doc/corvid-server/copyright \
    ./usr/lib/systemd/system/corvid-server@.service \
    ./usr/share/corvid-server/udev/60-corvid-serial.rules; do
    grep -qxF "$path" <<<"$contents" || fail "corvid-server lacks $path"
done
for path in \
    ./usr/bin/corvid-server-window \
    ./usr/share/applications/corvid-server.desktop \
    ./usr/share/icons/hicolor/16x16/apps/corvid-server.png \
    ./usr/share/icons/hicolor/32x32/apps/corvid-server.png \
    ./usr/share/icons/hicolor/48x48/apps/corvid-server.png \
    ./usr/share/icons/hicolor/256x256/apps/corvid-server.png \
    ./usr/share/man/man1/corvid-server-window.1.gz \
    ./usr/share/doc/corvid-server-window/changelog.gz \
    ./usr/share/doc/corvid-server-window/copyright; do
    grep -qxF "$path" <<<"$window_contents" || fail "corvid-server-window lacks $path"
done
both=$(comm -12 <(grep -v '/$' <<<"$contents" | sort) <(grep -v '/$' <<<"$window_contents" | sort))
[ -z "$both" ] || fail "files in both packages: $both"

# The console package pulls in no desktop: Qt Core and SerialPort, not Widgets or Gui.
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libqt6serialport6 libqt6core6 passwd; do
    grep -q "$lib" <<<"$depends" || fail "corvid-server's Depends lacks $lib: $depends"
done
for lib in libqt6widgets6 libqt6gui6 corvid-server-window; do
    if grep -q "$lib" <<<"$depends"; then
        fail "corvid-server depends on $lib: $depends"
    fi
done
window_depends=$(dpkg-deb -f "$window_deb" Depends)
for lib in libqt6widgets6 libqt6gui6 "corvid-server (= $version)"; do
    grep -qF "$lib" <<<"$window_depends" ||
        fail "corvid-server-window's Depends lacks $lib: $window_depends"
done
echo "depends: corvid-server on $(tr ',' '\n' <<<"$depends" | wc -l) packages, without Qt Widgets"
# Listed first: grep -q stopping early would fail the pipe under pipefail.
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t)
grep -qx './postinst' <<<"$control" || fail "no postinst"
conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles 2>/dev/null) ||
    fail "the package has no conffiles"
for path in /etc/corvid-server/example.conf; do
    grep -qxF "$path" <<<"$conffiles" || fail "$path is not a conffile: $conffiles"
    grep -qxF ".$path" <<<"$contents" || fail "the package lacks its conffile $path"
done

# Unpacked apart (a board with the console package only) and together (a desktop).
root="$work/root"
both_root="$work/both"
dpkg-deb -x "$deb" "$root"
dpkg-deb -x "$deb" "$both_root"
dpkg-deb -x "$window_deb" "$both_root"

# The programs go in stripped; their symbols are in the debug packages, under their build ids.
debug_contents=""
for package in corvid-server corvid-server-window; do
    ddebs=("$work/out/$package-dbgsym_"*.ddeb)
    [ -f "${ddebs[0]}" ] || fail "cpack made no debug symbols package for $package"
    debug_contents+=$(dpkg-deb -c "${ddebs[0]}" | awk '{print $6}')$'\n'
done
for program in corvid-server corvid-controller corvid-line-relay corvid-server-window; do
    sections=$(readelf -S -W "$both_root/usr/bin/$program") || fail "readelf cannot read $program"
    if grep -qE '\.debug_info|\.symtab' <<<"$sections"; then
        fail "$program is not stripped"
    fi
    build_id=$(readelf -n "$both_root/usr/bin/$program" | awk '/Build ID/ {print $3}')
    [ -n "$build_id" ] || fail "$program has no build id"
    grep -q "/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug$" <<<"$debug_contents" ||
        fail "the debug packages lack $program's symbols (build id $build_id)"
    echo "stripped: $program, $(du -k "$both_root/usr/bin/$program" | cut -f1) KiB"
done
needed=$(readelf -d "$root/usr/bin/corvid-server" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
if grep -E 'Widgets|Gui|libGL' <<<"$needed"; then
    fail "the console program loads desktop libraries: $needed"
fi
echo "unpacked: $(du -sk "$root" | cut -f1) KiB, with the window $(du -sk "$both_root" | cut -f1) KiB"

# Lintian: no errors. The warnings that stay, and why, are in packaging/README.md.
command -v lintian >/dev/null 2>&1 || fail "lintian is not installed (tools/setup.sh installs it)"
for package in "$deb" "$window_deb"; do
    lintian_status=0
    lintian_out=$(lintian --fail-on error --tag-display-limit 0 "$package" 2>&1) ||
        lintian_status=$?
    lintian_out=$(grep -v 'root privileges is not recommended' <<<"$lintian_out" || true)
    [ "$lintian_status" -eq 0 ] || fail "lintian finds errors in $(basename "$package"): $lintian_out"
    echo "lintian: no errors in $(basename "$package")${lintian_out:+; it says:}"
    [ -z "$lintian_out" ] || sed 's/^/    /' <<<"$lintian_out"
done

for program in corvid-server corvid-server-window; do
    version_line=$("${emulator[@]}" "$both_root/usr/bin/$program" --version) ||
        fail "the unpacked $program does not run"
    [ "$version_line" = "corvid-server $version" ] ||
        fail "unexpected --version output from $program: $version_line"
done
echo "unpacked: corvid-server and corvid-server-window say \"corvid-server $version\"${emulator[*]:+ (under ${emulator[0]})}"

# Asked for the window, the console program alone names the package that holds it; beside the
# window program it hands over (here to its "no display" line). A handed-over program is run
# by the system, not by QEMU, so the hand-over is tried on the build machine's packages only.
no_display=(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM)
lone_status=0
lone=$("${no_display[@]}" "${emulator[@]}" "$root/usr/bin/corvid-server" 2>&1) || lone_status=$?
[ "$lone_status" -eq 1 ] && grep -q 'install the package corvid-server-window' <<<"$lone" ||
    fail "the console program alone, asked for the window: exit $lone_status, $lone"
echo "unpacked: the console program alone says: $lone"
if [ ${#emulator[@]} -eq 0 ]; then
    handed_status=0
    handed=$("${no_display[@]}" "$both_root/usr/bin/corvid-server" 2>&1) || handed_status=$?
    [ "$handed_status" -eq 1 ] && grep -q 'no display found' <<<"$handed" ||
        fail "the console program did not hand the window over: exit $handed_status, $handed"
    echo "unpacked: the console program hands the window to corvid-server-window"
fi

# The unpacked program's port check against a pseudo-terminal on which a controller sends
# "STAT" every 100 ms: it must hear it and exit 0.
# Under QEMU at 230400 baud: its user mode does not pass on the ioctl that sets 403200.
rate=()
[ ${#emulator[@]} -eq 0 ] || rate=(--baud 230400)
check=$(/usr/bin/python3 - "${emulator[@]}" "$root/usr/bin/corvid-server" "${rate[@]}" <<'PEER'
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
result = subprocess.run(sys.argv[1:] + ["--check-port", path], capture_output=True, text=True,
                        timeout=120)
done.set()
print(result.stdout + result.stderr)
sys.exit(result.returncode)
PEER
) || fail "the unpacked program's --check-port heard no controller: $check"
grep -q 'STAT' <<<"$check" || fail "--check-port does not say what the controller sends: $check"
echo "unpacked: --check-port hears the controller on a pseudo-terminal"

# The unpacked server and controller, end to end over pseudo-terminals.
under=()
[ ${#emulator[@]} -eq 0 ] || under=(--emulator "${emulator[*]}" --baud 230400)
/usr/bin/python3 "$(dirname "$0")/serve_on_pty.py" "${under[@]}" \
    --server "$root/usr/bin/corvid-server" --controller "$root/usr/bin/corvid-controller" |
    sed 's/^/end to end: /' || fail "the unpacked server and controller, end to end"

for manual in "$root"/usr/share/man/man1/*.1.gz; do
    if man_out=$(man -l "$manual" 2>&1 >/dev/null) && [ -n "$man_out" ]; then
        fail "the manual page $(basename "$manual") has mistakes: $man_out"
    fi
done

# The service: safe against a power cut by default (--sync, --state), the operator's options
# after them, and what a server of one port and one folder does not need taken away.
unit="$root/usr/lib/systemd/system/corvid-server@.service"
grep -qxF 'ExecStart=corvid-server --headless --port /dev/%I --sync --state /var/lib/corvid-server/state/%i.state $CORVID_OPTIONS' "$unit" ||
    fail "unexpected ExecStart in the unit: $(grep '^ExecStart=' "$unit")"
for setting in \
    User=corvid SupplementaryGroups=dialout 'StateDirectory=corvid-server corvid-server/state' \
    ProtectSystem=strict ProtectHome=yes PrivateTmp=yes NoNewPrivileges=yes \
    CapabilityBoundingSet= RestrictSUIDSGID=yes MemoryDenyWriteExecute=yes \
    'RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6' SystemCallArchitectures=native \
    SystemCallFilter=@system-service DevicePolicy=closed 'DeviceAllow=/dev/%I rw'; do
    grep -qxF "$setting" "$unit" || fail "the unit lacks $setting"
done
# Nothing beyond its state folder is written, unless a drop-in opens a folder.
if grep -E '^(ReadWritePaths|BindPaths|ProtectHome=(no|read-only|tmpfs))' "$unit"; then
    fail "the unit opens more of the file system than its state folder"
fi
dropin="$root/usr/share/corvid-server/systemd/images-elsewhere.conf"
[ -f "$dropin" ] || fail "the package lacks the drop-in example for images elsewhere"

# The exposure score that `systemd-analyze security` gave the unit when it was hardened; the
# README states it. A change that exposes more fails here.
max_exposure=1.5
command -v systemd-analyze >/dev/null 2>&1 || fail "systemd-analyze is not installed"
# systemd looks a bare command up in the system's folders; point it at the unpacked one.
mkdir -p "$work/units/corvid-server@.service.d"
sed "s|^ExecStart=corvid-server|ExecStart=$root/usr/bin/corvid-server|" "$unit" \
    >"$work/units/corvid-server@.service"
if ! verify=$(systemd-analyze verify --man=no "$work/units/corvid-server@.service" 2>&1); then
    fail "systemd-analyze verify: $verify"
fi
if grep -q 'corvid-server@' <<<"$verify"; then
    fail "systemd-analyze verify: $verify"
fi
echo "unit: systemd-analyze verify finds nothing"
security=$(systemd-analyze security --offline=true --no-pager \
    "$work/units/corvid-server@.service" 2>&1) || fail "systemd-analyze security: $security"
exposure=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$security")
[ -n "$exposure" ] || fail "systemd-analyze security gave no exposure level: $security"
awk -v got="$exposure" -v max="$max_exposure" 'BEGIN { exit !(got <= max) }' ||
    fail "the unit's exposure is $exposure, above $max_exposure: $(grep '✗' <<<"$security")"
echo "unit: exposure $exposure (at most $max_exposure)"
# The drop-in example, as an operator would install it, leaves a valid unit.
cp "$dropin" "$work/units/corvid-server@.service.d/images.conf"
if ! verify=$(systemd-analyze verify --man=no "$work/units/corvid-server@.service" 2>&1) ||
    grep -q 'corvid-server@\|images.conf' <<<"$verify"; then
    fail "systemd-analyze verify with the drop-in example: $verify"
fi
echo "unit: valid with the drop-in example"

if command -v desktop-file-validate >/dev/null 2>&1; then
    desktop-file-validate "$both_root/usr/share/applications/corvid-server.desktop" ||
        fail "the desktop entry is not valid"
fi

echo "package checks passed"
