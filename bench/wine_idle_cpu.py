#!/usr/bin/env python3
"""The Windows program's window at rest under Wine: the CPU time of the prefix's Wine processes
and how often the program's threads wake, in all and thread by thread.

Starts corvid-server.exe (its window) on a virtual X server (tools/with_xvfb.sh) through the
build's wine-run.sh, lets it settle, then reads the CPU time of every process of the prefix
(the program, wineserver and Wine's helpers) from /proc/PID/stat over the measuring time. With
--port COMn the window opens that COM port, led to a pseudo-terminal that stays quiet.
    wine_idle_cpu.py BUILD_DIR [--port COM6] [--settle-s 10] [--measure-s 60]
Runs in a prefix of its own (BUILD_DIR/wine-prefix-bench), where the port is mapped as the
serial tests map theirs (tests/win32/wine_ports.py); every Wine process there is counted.
"""
import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "win32"))
import wine_ports  # noqa: E402

TICKS_PER_S = os.sysconf("SC_CLK_TCK")


def prefix_processes(prefix):
    """PID to name of every process whose environment names the prefix."""
    found = {}
    wanted = b"WINEPREFIX=" + prefix.encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as environ:
                if wanted not in environ.read().split(b"\0"):
                    continue
            with open(f"/proc/{entry}/comm") as comm:
                found[int(entry)] = comm.read().strip()
        except OSError:
            continue
    return found


def cpu_ticks(pid):
    """User and system time of a process in clock ticks, or None once it has gone."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return int(fields[11]) + int(fields[12])  # utime, stime


def wake_ups(pid):
    """Times each thread of a process was switched in after sleeping (its voluntary context
    switches), by thread id; None once the process has gone."""
    counts = {}
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/status") as status:
                for line in status:
                    if line.startswith("voluntary_ctxt_switches:"):
                        counts[int(task)] = int(line.split()[1])
    except OSError:
        return None
    return counts


def holds(prefix, device):
    """True when a process of the prefix has the device open."""
    for pid in prefix_processes(prefix):
        try:
            if any(os.readlink(f"/proc/{pid}/fd/{fd}") == device
                   for fd in os.listdir(f"/proc/{pid}/fd")):
                return True
        except OSError:
            continue
    return False


def wait_for_server(prefix, timeout_s):
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        if any("corvid-server" in name for name in prefix_processes(prefix).values()):
            return
        time.sleep(0.2)
    raise RuntimeError(f"corvid-server.exe did not start within {timeout_s} s")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--port")
    parser.add_argument("--settle-s", type=float, default=10)
    parser.add_argument("--measure-s", type=float, default=60)
    args = parser.parse_args()

    build = os.path.abspath(args.build_dir)
    wine_run = os.path.join(build, "wine-run.sh")
    prefix = os.path.join(build, "wine-prefix-bench")
    with_xvfb = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools",
                             "with_xvfb.sh")
    command = ["bash", with_xvfb, wine_run, os.path.join(build, "bin", "corvid-server.exe")]
    lines = []
    if args.port:
        wine_ports.map_ports(wine_run, prefix, [args.port])
        lines = wine_ports.new_line(wine_ports.link_for(prefix, args.port))
        command += ["--port", args.port]
    runner = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=sys.stderr,
                              env=wine_ports.environment(prefix))
    try:
        wait_for_server(prefix, 120)
        # The window's tick stops once 300 quiet polls (3 s) have passed; give it more.
        time.sleep(args.settle_s)
        if lines and not holds(prefix, os.ttyname(lines[1])):
            raise RuntimeError(f"no Wine process holds {args.port}'s pseudo-terminal open")
        before = {pid: cpu_ticks(pid) for pid in prefix_processes(prefix)}
        woken = {pid: wake_ups(pid) for pid, name in prefix_processes(prefix).items()
                 if "corvid-server" in name}
        time.sleep(args.measure_s)
        names = prefix_processes(prefix)
        # Per thread, so a thread that wakes on a timer shows apart from the rest.
        per_thread = []
        for pid, start in woken.items():
            end = wake_ups(pid)
            if start is None or end is None:
                continue
            for task, count in end.items():
                try:
                    with open(f"/proc/{pid}/task/{task}/comm") as comm:
                        name = comm.read().strip()
                except OSError:
                    name = str(task)
                per_thread.append((count - start.get(task, 0), f"{task} {name}"))
        per_thread = sorted((t for t in per_thread if t[0] > 0), reverse=True)
        program_wake_ups = sum(n for n, _ in per_thread)
        used = {}
        for pid, start in before.items():
            end = cpu_ticks(pid)
            if start is not None and end is not None:
                name = names.get(pid, str(pid))
                used[name] = used.get(name, 0) + end - start
        total_s = sum(used.values()) / TICKS_PER_S
        where = f"with {args.port} open" if args.port else "with no port open"
        print(f"window at rest under Wine {where}: {100 * total_s / args.measure_s:.2f} % of "
              f"one core over {args.measure_s:.0f} s ({total_s:.2f} s of CPU)")
        for name, ticks in sorted(used.items(), key=lambda item: -item[1]):
            if ticks:
                print(f"  {name}: {ticks / TICKS_PER_S:.2f} s")
        print(f"  the program's threads woke {program_wake_ups / args.measure_s:.1f} times a "
              f"second")
        print("  by thread, a second: " +
              ", ".join(f"{n / args.measure_s:.2f} ({name})" for n, name in per_thread))
    finally:
        subprocess.run(["wineserver", "-k"], env=wine_ports.environment(prefix),
                       stderr=subprocess.DEVNULL)
        try:
            runner.wait(timeout=30)
        except subprocess.TimeoutExpired:
            runner.kill()
        for fd in lines:
            os.close(fd)


if __name__ == "__main__":
    main()
