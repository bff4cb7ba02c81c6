#!/usr/bin/env python3
"""The replacement stage against cp and one sync, over N new small files.

usage: run-replace-bench.py REPLACE_LIST_DRIVER [--files N] [--size BYTES] [--runs R] [--dir DIR]

Lays N files of BYTES bytes (default 10,000 of 4 KiB) in a work directory, a hundred a
directory, and times in turns, R rounds (default 5) after one warm-up:

  ours     replace_list_driver installing every file into an empty installation (the stage's own
           time, as the driver reports it)
  cp+sync  cp -r of the same files into an empty directory, then one sync

Before each run the target directory is removed and the file system synced, outside the time.
Medians with the smallest and largest value, and the ratio ours / (cp+sync) round by round.
The files go below DIR (default: a new directory in build/); a tmpfs there keeps the disk out.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def spread(values, fmt="%.3f"):
    return "%s (%s-%s)" % (fmt % statistics.median(values), fmt % min(values), fmt % max(values))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("driver")
    parser.add_argument("--files", type=int, default=10000)
    parser.add_argument("--size", type=int, default=4096)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--dir")
    args = parser.parse_args()
    root = args.dir or tempfile.mkdtemp(prefix="replace-bench-", dir=os.path.join(os.getcwd(), "build"))
    work = os.path.join(root, "work")
    shutil.rmtree(root, ignore_errors=True)
    names = []
    base = bytearray(os.urandom(args.size))
    for i in range(args.files):
        rel = "many/d%04d/f%06d.dat" % (i // 100, i)
        os.makedirs(os.path.join(work, os.path.dirname(rel)), exist_ok=True)
        base[0:8] = i.to_bytes(8, "little")
        with open(os.path.join(work, rel), "wb") as f:
            f.write(base)
        names.append(rel)
    listing = os.path.join(root, "list.txt")
    with open(listing, "w") as f:
        f.write("\n".join(names) + "\n")
    inst = os.path.join(root, "inst")
    out = os.path.join(root, "out")
    os.sync()

    def ours():
        shutil.rmtree(inst, ignore_errors=True)
        os.makedirs(inst)
        os.sync()
        r = subprocess.run([args.driver, inst, work, listing], capture_output=True, text=True)
        if r.returncode != 0:
            sys.exit("the stage failed: %s" % r.stderr)
        return int(r.stdout.split()[-1]) / 1000.0

    def reference():
        shutil.rmtree(out, ignore_errors=True)
        os.sync()
        start = time.monotonic()
        subprocess.run(["cp", "-r", os.path.join(work, "many"), out], check=True)
        subprocess.run(["sync"], check=True)
        return time.monotonic() - start

    results = {"ours": [], "cp+sync": []}
    for round_index in range(1 + args.runs):
        a, b = ours(), reference()
        if round_index > 0:
            results["ours"].append(a)
            results["cp+sync"].append(b)
    print("replacement of %d files of %d bytes, %d rounds after a warm-up (seconds)" % (args.files, args.size,
                                                                                      args.runs))
    for label, values in results.items():
        print("  %-8s %s" % (label, spread(values)))
    ratios = [a / b for a, b in zip(results["ours"], results["cp+sync"])]
    print("  ours/(cp+sync) %s" % spread(ratios, "%.2f"))
    shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
