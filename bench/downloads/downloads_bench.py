#!/usr/bin/env python3
"""The download stage against a real web server, timed as whole processes.

Generates file sets in a temporary directory, serves them with nginx on 127.0.0.1 (a generated
configuration, sendfile on, no access log) and times, in turns, round after round:

  ours        the download list driver: six streams, every file checked against its SHA-512
  curl        curl --parallel --parallel-max 6 fetching the same files (no check at all)
  curl+sha    the same curl run, then sha512sum -c over what it fetched
  qt floor    (with --floor) Qt's network manager alone fetching the same files the same way,
              without any of the update's own work: what Qt's HTTP layer costs by itself

Each run is a fresh process writing into an empty directory; its user and system time and its
peak resident memory come from the kernel's accounting of the finished process (wait4), the wall
time from a monotonic clock around it. A warm-up round comes first and is not counted. Ratios are
taken round by round, so that a comparison holds while the machine's speed drifts; the table
gives medians with the smallest and largest value.
"""

import argparse
import hashlib
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

VERSION = 7
STREAMS = 6
SETS = {
    # name: (files, bytes per file)
    "big": (200, 2_500_000),  # 500 MB
    "small": (2000, 100_000),  # 200 MB
    # Many small files: the cost per file rather than per byte.
    "many10k": (10_000, 4096),  # 41 MB
    "many100k": (100_000, 4096),  # 410 MB
}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def generate(root, name, files, size):
    """Writes the files below root/srv and the three lists that name them."""
    set_dir = os.path.join(root, name)
    data_dir = os.path.join(root, "srv", str(VERSION), name)
    os.makedirs(data_dir)
    base = bytearray(os.urandom(size))
    driver_list, curl_config, sums = [], [], []
    for i in range(files):
        # Every file differs from every other, without paying for fresh random bytes each time.
        base[0:8] = i.to_bytes(8, "little")
        file_name = "f%06d.bin" % i
        with open(os.path.join(data_dir, file_name), "wb") as f:
            f.write(base)
        digest = hashlib.sha512(base).hexdigest()
        driver_list.append("%s %d %s %s\n" % (digest, size, name, file_name))
        curl_config.append('url = "/%d/%s/%s"\noutput = "%s"\n' % (VERSION, name, file_name, file_name))
        sums.append("%s  %s\n" % (digest, file_name))
    os.makedirs(set_dir)
    with open(os.path.join(set_dir, "list.txt"), "w") as f:
        f.writelines(driver_list)
    with open(os.path.join(set_dir, "curl.cfg.in"), "w") as f:
        f.writelines(curl_config)
    with open(os.path.join(set_dir, "sums.txt"), "w") as f:
        f.writelines(sums)
    return set_dir


def start_nginx(root, source_dir):
    server_dir = os.path.join(root, "nginx")
    os.makedirs(os.path.join(server_dir, "temp"))
    port = free_port()
    with open(os.path.join(source_dir, "nginx.conf.in")) as f:
        config = f.read()
    for key, value in (("DIR", server_dir), ("PORT", str(port)), ("ROOT", os.path.join(root, "srv"))):
        config = config.replace("@%s@" % key, value)
    conf = os.path.join(server_dir, "nginx.conf")
    with open(conf, "w") as f:
        f.write(config)
    process = subprocess.Popen(["nginx", "-p", server_dir, "-c", conf, "-e", os.path.join(server_dir, "error.log")],
                               stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if process.poll() is not None:
            sys.exit("nginx ended at once; see %s/error.log" % server_dir)
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return process, port
        except OSError:
            time.sleep(0.05)
    process.kill()
    sys.exit("nginx did not answer on port %d" % port)


def run_once(command, out_dir, log):
    """Runs command in an empty out_dir; returns (wall, user, sys, peak MiB, exit status)."""
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    start = time.monotonic()
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=log, cwd=out_dir)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.monotonic() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    return wall, usage.ru_utime, usage.ru_stime, usage.ru_maxrss / 1024.0, process.returncode


def spread(values, fmt):
    return "%s (%s-%s)" % (fmt % statistics.median(values), fmt % min(values), fmt % max(values))


def bench_set(name, set_dir, driver, floor, base_url, runs, warmup, log):
    with open(os.path.join(set_dir, "curl.cfg.in")) as f:
        config = f.read().replace('url = "/', 'url = "%s' % base_url)
    curl_cfg = os.path.join(set_dir, "curl.cfg")
    with open(curl_cfg, "w") as f:
        f.write(config)
    curl = ["curl", "--silent", "--show-error", "--fail", "--noproxy", "*", "--parallel", "--parallel-max",
            str(STREAMS), "--config", curl_cfg]
    sums = os.path.join(set_dir, "sums.txt")
    commands = [
        ("ours", [driver, base_url, str(VERSION), os.path.join(set_dir, "list.txt"), ".", str(STREAMS)]),
        ("curl", curl),
        ("curl+sha", ["sh", "-c", '"$@" && exec sha512sum --quiet -c "%s"' % sums, "sh"] + curl),
    ]
    if floor:
        commands.append(("qt floor", [floor, base_url, str(VERSION), os.path.join(set_dir, "list.txt"), ".",
                                      str(STREAMS)]))
    results = {label: [] for label, _ in commands}
    for round_index in range(warmup + runs):
        for label, command in commands:
            figures = run_once(command, os.path.join(set_dir, "out-" + label), log)
            if figures[4] != 0:
                sys.exit("%s exited with %d in round %d (output in %s)" % (label, figures[4], round_index, log.name))
            if round_index >= warmup:
                results[label].append(figures)

    files, size = SETS[name]
    print("\n%s: %d files of %d bytes (%d MB), %d rounds after %d warm-up" %
          (name, files, size, files * size // 1_000_000, runs, warmup))
    print("%-10s %-24s %-24s %-24s %-24s" % ("", "wall s", "user s", "sys s", "peak RSS MiB"))
    for label, _ in commands:
        rows = results[label]
        print("%-10s %-24s %-24s %-24s %-24s" %
              (label, spread([r[0] for r in rows], "%.3f"), spread([r[1] for r in rows], "%.3f"),
               spread([r[2] for r in rows], "%.3f"), spread([r[3] for r in rows], "%.1f")))
    pairs = [("ours", "curl"), ("ours", "curl+sha")]
    if floor:
        pairs += [("ours", "qt floor"), ("qt floor", "curl")]
    for mine, peer in pairs:
        wall = [a[0] / b[0] for a, b in zip(results[mine], results[peer])]
        cpu = [(a[1] + a[2]) / (b[1] + b[2]) for a, b in zip(results[mine], results[peer])]
        print("%-22s wall %s   cpu %s" % (mine + "/" + peer, spread(wall, "%.2f"), spread(cpu, "%.2f")))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("driver", help="path of the built download_list_driver")
    parser.add_argument("--sets", default="big,small", help="comma-separated: " + ", ".join(SETS))
    parser.add_argument("--runs", type=int, default=7, help="counted rounds per set (default 7)")
    parser.add_argument("--warmup", type=int, default=1, help="rounds not counted, first (default 1)")
    parser.add_argument("--floor", help="path of the built qt_http_floor, timed as a fourth command")
    parser.add_argument("--keep", action="store_true", help="keep the temporary directory")
    args = parser.parse_args()
    names = [n for n in args.sets.split(",") if n]
    for n in names:
        if n not in SETS:
            parser.error("unknown set %s" % n)
    driver = os.path.abspath(args.driver)
    floor = os.path.abspath(args.floor) if args.floor else None
    source_dir = os.path.dirname(os.path.abspath(__file__))

    root = tempfile.mkdtemp(prefix="downloads-bench-")
    # Started by root, nginx's workers run as an unprivileged user, who must reach the files.
    os.chmod(root, 0o755)
    nginx = None
    try:
        set_dirs = {n: generate(root, n, *SETS[n]) for n in names}
        nginx, port = start_nginx(root, source_dir)
        base_url = "http://127.0.0.1:%d/" % port
        with open(os.path.join(root, "runs.log"), "w") as log:
            for n in names:
                bench_set(n, set_dirs[n], driver, floor, base_url, args.runs, args.warmup, log)
    finally:
        if nginx is not None:
            nginx.send_signal(signal.SIGQUIT)
            try:
                nginx.wait(10)
            except subprocess.TimeoutExpired:
                nginx.kill()
                nginx.wait()
        if args.keep:
            print("kept", root)
        else:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
