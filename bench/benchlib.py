"""Helpers shared by bench/soak and bench/compare: child processes, waiting, and what
/proc tells about a process. Standard library only."""

import os
import subprocess
import time

CLOCK_TICK = os.sysconf("SC_CLK_TCK")


class Children:
    """Every process a script starts, each with NAME.out and NAME.err in `logdir`; all are
    ended by stop_all, however the script ends."""

    def __init__(self, logdir):
        self.logdir = logdir
        self.procs = []

    def start(self, name, args, env=None):
        out = open(os.path.join(self.logdir, name + ".out"), "wb")
        err = open(os.path.join(self.logdir, name + ".err"), "wb")
        p = subprocess.Popen(args, stdout=out, stderr=err, stdin=subprocess.DEVNULL, env=env)
        self.procs.append(p)
        return p

    def stop_all(self):
        for p in self.procs:
            if p.poll() is None:
                p.terminate()
        deadline = time.monotonic() + 5
        for p in self.procs:
            try:
                p.wait(max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def wait_for(what, check, limit=20.0):
    """Calls check until it returns something true, and returns that; gives up after
    `limit` seconds."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        v = check()
        if v:
            return v
        time.sleep(0.05)
    raise SystemExit(f"{what} did not happen within {limit:.0f} s")


def read_text(path):
    try:
        with open(path, "r", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def status_kib(pid, field):
    """A "kB" field of /proc/PID/status (VmRSS, VmHWM, ...)."""
    for line in read_text(f"/proc/{pid}/status").splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


def private_kib(pid):
    """Memory of the process that no other process shares (Private_Clean + Private_Dirty)."""
    total = 0
    for line in read_text(f"/proc/{pid}/smaps_rollup").splitlines():
        if line.startswith(("Private_Clean:", "Private_Dirty:")):
            total += int(line.split()[1])
    return total


def cpu_seconds(pid):
    """User and system CPU time the process has used so far."""
    text = read_text(f"/proc/{pid}/stat")
    if not text:
        return 0.0
    fields = text.rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICK


def descendants(pid):
    """pid and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        text = read_text(f"/proc/{entry}/stat")
        if text:
            children.setdefault(int(text.rsplit(")", 1)[1].split()[1]), []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children.get(p, []))
    return found


def edge_ports(banner):
    """The API and visitor ports in vorlen-edge's banner, once it is complete."""
    if "tokens" not in banner:
        return None
    api = banner.split("API", 1)[1].split()[0]
    visitors = banner.split("(listening on", 1)[1].split(")")[0].strip()
    return int(api.rsplit(":", 1)[1].strip("/")), int(visitors.rsplit(":", 1)[1])


def public_url(banner):
    """The public address in `vorlen tunnel`'s banner, once it is shown."""
    for line in banner.splitlines():
        if "\u2192" in line:
            return line.split()[0]
    return None
