#!/usr/bin/env python3
"""Runs each test of a build directory alone and says what CPU it cost.

    scripts/test-cpu.py BUILD_DIR [-j N] [-R REGEX] [--env NAME=VALUE ...]

Each test's command (as ctest would start it) runs in its own process; the
user and system CPU of it and of every descendant it waited for is recorded.
The table (tab-separated: cpu_s, user_s, sys_s, wall_s, exit, name), most
expensive first, goes to standard output and to BUILD_DIR/test-cpu.tsv.

With -j above 1 several tests run at once: the total is faster to get but each
test is charged a little more (the cores' caches and the hypervisor are shared).
Processes a test leaves behind to another parent (daemons, a subreaper's
orphans) are not counted.
"""
import argparse
import concurrent.futures
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time


def tests_of(build_dir, regex):
    shown = subprocess.run(["ctest", "--show-only=json-v1"], cwd=build_dir,
                           check=True, capture_output=True, text=True).stdout
    pattern = re.compile(regex) if regex else None
    for test in json.loads(shown)["tests"]:
        if "command" not in test or (pattern and not pattern.search(test["name"])):
            continue
        properties = {p["name"]: p["value"] for p in test.get("properties", [])}
        if properties.get("DISABLED"):
            continue
        yield test["name"], test["command"], properties


def run_one(name, command, properties, extra_env, timeout):
    env = dict(os.environ)
    env.update(extra_env)
    for assignment in properties.get("ENVIRONMENT", []):
        key, _, value = assignment.partition("=")
        env[key] = value
    cwd = properties.get("WORKING_DIRECTORY")
    started = time.monotonic()
    child = subprocess.Popen(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True)
    limit = float(properties.get("TIMEOUT", timeout))
    killer = threading.Timer(limit, os.killpg, (child.pid, signal.SIGKILL))
    killer.start()
    # wait4 charges the child with the descendants it waited for.
    _, status, usage = os.wait4(child.pid, 0)
    killer.cancel()
    child.returncode = os.waitstatus_to_exitcode(status)
    wall = time.monotonic() - started
    return name, usage.ru_utime, usage.ru_stime, wall, child.returncode


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir")
    parser.add_argument("-j", type=int, default=1, help="tests at once (default 1)")
    parser.add_argument("-R", dest="regex", help="only tests whose name matches")
    parser.add_argument("--env", action="append", default=[],
                        help="NAME=VALUE for every test (ASAN_OPTIONS, TSAN_OPTIONS)")
    parser.add_argument("--timeout", type=float, default=600)
    args = parser.parse_args()
    extra_env = dict(e.partition("=")[::2] for e in args.env)

    rows = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.j) as pool:
        futures = [pool.submit(run_one, *test, extra_env, args.timeout)
                   for test in tests_of(args.build_dir, args.regex)]
        for future in concurrent.futures.as_completed(futures):
            rows.append(future.result())
            name, user, system, wall, code = rows[-1]
            print(f"{user + system:8.2f} {wall:7.2f} {code:4d} {name}", file=sys.stderr)
    rows.sort(key=lambda r: r[1] + r[2], reverse=True)
    lines = [f"{u + s:.2f}\t{u:.2f}\t{s:.2f}\t{w:.2f}\t{c}\t{n}" for n, u, s, w, c in rows]
    table = "cpu_s\tuser_s\tsys_s\twall_s\texit\tname\n" + "\n".join(lines) + "\n"
    with open(os.path.join(args.build_dir, "test-cpu.tsv"), "w") as out:
        out.write(table)
    sys.stdout.write(table)
    total_cpu = sum(r[1] + r[2] for r in rows)
    print(f"total: {total_cpu:.1f} CPU-s over {len(rows)} tests, "
          f"{sum(1 for r in rows if r[4])} failed", file=sys.stderr)


if __name__ == "__main__":
    main()
