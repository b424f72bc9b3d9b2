"""Runs a Wine window test and then tells, from Wine's own messages, which Direct3D 11
device each Windows client drew on: the program prints nothing of it.

    renderer_path.py hardware|warp WORK -- COMMAND...

COMMAND (tests/e2e/ferrovane_e2e.py with --wine) runs with Wine's "fixme" messages of
d3d11 and dxgi switched on, which land on each client's standard error (WORK/a.err and
WORK/b.err). Every client must have made a DXGI swap chain (Wine reports the settings
it ignores there), so it drew through Direct3D 11 and not OpenGL. Wine's d3d11 has no
WARP of its own: asked for one, it says so and serves its hardware device, and that
message tells the two paths apart. It must be nowhere in the hardware run, and twice
for each client in the warp run: ferrovane_warp.exe takes its first device for lost
once (tests/wine/force_warp.cpp), so the second is the one it made to go on drawing.

The status is COMMAND's own when it fails, 1 when the path is not the one expected.
"""

import os
import subprocess
import sys

CLIENTS = ("a", "b")
SWAP_CHAIN = "fixme:dxgi:"  # any of dxgi's notes: they come with the swap chain
WARP = "WARP driver not implemented, falling back to hardware"
NAMES = {"hardware": "hardware", "warp": "WARP"}


def main():
    if len(sys.argv) < 5 or sys.argv[1] not in ("hardware", "warp") or sys.argv[3] != "--":
        sys.exit(__doc__)
    expected, work, command = sys.argv[1], sys.argv[2], sys.argv[4:]
    env = dict(os.environ, WINEDEBUG="-all,fixme+d3d11,fixme+dxgi")
    status = subprocess.run(command, env=env, stdin=subprocess.DEVNULL).returncode
    if status:
        return status
    failures = []
    for name in CLIENTS:
        with open(os.path.join(work, name + ".err"), encoding="utf-8", errors="replace") as f:
            err = f.read()
        if SWAP_CHAIN not in err:
            failures.append("%s made no DXGI swap chain" % name)
        took = "warp" if WARP in err else "hardware"
        if took != expected:
            failures.append("%s drew on the %s device, not on %s"
                            % (name, NAMES[took], NAMES[expected]))
        elif took == "warp" and err.count(WARP) < 2:
            failures.append("%s made no new WARP device after losing its first" % name)
        else:
            print("ok: %s drew with Direct3D 11 on the %s device%s"
                  % (name, NAMES[took], ", and on a new one after the loss" * (took == "warp")))
    for failure in failures:
        print("FAILED: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
