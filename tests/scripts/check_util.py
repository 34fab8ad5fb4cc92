"""What the script checks share: failed expectations are printed and counted, and
finish() ends the script with status 1 when any failed."""
import sys

failures = []


def expect(cond, what):
    if not cond:
        failures.append(what)
        print("FAILED: " + what)


def finish(name=None):
    if name:
        print("%s: %d failures" % (name, len(failures)))
    sys.exit(1 if failures else 0)
