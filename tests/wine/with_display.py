#!/usr/bin/python3
"""Runs a Windows program under Wine with a screen: a private Xvfb, and a Wine prefix
of the caller's whose session is started on that display (a Wine session keeps the
display of the program that started it, and the prefix of the other Wine tests has
none). Gives the program's exit status; the Xvfb and the session end with it.

  with_display.py PREFIX -- scripts/wine-run program.exe [ARGS]
"""
import os
import select
import subprocess
import sys
import time

LIMIT = 90  # seconds for Xvfb to report its display


def end_session(env):
    for argv in (["wineserver", "-k"], ["wineserver", "-w"]):
        subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)


def start_xvfb():
    """Xvfb on a display of its own choosing (it writes the number once it accepts
    connections); -noreset keeps it up between short-lived clients."""
    ready, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24",
                             "-nolisten", "tcp", "-noreset"], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            pass_fds=(write,))
    os.close(write)
    number = b""
    deadline = time.monotonic() + LIMIT
    while not number.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([ready], [], [], left)[0]:
            break
        chunk = os.read(ready, 32)
        if not chunk:
            break
        number += chunk
    os.close(ready)
    if not number.endswith(b"\n"):
        xvfb.kill()
        sys.exit("with_display: Xvfb did not report its display")
    return xvfb, ":" + number.decode().strip()


def main():
    if len(sys.argv) < 4 or sys.argv[2] != "--":
        sys.exit(__doc__)
    prefix, command = os.path.abspath(sys.argv[1]), sys.argv[3:]
    xvfb, display = start_xvfb()
    env = dict(os.environ, DISPLAY=display, FERROVANE_WINEPREFIX=prefix, WINEPREFIX=prefix,
               PATH="/usr/lib/wine:" + os.environ.get("PATH", ""))
    try:
        if os.path.exists(os.path.join(prefix, "system.reg")):
            end_session(env)  # one left from an earlier run holds another display
        return subprocess.run(command, env=env, stdin=subprocess.DEVNULL).returncode
    finally:
        end_session(env)
        xvfb.terminate()
        xvfb.wait(30)


if __name__ == "__main__":
    sys.exit(main())
