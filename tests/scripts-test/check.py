#!/usr/bin/env python3
"""scripts/test ends with the tests that skipped themselves in this run, also
when a test or a later step failed, and keeps the status of the step that
failed. It runs here in a copy of the scripts with cmake, ctest and the fuzz
run played by stand-ins, each told by the case whether it fails.

  check.py SOURCE_DIR
"""
import os
import shutil
import stat
import subprocess
import sys
import tempfile
from pathlib import Path

source = Path(sys.argv[1])

# ctest as the script calls it: writes results with one test that ran and one
# that skipped itself (gtest's words in its output), and fails when told.
CTEST = r'''#!/usr/bin/env bash
preset= junit=
while [ $# -gt 0 ]; do
  case $1 in --preset) preset=$2; shift ;; --output-junit) junit=$2; shift ;; esac
  shift
done
echo "ctest $preset: running"
mkdir -p "$(dirname "$junit")"
cat > "$junit" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="(empty)" tests="2">
  <testcase name="Ran.InPreset_$preset" classname="Ran" status="run"><system-out>ok</system-out></testcase>
  <testcase name="Skips.InPreset_$preset" classname="Skips" status="notrun"><skipped message="skipped"/>
    <system-out>[ RUN      ] Skips.InPreset_$preset
skips.cpp:1: Skipped
no user namespace here
[  SKIPPED ] Skips.InPreset_$preset (0 ms)
</system-out></testcase>
</testsuite>
XML
case " ${FAIL:-} " in *" ctest-$preset "*) echo "ctest $preset: 1 test failed"; exit 8 ;; esac
'''
CMAKE = '''#!/usr/bin/env bash
if [ "$1" = --build ]; then
  case " ${FAIL:-} " in *" build "*) echo "cmake: the build failed"; exit 1 ;; esac
fi
'''
FUZZ = '''#!/usr/bin/env bash
echo "fuzz: running"
case " ${FAIL:-} " in *" fuzz "*) echo "fuzz: a target crashed"; exit 3 ;; esac
'''

SKIP_DEFAULT = "default: Skips.InPreset_default: no user namespace here"
SKIP_ASAN = "asan: Skips.InPreset_asan: no user namespace here"

# (what fails, exit status, the lines the output ends with)
CASES = [
    ("nothing", 0, ["test: 2 test(s) skipped:", "  " + SKIP_DEFAULT, "  " + SKIP_ASAN]),
    ("ctest-default", 8, ["ctest default: 1 test failed", "test: 1 test(s) skipped:", "  " + SKIP_DEFAULT]),
    ("ctest-asan", 8, ["ctest asan: 1 test failed", "test: 2 test(s) skipped:", "  " + SKIP_DEFAULT, "  " + SKIP_ASAN]),
    ("fuzz", 3, ["fuzz: a target crashed", "test: 2 test(s) skipped:", "  " + SKIP_DEFAULT, "  " + SKIP_ASAN]),
    ("build", 1, ["cmake: the build failed"]),
]


def executable(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)


failed = 0
for fails, status, ending in CASES:
    with tempfile.TemporaryDirectory() as folder:
        root = Path(folder)
        repo = root / "repo"
        for script in ("test", "in-scratch-home"):
            (repo / "scripts").mkdir(parents=True, exist_ok=True)
            shutil.copy(source / "scripts" / script, repo / "scripts" / script)
        executable(repo / "scripts/fuzz", FUZZ)
        executable(root / "bin/ctest", CTEST)
        executable(root / "bin/cmake", CMAKE)
        # An earlier run's results, of tests this run may never reach.
        (repo / "build/asan").mkdir(parents=True)
        (repo / "build/asan/test-results.xml").write_text(
            CTEST.split("<<XML\n")[1].split("XML\n")[0].replace("$preset", "earlier"))
        (root / "home").mkdir()
        env = {"PATH": f"{root / 'bin'}:{os.environ['PATH']}", "HOME": str(root / "home"), "DISPLAY": ":0",
               "FAIL": fails}
        run = subprocess.run([repo / "scripts/test"], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             text=True, timeout=60)
        if status != 0:
            ending = ending + [f"test: failed (status {status}); the failure is shown above"]
        if run.returncode != status or run.stdout.splitlines()[-len(ending):] != ending or "earlier" in run.stdout:
            failed += 1
            print(f"FAILED when {fails} fails: status {run.returncode} (expected {status}), expected the output to "
                  f"end with\n" + "\n".join(ending) + f"\n--- output\n{run.stdout}")
        else:
            print(f"ok when {fails} fails: status {run.returncode}")
sys.exit(1 if failed else 0)
