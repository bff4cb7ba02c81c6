#!/usr/bin/env python3
"""One whole two-step update of the benchmark's installation, as one process tree.

usage: update_once.py WORK [--log]

Lays the installation of version 1 anew from WORK/pristine (hard links: the updater never
writes an installed file in place, it renames new files over the old ones), starts the
installed updater with no arguments in the run's private world and returns once the client's
start script has run and every updater has ended. It makes itself the subreaper of what it
starts, so the step-two updater, which step one starts detached, is still its descendant:
the wall time, CPU time and peak memory measured around this process are the whole update's.
With --log the updater's log switch is on and both steps' logs end up in WORK/logs.
"""
import ctypes
import os
import shutil
import subprocess
import sys
import time

PR_SET_CHILD_SUBREAPER = 36


def main():
    work = os.path.abspath(sys.argv[1])
    installation = os.path.join(work, "installation")
    markers = os.path.join(work, "markers")
    tmp = os.path.join(work, "tmp")
    for path in (installation, markers, tmp):
        shutil.rmtree(path, ignore_errors=True)
    subprocess.run(["cp", "-al", os.path.join(work, "pristine"), installation], check=True)
    # update.ini is rewritten by the updater: a copy of its own, not a link.
    os.unlink(os.path.join(installation, "update.ini"))
    shutil.copy(os.path.join(work, "pristine", "update.ini"), installation)
    for path in (markers, tmp, os.path.join(work, "home"), os.path.join(work, "config")):
        os.makedirs(path, exist_ok=True)

    log = "--log" in sys.argv[2:]
    if log:
        open(os.path.join(tmp, "qf3_update_log"), "w").close()
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env.update(TMPDIR=tmp, HOME=os.path.join(work, "home"), QF3_CONFIG_DIR=os.path.join(work, "config"),
               QF3_DEMO_MARKERS=markers, QT_QPA_PLATFORM="offscreen")
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit("cannot become a subreaper")
    subprocess.Popen([os.path.join(installation, "update")], cwd=installation, env=env,
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    marker = os.path.join(markers, "client-started")
    deadline = time.monotonic() + float(os.environ.get("UPDATE_BENCH_TIMEOUT", "900"))
    while not os.path.exists(marker):
        if time.monotonic() > deadline:
            sys.exit("the client was not started in time")
        time.sleep(0.05)
    # Reap every descendant (the detached step two included) before ending.
    while True:
        try:
            os.wait()
        except ChildProcessError:
            break
    if log:
        logs = os.path.join(work, "logs")
        shutil.rmtree(logs, ignore_errors=True)
        shutil.copytree(os.path.join(tmp, "quillfern_update_log"), logs)


if __name__ == "__main__":
    main()
