"""What the packaging checks share: each check printed as it is made, and
the failed ones kept for the exit status."""

failures = []


def expect(condition, what):
    print(("ok      " if condition else "FAILED  ") + what)
    if not condition:
        failures.append(what)
