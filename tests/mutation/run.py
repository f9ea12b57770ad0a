#!/usr/bin/env python3
"""Plants each fault of faults.txt in a copy of this checkout, builds the
copy, runs the tests, and says which faults no test caught.

Usage: python3 tests/mutation/run.py [options] [ID ...]

The tracked files of the working tree (git ls-files) are copied once into
a scratch folder; the unmutated copy is built and tested first, and must
pass. Then each fault gets a folder of its own: a hard-link copy of that
tree with the one mutated file written anew, built with the default preset
(through ccache when it is on PATH) and tested with
`ctest -LE packaging --stop-on-failure`. One line a fault:

  caught by TEST     a test failed on the mutant
  NOT CAUGHT         every test passed
  equivalent         listed as such in the table, and no test failed
  does not build     the mutant did not configure or compile (a bad fault)
  does not apply     its `-` lines do not match its file exactly once

then the score, the caught of the faults that change behaviour, and the
faults no test caught. Exit status 0 when every fault that changes
behaviour was caught and every fault applied and built; 1 otherwise; 2 when
the unmutated tree fails or the command line is wrong.
"""

import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
TABLE = os.path.join(HERE, "faults.txt")


@dataclass
class Hunk:
    removed: list  # the lines to match, stripped
    added: list  # the lines that replace them, as written after "+ "


@dataclass
class Fault:
    ident: str
    path: str
    what: str
    equivalent: str  # the reason, or "" for a fault that changes behaviour
    line: int  # of its header in the table
    hunks: list = field(default_factory=list)


HEADER = re.compile(r"^\[([A-Za-z0-9_.-]+)\]\s+(\S+):\s+(.*)$")
EQUIVALENT = re.compile(r"^(.*?)\s*\(equivalent:\s*(.*)\)\s*$")


class TableError(Exception):
    pass


def parse_table(text):
    """The faults of the table, in order."""
    faults = []
    fault = None
    for number, raw in enumerate(text.splitlines(), start=1):
        line = raw.rstrip("\n")
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        header = HEADER.match(line)
        if header:
            ident, path, what = header.groups()
            fault = Fault(ident, path, what, "", number)
            faults.append(fault)
            continue
        if fault is None:
            raise TableError(f"faults.txt:{number}: a line before the first [id] header")
        if line.startswith("- ") or line == "-":
            if not fault.hunks or fault.hunks[-1].added:
                fault.hunks.append(Hunk([], []))
            fault.hunks[-1].removed.append(line[2:].strip())
        elif line.startswith("+ ") or line == "+":
            if not fault.hunks:
                raise TableError(f"faults.txt:{number}: a + line before any - line")
            fault.hunks[-1].added.append(line[2:])
        elif line.startswith("  ") and not fault.hunks:
            fault.what += " " + line.strip()  # the description goes on
        else:
            raise TableError(f"faults.txt:{number}: neither a header, a - line nor a + line")
    seen = set()
    for fault in faults:
        if fault.ident in seen:
            raise TableError(f"faults.txt:{fault.line}: [{fault.ident}] is listed twice")
        seen.add(fault.ident)
        if not fault.hunks:
            raise TableError(f"faults.txt:{fault.line}: [{fault.ident}] has no - lines")
        equivalent = EQUIVALENT.match(fault.what)
        if equivalent:
            fault.what, fault.equivalent = equivalent.groups()
    return faults


def indent_of(line):
    return line[: len(line) - len(line.lstrip())]


def mutate(fault, text):
    """The file's text with the fault planted, or a reason it does not apply."""
    lines = text.split("\n")
    for hunk in fault.hunks:
        stripped = [line.strip() for line in lines]
        size = len(hunk.removed)
        starts = [
            i for i in range(len(lines) - size + 1) if stripped[i : i + size] == hunk.removed
        ]
        if len(starts) != 1:
            where = "nowhere" if not starts else f"{len(starts)} times"
            return None, f"its lines from '{hunk.removed[0]}' match {where}"
        start = starts[0]
        indent = indent_of(lines[start])
        lines[start : start + size] = [indent + added if added else "" for added in hunk.added]
    mutated = "\n".join(lines)
    if mutated == text:
        return None, "it changes nothing"
    return mutated, None


def run(command, cwd, log, env=None, timeout=None):
    """Runs `command`, its output appended to `log`; its exit status."""
    with open(log, "a", encoding="utf-8") as out:
        out.write("$ " + " ".join(command) + "\n")
        out.flush()
        try:
            return subprocess.run(
                command, cwd=cwd, stdout=out, stderr=subprocess.STDOUT, env=env, timeout=timeout
            ).returncode
        except subprocess.TimeoutExpired:
            out.write(f"(stopped after {timeout} s)\n")
            return -1


class Runner:
    def __init__(self, args, root, scratch):
        self.args = args
        self.root = root
        self.scratch = scratch
        self.base = os.path.join(scratch, "base", "src")
        self.files = []
        self.env = dict(os.environ)
        self.launcher = []
        if not args.no_ccache and shutil.which("ccache"):
            # Every copy's paths relative to its own folder, so that the
            # copies share the cache's objects.
            self.env["CCACHE_BASEDIR"] = scratch
            self.env["CCACHE_NOHASHDIR"] = "1"
            self.launcher = [
                "-DCMAKE_C_COMPILER_LAUNCHER=ccache",
                "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache",
            ]

    def copy_checkout(self):
        listed = subprocess.run(
            ["git", "ls-files", "-z"], cwd=self.root, check=True, stdout=subprocess.PIPE
        ).stdout.decode()
        for path in filter(None, listed.split("\0")):
            source = os.path.join(self.root, path)
            if not os.path.isfile(source) or os.path.islink(source):
                continue  # deleted in the working tree, or a link
            target = os.path.join(self.base, path)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy2(source, target)
            self.files.append(path)

    def plant(self, fault, text, folder):
        """A hard-link copy of the base tree in `folder`/src, with the
        mutated file written anew."""
        src = os.path.join(folder, "src")
        for path in self.files:
            target = os.path.join(src, path)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            if path == fault.path:
                with open(target, "w", encoding="utf-8") as out:
                    out.write(text)
                shutil.copymode(os.path.join(self.base, path), target)
            else:
                os.link(os.path.join(self.base, path), target)
        return src

    def build_and_test(self, src, log, jobs):
        """'pass', 'no build', or ('failed', TEST); `jobs` compilers and
        tests at once."""
        build = os.path.join(os.path.dirname(src), "build")
        configure = ["cmake", "--preset", "default", "-B", build, "-DVDISK_BUILD_BENCHMARKS=OFF"]
        if run(configure + self.launcher, src, log, self.env) != 0:
            return "no build"
        if run(["cmake", "--build", build, "--parallel", str(jobs)], src, log, self.env) != 0:
            return "no build"
        test = [
            "ctest", "--test-dir", build, "-LE", "packaging", "--stop-on-failure",
            "-j", str(jobs), "--timeout", str(self.args.timeout),
            "--output-on-failure",
        ]
        if run(test, src, log, self.env) == 0:
            return "pass"
        return ("failed", first_failure(log))


def first_failure(log):
    with open(log, encoding="utf-8", errors="replace") as text:
        lines = text.read().splitlines()
    listed = False
    for line in lines:
        if line.startswith("The following tests FAILED:"):
            listed = True
            continue
        found = re.match(r"^\s*\d+ - (\S+) \((.*)\)", line) if listed else None
        if found:
            name, how = found.groups()
            return name if how == "Failed" else f"{name} ({how})"
    for line in lines:
        found = re.search(r"Test\s+#\d+: (\S+) \.*\s*\*\*\*(\w+)", line)
        if found:
            return f"{found.group(1)} ({found.group(2)})"
    return "ctest (no failed test named)"


def first_error(log):
    """The first compiler or CMake error of a log, for a mutant that does
    not build."""
    with open(log, encoding="utf-8", errors="replace") as text:
        lines = text.read().splitlines()
    for pattern in (r"error:", r"CMake Error", r"FAILED:"):
        for line in lines:
            if re.search(pattern, line):
                return line.strip()[:200]
    return "see the log"


def parse_arguments():
    cpus = os.cpu_count() or 2
    parser = argparse.ArgumentParser(
        description="Plants the faults of tests/mutation/faults.txt one at a time, builds and "
        "tests each, and prints the faults that no test caught."
    )
    parser.add_argument("ids", nargs="*", metavar="ID", help="run only these faults")
    parser.add_argument("-j", "--jobs", type=int, default=3,
                        help="mutants built and tested at once (default 3)")
    parser.add_argument("--timeout", type=int, default=120,
                        help="seconds a test may run before it counts as failed (default 120)")
    parser.add_argument("--keep", action="store_true",
                        help="keep the scratch folder, its copies, builds and logs")
    parser.add_argument("--scratch", default=None,
                        help="make the scratch folder in this one (default: the system's "
                        "temporary folder)")
    parser.add_argument("--no-ccache", action="store_true", help="build without ccache")
    parser.add_argument("--dry-run", action="store_true",
                        help="only check that every fault applies, building nothing")
    parser.add_argument("--list", action="store_true", help="print the table's faults and stop")
    args = parser.parse_args()
    if args.jobs < 1:
        parser.error("--jobs must be at least 1")
    # The CPUs shared out among the mutants built at once; the unmutated
    # tree, built alone, has them all.
    args.cpus = cpus
    args.share = max(1, cpus // args.jobs)
    return args


def main():
    args = parse_arguments()
    root = subprocess.run(
        ["git", "rev-parse", "--show-toplevel"], cwd=HERE, check=True, stdout=subprocess.PIPE
    ).stdout.decode().strip()
    try:
        with open(TABLE, encoding="utf-8") as table:
            faults = parse_table(table.read())
    except TableError as error:
        print(f"run.py: {error}", file=sys.stderr)
        return 2
    if args.ids:
        unknown = set(args.ids) - {fault.ident for fault in faults}
        if unknown:
            print(f"run.py: no fault {', '.join(sorted(unknown))} in faults.txt", file=sys.stderr)
            return 2
        faults = [fault for fault in faults if fault.ident in args.ids]
    if args.list:
        for fault in faults:
            note = f" (equivalent: {fault.equivalent})" if fault.equivalent else ""
            print(f"[{fault.ident}] {fault.path}: {fault.what}{note}")
        return 0

    # Plant every fault in memory first: one that does not apply is known
    # before anything is built.
    outcomes = {}
    mutants = {}
    for fault in faults:
        path = os.path.join(root, fault.path)
        if not os.path.isfile(path):
            outcomes[fault.ident] = ("does not apply", f"no file {fault.path}")
            continue
        with open(path, encoding="utf-8") as source:
            text, reason = mutate(fault, source.read())
        if reason:
            outcomes[fault.ident] = ("does not apply", reason)
        else:
            mutants[fault.ident] = text
    if args.dry_run:
        for fault in faults:
            verdict = outcomes.get(fault.ident, ("applies", ""))
            print(f"[{fault.ident}] {verdict[0]}{': ' + verdict[1] if verdict[1] else ''}")
        return 1 if outcomes else 0

    if args.scratch:
        os.makedirs(args.scratch, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="vdisk-mutation-", dir=args.scratch)
    runner = Runner(args, root, scratch)
    started = time.monotonic()
    try:
        return run_all(args, runner, faults, outcomes, mutants, started)
    finally:
        if args.keep:
            print(f"run.py: the copies, builds and logs are in {scratch}")
        else:
            shutil.rmtree(scratch, ignore_errors=True)


def run_all(args, runner, faults, outcomes, mutants, started):
    ccache = "with ccache" if runner.launcher else "without ccache"
    print(f"run.py: {len(faults)} faults, {args.jobs} at once, {ccache}; "
          f"scratch folder {runner.scratch}", flush=True)
    runner.copy_checkout()
    log = os.path.join(runner.scratch, "base", "log.txt")
    result = runner.build_and_test(runner.base, log, args.cpus)
    if result != "pass":
        why = "does not build" if result == "no build" else f"fails {result[1]}"
        print(f"run.py: the unmutated tree {why}; nothing to measure (log: {log})",
              file=sys.stderr)
        if not args.keep:
            print("run.py: run again with --keep to keep the log", file=sys.stderr)
        return 2
    print(f"run.py: the unmutated tree builds and passes ({time.monotonic() - started:.0f} s)",
          flush=True)

    printing = threading.Lock()
    by_id = {fault.ident: fault for fault in faults}

    def report(ident):
        verdict, detail = outcomes[ident]
        with printing:
            print(f"[{ident}] {verdict}{': ' + detail if detail else ''}", flush=True)

    for ident in outcomes:
        report(ident)

    def one(ident):
        fault = by_id[ident]
        folder = os.path.join(runner.scratch, ident)
        os.makedirs(folder)
        log = os.path.join(folder, "log.txt")
        try:
            src = runner.plant(fault, mutants[ident], folder)
            result = runner.build_and_test(src, log, args.share)
            if result == "no build":
                outcomes[ident] = ("does not build", first_error(log))
            elif result == "pass":
                if fault.equivalent:
                    outcomes[ident] = ("equivalent", fault.equivalent)
                else:
                    outcomes[ident] = ("NOT CAUGHT", fault.what)
            elif fault.equivalent:
                outcomes[ident] = ("listed as equivalent, yet caught by " + result[1], "")
            else:
                outcomes[ident] = ("caught by " + result[1], "")
        finally:
            if not args.keep:
                shutil.rmtree(folder, ignore_errors=True)
        report(ident)

    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for done in [pool.submit(one, ident) for ident in mutants]:
            done.result()

    verdicts = [outcomes[fault.ident][0] for fault in faults]
    caught = sum(verdict.startswith("caught by") for verdict in verdicts)
    equivalent = sum(verdict == "equivalent" for verdict in verdicts)
    missed = [fault for fault in faults if outcomes[fault.ident][0] == "NOT CAUGHT"]
    bad = [
        fault for fault in faults
        if outcomes[fault.ident][0] in ("does not build", "does not apply")
        or outcomes[fault.ident][0].startswith("listed as equivalent")
    ]
    changing = caught + len(missed)
    percent = 100 * caught / changing if changing else 100
    minutes = (time.monotonic() - started) / 60
    print(f"score: {caught} of {changing} faults that change behaviour caught ({percent:.0f}%); "
          f"{equivalent} equivalent, {len(bad)} bad; {minutes:.1f} min")
    for fault in missed:
        print(f"  not caught: [{fault.ident}] {fault.path}: {fault.what}")
    for fault in bad:
        verdict, detail = outcomes[fault.ident]
        print(f"  bad fault: [{fault.ident}] {verdict}{': ' + detail if detail else ''}")
    return 0 if not missed and not bad else 1


if __name__ == "__main__":
    sys.exit(main())
