#!/usr/bin/python3
"""The one machine-wide lock of a fixed port (443: the client's compiled-in relay
endpoint), which every test, benchmark, demo and script that binds that port, or
needs it free, holds while it does:

  port_lock.py [--timeout SECONDS] [--stderr FILE] PORT -- COMMAND [ARG...]

runs COMMAND while holding flock(2) on /tmp/ferrovane-PORT.lock, waiting its turn
when another program holds it, and exits with COMMAND's status; --stderr appends
COMMAND's standard error (a server's log) to FILE, while this program's own lines
stay on its standard error. Python programs
import it and call hold(). Shell users may also take the same lock with flock(1)
(`flock /tmp/ferrovane-443.lock COMMAND`): a program whose ancestor holds the lock
runs at once, so an outer holder never deadlocks an inner one.

While it waits it says who holds the lock (from /proc/locks), and again whenever
that changes; after --timeout seconds (default: no limit) it gives up with status
75 and names the holder.
"""
import argparse
import fcntl
import os
import signal
import subprocess
import sys
import time

POLL = 0.1  # seconds between attempts; a released lock is taken within this
TIMED_OUT = 75  # EX_TEMPFAIL: the port stayed busy


def lock_path(port):
    return "/tmp/ferrovane-%d.lock" % port


class Busy(Exception):
    """The lock stayed with another program for longer than the caller would wait."""


def holders(path):
    """Pids that hold a flock on the file at path, as /proc/locks lists them."""
    try:
        inode = os.stat(path).st_ino
        with open("/proc/locks") as f:
            lines = f.read().splitlines()
    except OSError:
        return []
    pids = []
    for line in lines:
        # "1: FLOCK  ADVISORY  WRITE 5910 fe:00:10952746 0 EOF"; a waiter's is "1: -> FLOCK ...".
        fields = line.split()
        if len(fields) < 6 or fields[1] != "FLOCK":
            continue
        if fields[5].rsplit(":", 1)[-1] == str(inode):
            pids.append(int(fields[4]))
    return pids


def parent(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, ValueError, IndexError):
        return 0


def ancestors():
    """This process and every process above it."""
    pid, chain = os.getpid(), []
    while pid > 0 and pid not in chain:
        chain.append(pid)
        pid = parent(pid)
    return chain


def describe(pid):
    """'pid 123 (flock /tmp/ferrovane-443.lock scripts/demo)': who holds the lock."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            argv = f.read().rstrip(b"\0").split(b"\0")
        command = " ".join(a.decode("utf-8", "replace") for a in argv)
    except OSError:
        command = "gone"
    if len(command) > 200:
        command = command[:200] + "..."
    return "pid %d (%s)" % (pid, command)


class Held:
    """The lock while it is held; close() or the end of the process releases it."""

    def __init__(self, fd):
        self.fd = fd

    def close(self):
        if self.fd is not None:
            os.close(self.fd)  # closing the only descriptor releases the flock
            self.fd = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def hold(port, timeout=None, say=None, name=None):
    """Takes the port's lock, waiting up to timeout seconds (None: no limit) while
    someone else holds it; say(text) hears who that is. Returns a Held, or raises
    Busy naming the holder. When this process or one of its ancestors already holds
    the lock, returns a Held that holds nothing: the port is ours already."""
    say = say or (lambda text: print(text, file=sys.stderr, flush=True))
    name = name or os.path.basename(sys.argv[0])
    path = lock_path(port)
    # Read access is enough for flock, so a file another user made serves everyone;
    # opening it without O_CREAT first also passes fs.protected_regular in /tmp.
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    except FileNotFoundError:
        fd = os.open(path, os.O_RDONLY | os.O_CREAT | os.O_CLOEXEC, 0o644)
    mine = set(ancestors())
    start = time.monotonic()
    waited, told = False, None
    while True:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            if waited:
                say("%s: port %d is ours after %.1f s" % (name, port, time.monotonic() - start))
            return Held(fd)
        except BlockingIOError:
            waited = True
        pids = holders(path)
        if mine.intersection(pids):
            os.close(fd)
            return Held(None)
        # Empty when the holder let go just now, or when it is hidden from this process.
        holder = ", ".join(describe(pid) for pid in pids)
        if timeout is not None and time.monotonic() - start >= timeout:
            os.close(fd)
            raise Busy("port %d's lock %s is still held after %.1f s, by %s"
                       % (port, path, time.monotonic() - start,
                          holder or "a process this one cannot see"))
        if holder and holder != told:
            say("%s: waiting for port %d, whose lock %s is held by %s"
                % (name, port, path, holder))
            told = holder
        time.sleep(POLL)


def run_holding(port, timeout, argv, stderr=None):
    """Runs argv while holding the port's lock; returns its exit status. SIGINT,
    SIGTERM and SIGHUP go on to the command, and the lock goes when it ends."""
    name = "port_lock"
    try:
        held = hold(port, timeout, name=name)
    except Busy as busy:
        print("%s: %s; not running %s" % (name, busy, argv[0]), file=sys.stderr, flush=True)
        return TIMED_OUT
    with held:
        # The lock's descriptor is close-on-exec: a daemon the command leaves behind
        # never keeps the port's lock.
        log = open(stderr, "ab") if stderr else None
        try:
            child = subprocess.Popen(argv, stderr=log)
        finally:
            if log:
                log.close()  # the command has its own copy

        def forward(signum, _frame):
            child.send_signal(signum)
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(signum, forward)
        status = child.wait()
    return status if status >= 0 else 128 - status


def main():
    parser = argparse.ArgumentParser(description="Runs a command holding a port's lock.")
    parser.add_argument("--timeout", type=float, help="seconds to wait (default: no limit)")
    parser.add_argument("--stderr", help="append the command's standard error to this file")
    parser.add_argument("port", type=int)
    parser.add_argument("command", nargs="+", help="after --: the command and its arguments")
    args = parser.parse_args()
    return run_holding(args.port, args.timeout, args.command, args.stderr)


if __name__ == "__main__":
    sys.exit(main())
