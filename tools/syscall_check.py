#!/usr/bin/python3
"""Checks that a program traced by `strace -f` made only the system calls
and opened only the socket families that a systemd unit lets it, and never
mapped memory both writable and executable: what the unit's
SystemCallFilter=, RestrictAddressFamilies= and MemoryDenyWriteExecute=
would kill or refuse.

    tools/syscall_check.py UNIT_FILE STRACE_LOG PROGRAM

Only the calls after the trace's execve of PROGRAM count (what ran before
it is the launcher's, as systemd's own set-up is). The groups (@system-service
...) are expanded by `systemd-analyze syscall-filter`. Prints the calls made
with their counts, and exits non-zero naming each one the unit forbids."""

import collections
import re
import subprocess
import sys


def groups():
    text = subprocess.run(["systemd-analyze", "syscall-filter"], check=True, capture_output=True, text=True).stdout
    found, current = {}, None
    for line in text.splitlines():
        if line.startswith("@"):
            current = found.setdefault(line.strip(), set())
        elif current is not None and line.strip() and not line.strip().startswith("#"):
            current.add(line.strip())
    return found


def expand(names, known):
    calls = set()
    for name in names:
        if name.startswith("@"):
            calls |= expand(known[name], known)
        else:
            calls.add(name)
    return calls


def unit_settings(path):
    allow, deny, families, wx = None, set(), None, False
    known = groups()
    with open(path, encoding="utf-8") as f:
        for line in f:
            key, _, value = line.strip().partition("=")
            if key == "SystemCallFilter":
                if value.startswith("~"):
                    deny |= expand(value[1:].split(), known)
                else:
                    allow = (allow or set()) | expand(value.split(), known)
            elif key == "RestrictAddressFamilies":
                families = set(value.split())
            elif key == "MemoryDenyWriteExecute":
                wx = value in ("yes", "true", "1", "on")
    return allow, deny, families, wx


CALL = re.compile(r"^\d+\s+(?:<\.\.\. (\w+) resumed>|(\w+)\()")


def main():
    unit, log, program = sys.argv[1:4]
    allow, deny, families, deny_wx = unit_settings(unit)
    if allow is None:
        sys.exit("syscalls: the unit has no SystemCallFilter allow list")
    with open(log, encoding="utf-8", errors="replace") as f:
        lines = f.readlines()
    start = max((i for i, l in enumerate(lines) if f'execve("{program}"' in l and "= 0" in l), default=None)
    if start is None:
        sys.exit(f"syscalls: no successful execve of {program} in {log}")

    made = collections.Counter()
    wrong = []
    for line in lines[start + 1 :]:
        m = CALL.match(line)
        if not m:
            continue
        name = m.group(1) or m.group(2)
        if m.group(2):  # a call's start: count it once, not again when it resumes
            made[name] += 1
        if name == "socket" and m.group(2) and families is not None:
            family = line.split("(", 1)[1].split(",", 1)[0]
            if family not in families:
                wrong.append(f"socket family {family} (RestrictAddressFamilies): {line.strip()}")
        if deny_wx and name in ("mmap", "mprotect", "pkey_mprotect") and "PROT_WRITE" in line and "PROT_EXEC" in line:
            wrong.append(f"writable and executable memory (MemoryDenyWriteExecute): {line.strip()}")
    for name in sorted(made):
        if name not in allow or name in deny:
            wrong.append(f"{name} (called {made[name]} times) is not allowed by SystemCallFilter")

    print(f"syscalls: {len(made)} different calls, {sum(made.values())} in all, after the execve of {program}:")
    print("syscalls: " + " ".join(f"{n}:{c}" for n, c in sorted(made.items())))
    for w in wrong:
        print(f"syscalls: FORBIDDEN {w}", file=sys.stderr)
    sys.exit(1 if wrong else 0)


if __name__ == "__main__":
    main()
