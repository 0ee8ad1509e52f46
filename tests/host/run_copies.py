#!/usr/bin/env python3
"""Runs several copies of a test program at once and fails if any fails.

A race between a host's thread and the plug-in's own is met more often on a
machine that is busy; copies of the lifecycle tests side by side make it so,
and together run more cycles than one process would in the same time.

    run_copies.py COPIES PROGRAM [ARGUMENTS...]

Prints each copy's exit status, and the first sanitizer report or failure
of a copy that failed.
"""

import subprocess
import sys
import tempfile


def first_report(output: str) -> str:
    lines = output.splitlines()

    for marker in ("ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "Failure", "FAILED"):
        for index, line in enumerate(lines):
            if marker in line:
                return "\n".join(lines[max(0, index - 2) : index + 30])

    return "\n".join(lines[-30:])


def main() -> int:
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2

    copies = int(sys.argv[1])
    command = sys.argv[2:]
    logs = [tempfile.TemporaryFile(mode="w+") for _ in range(copies)]
    processes = [subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT) for log in logs]
    statuses = [process.wait() for process in processes]

    failed = [index for index, status in enumerate(statuses) if status != 0]
    print(f"{copies - len(failed)} of {copies} copies passed: exit statuses {statuses}")

    for index in failed:
        logs[index].seek(0)
        print(f"--- copy {index + 1} (exit status {statuses[index]}):\n{first_report(logs[index].read())}")

    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
