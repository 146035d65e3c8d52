#!/usr/bin/env python3
"""The benchmarks' shared main ends with status 1 once any run reported an
error, 0 otherwise, and still shows the report --benchmark_format asks for.

  check.py BENCH_MAIN_CHECK_EXE
"""
import json
import subprocess
import sys

program = sys.argv[1]
ERROR_LINE = "ReportsAnError: the release did not verify"

# (what is run, arguments, exit status, a check of (stdout, stderr))
CASES = [
    ("a benchmark that measures", ["--benchmark_filter=^Measures$"], 0,
     lambda out, err: "Measures" in out and "ended in an error" not in err),
    ("one that measures and one that errs", [], 1,
     lambda out, err: "Measures" in out and ERROR_LINE in err),
    ("only one that errs", ["--benchmark_filter=ReportsAnError"], 1, lambda out, err: ERROR_LINE in err),
    ("the JSON report", ["--benchmark_format=json"], 1,
     lambda out, err: [(b["name"], b.get("error_occurred", False)) for b in json.loads(out)["benchmarks"]]
     == [("Measures", False), ("ReportsAnError", True)]),
    ("an argument it does not know", ["--no-such-flag"], 1, lambda out, err: True),
]

failed = 0
for what, args, status, check in CASES:
    run = subprocess.run([program, "--benchmark_min_time=0.001", *args], capture_output=True, text=True, timeout=120)
    try:
        shown = check(run.stdout, run.stderr)
    except (ValueError, KeyError) as e:
        shown = False
        print(f"{what}: {e!r}")
    if run.returncode != status or not shown:
        failed += 1
        print(f"FAILED {what}: status {run.returncode} (expected {status})\n"
              f"--- stdout\n{run.stdout}--- stderr\n{run.stderr}")
    else:
        print(f"ok {what}: status {run.returncode}")
sys.exit(1 if failed else 0)
