#!/usr/bin/env python3
"""COM ports of a Wine prefix led to pseudo-terminals, for the tests that talk over a serial line.

Wine maps a COM port to a Unix device when its server starts, from HKLM\\Software\\Wine\\Ports.
Each port is mapped once to a link of its own inside the prefix; a test then only points the
link at its own pseudo-terminal, so no test has to restart the server while others run in it.

Run as a program it maps the ports given and exits: the set-up step of the tests that need them.
    wine_ports.py WINE_RUN PREFIX COM5 [COM6 ...]
"""
import os
import pty
import subprocess
import sys
import time
import tty


def link_for(prefix, com):
    return os.path.join(prefix, "corvid-" + com.lower() + "-line")


def environment(prefix):
    env = dict(os.environ)
    env["WINEPREFIX"] = prefix
    return env


def is_mapped(prefix, com):
    device = os.path.join(prefix, "dosdevices", com.lower())
    return os.path.islink(device) and os.readlink(device) == link_for(prefix, com)


def map_ports(wine_run, prefix, coms):
    """Maps each port to its link; restarts the prefix's server only when one is not mapped yet."""
    missing = [com for com in coms if not is_mapped(prefix, com)]
    if not missing:
        return
    env = environment(prefix)
    for com in missing:
        subprocess.run([wine_run, "reg", "add", r"HKLM\Software\Wine\Ports", "/v", com,
                        "/t", "REG_SZ", "/d", link_for(prefix, com), "/f"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    subprocess.run(["wineserver", "-k"], stderr=subprocess.DEVNULL, env=env)
    subprocess.run(["wineserver", "-w"], stderr=subprocess.DEVNULL, env=env)
    # The device manager writes the dosdevices links once the server is up again.
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if all(is_mapped(prefix, com) for com in coms):
            return
        subprocess.run([wine_run, "cmd", "/c", "exit"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, env=env)
        time.sleep(0.5)
    raise RuntimeError(f"Wine did not map {', '.join(missing)} in {prefix}")


def new_line(link):
    """A raw pseudo-terminal behind the link; returns (master, slave) descriptors."""
    master, slave = pty.openpty()
    tty.setraw(slave)
    tmp = link + ".new"
    if os.path.lexists(tmp):
        os.unlink(tmp)
    os.symlink(os.ttyname(slave), tmp)
    os.replace(tmp, link)
    return master, slave


if __name__ == "__main__":
    if len(sys.argv) < 4:
        print("usage: wine_ports.py WINE_RUN PREFIX COM5 [COM6 ...]")
        sys.exit(2)
    try:
        map_ports(sys.argv[1], sys.argv[2], sys.argv[3:])
    except (RuntimeError, subprocess.CalledProcessError) as error:
        print(f"wine_ports: {error}", flush=True)
        sys.exit(1)
    print(f"wine_ports: {' '.join(sys.argv[3:])} mapped in {sys.argv[2]}", flush=True)
