"""What the reliability scripts (chaos, fault-sweep) share: reading the
hypervisor stand-in's registry and settings files, finding its VM processes
and a job's processes, building the binaries."""

import os
import re
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def read(path, mode="r"):
    try:
        with open(path, mode) as f:
            return f.read()
    except OSError:
        return b"" if "b" in mode else ""


def parse_checkpoint(text):
    e = re.search(r"<elapsed_time>([^<]*)</elapsed_time>", text)
    c = re.search(r"<cpu_time>([^<]*)</cpu_time>", text)
    if not e or not c or "</vbox_checkpoint>" not in text:
        return None
    try:
        return float(e.group(1)), float(c.group(1))
    except ValueError:
        return None


def unescape_field(field):
    out, i = [], 0
    while i < len(field):
        ch = field[i]
        if ch == "\\" and i + 1 < len(field):
            nxt = field[i + 1]
            out.append({"t": "\t", "n": "\n", "\\": "\\"}.get(nxt, nxt))
            i += 2
            continue
        out.append(ch)
        i += 1
    return "".join(out)


def registry(home):
    """Registered machines (.vbox paths) and media of the stand-in's home."""
    machines, media = [], []
    for line in read(os.path.join(home, "emu-registry.txt")).splitlines():
        f = [unescape_field(x) for x in line.split("\t")]
        if f[0] == "machine" and len(f) > 1:
            machines.append(f[1])
        elif f[0] == "medium" and len(f) > 3:
            media.append((f[1], f[3]))
    return machines, media


def tavix_snapshots(home):
    names = []
    for cfg in registry(home)[0]:
        for line in read(cfg).splitlines():
            f = [unescape_field(x) for x in line.split("\t")]
            if f[0] == "snap" and len(f) > 2 and f[2].startswith("tavix_"):
                names.append(f[2])
    return names


def proc_args(pid):
    raw = read("/proc/%s/cmdline" % pid, "rb")
    return [a.decode(errors="replace") for a in raw.split(b"\0")[:-1]]


def vm_processes(home):
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        args = proc_args(entry)
        if not args or "VBoxHeadless" not in args[0]:
            continue
        for i in range(len(args) - 1):
            if args[i] == "--home" and args[i + 1] == home:
                pids.append(int(entry))
    return pids


def children_named(ppid, name):
    # The kernel's list of children where it keeps one, else a scan of /proc.
    listed = read("/proc/%d/task/%d/children" % (ppid, ppid))
    if listed or os.path.exists("/proc/%d/task/%d/children" % (ppid, ppid)):
        return [int(p) for p in listed.split()
                if read("/proc/%s/comm" % p).strip() == name]
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        stat = read("/proc/%s/stat" % entry)
        # "pid (comm) state ppid ...": comm may hold blanks and parentheses.
        close = stat.rfind(")")
        if close < 0:
            continue
        comm = stat[stat.find("(") + 1:close]
        rest = stat[close + 2:].split()
        if len(rest) > 1 and int(rest[1]) == ppid and comm == name:
            found.append(int(entry))
    return found


def build(build_dir, more_targets=()):
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j", "6", "--target", "guestkeeper",
                    "tavix-client", "VBoxManage", "VBoxHeadless"] + list(more_targets),
                   check=True, stdout=subprocess.DEVNULL)


