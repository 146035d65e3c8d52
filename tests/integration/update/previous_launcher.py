#!/usr/bin/env python3
"""Plays the launcher that starts a candidate on trial.

    previous_launcher.py ROOT CANDIDATE [ARGS...]

Takes ROOT/launcher.lock, starts CANDIDATE with the locked descriptor and the
write end of a pipe (their numbers in ORBEL_TRIAL_LOCK and ORBEL_TRIAL_PIPE),
prints the candidate's pid, then everything it reads from the pipe (in hex)
once the candidate closes it, and ends when its standard input closes.
"""
import fcntl
import os
import subprocess
import sys

root, candidate = sys.argv[1], sys.argv[2]
lock = os.open(os.path.join(root, "launcher.lock"), os.O_RDWR | os.O_CREAT, 0o600)
fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
read_end, write_end = os.pipe()
env = dict(os.environ, ORBEL_TRIAL_ROOT=root,
           ORBEL_TRIAL_LOCK=str(lock), ORBEL_TRIAL_PIPE=str(write_end))
out = open(os.path.join(root, "candidate.out"), "wb")
child = subprocess.Popen([candidate] + sys.argv[3:], pass_fds=(lock, write_end), env=env,
                         stdout=out, stderr=out)
os.close(write_end)
print(child.pid, flush=True)
received = b""
while True:
    chunk = os.read(read_end, 64)
    if not chunk:
        break
    received += chunk
print(received.hex(), flush=True)
sys.stdin.read()
os._exit(0)
