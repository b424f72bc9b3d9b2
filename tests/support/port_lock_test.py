#!/usr/bin/python3
"""The fixed port's machine-wide lock: holders take turns, a waiter names the holder
and gives up after its time-out, an inner holder under an outer one runs at once, and
a holder that is stopped lets the port go. Each run locks a port number of its own,
so that it never waits for (or holds up) a real user of port 443."""
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import port_lock  # noqa: E402

WRAPPER = os.path.join(HERE, "port_lock.py")
PORT = 20000 + os.getpid() % 40000


def wrapped(command, timeout=None, **kwargs):
    argv = [sys.executable, WRAPPER] + (["--timeout", str(timeout)] if timeout else [])
    return subprocess.Popen(argv + [str(PORT), "--"] + command, stderr=subprocess.PIPE,
                            text=True, **kwargs)


def wait_for_file(path, limit=60):
    deadline = time.monotonic() + limit
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise AssertionError("%s never appeared" % path)
        time.sleep(0.02)


class PortLock(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.dir = self.folder.name

    def tearDown(self):
        self.folder.cleanup()
        try:
            os.remove(port_lock.lock_path(PORT))
        except OSError:
            pass

    def stamped(self, name, seconds):
        """A command that notes when it starts and ends, holding the port meanwhile."""
        script = ("import sys,time; open(sys.argv[1]+'.start','w').write(repr(time.time()));"
                  "time.sleep(float(sys.argv[2]));"
                  "open(sys.argv[1]+'.end','w').write(repr(time.time()))")
        return [sys.executable, "-c", script, os.path.join(self.dir, name), str(seconds)]

    def stamp(self, name, which):
        with open(os.path.join(self.dir, "%s.%s" % (name, which))) as f:
            return float(f.read())

    def test_two_holders_run_one_after_the_other_and_the_second_names_the_first(self):
        first = wrapped(self.stamped("first", 1.5))
        wait_for_file(os.path.join(self.dir, "first.start"))
        second = wrapped(self.stamped("second", 0))
        _, said = second.communicate(timeout=60)
        first.communicate(timeout=60)
        self.assertEqual((first.returncode, second.returncode), (0, 0))
        self.assertGreaterEqual(self.stamp("second", "start"), self.stamp("first", "end"))
        self.assertIn("waiting for port %d, whose lock %s is held by pid %d ("
                      % (PORT, port_lock.lock_path(PORT), first.pid), said)
        self.assertIn("port_lock.py %d -- " % PORT, said)
        self.assertIn("is ours after", said)

    def test_a_waiter_gives_up_after_its_time_out_and_names_a_flock_holder(self):
        path = port_lock.lock_path(PORT)
        marker = os.path.join(self.dir, "held")
        holder = subprocess.Popen(["flock", path, "sh", "-c", 'touch "$0"; sleep 30', marker],
                                  start_new_session=True)
        try:
            wait_for_file(marker)
            started = time.monotonic()
            waiter = wrapped(["touch", os.path.join(self.dir, "ran")], timeout=0.5)
            _, said = waiter.communicate(timeout=60)
            self.assertEqual(waiter.returncode, port_lock.TIMED_OUT)
            self.assertLess(time.monotonic() - started, 20)
            self.assertIn("still held after", said)
            self.assertIn("pid %d (flock %s sh -c" % (holder.pid, path), said)
            self.assertFalse(os.path.exists(os.path.join(self.dir, "ran")))
        finally:
            os.killpg(holder.pid, signal.SIGKILL)  # flock(1) and its command
            holder.wait()

    def test_a_holder_under_one_that_already_holds_the_lock_runs_at_once(self):
        # flock(1) in a shell, then a test driver that takes the lock itself.
        path = port_lock.lock_path(PORT)
        inner = [sys.executable, WRAPPER, "--timeout", "5", str(PORT), "--", "true"]
        run = subprocess.run(["flock", path] + inner, capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertNotIn("waiting", run.stderr)
        # And in one process: hold() twice.
        with port_lock.hold(PORT, timeout=5) as outer:
            with port_lock.hold(PORT, timeout=5) as again:
                self.assertIsNotNone(outer.fd)
                self.assertIsNone(again.fd)

    def test_a_stopped_holder_stops_its_command_and_frees_the_port(self):
        marker = os.path.join(self.dir, "running")
        holder = wrapped(["sh", "-c", 'touch "$0"; exec sleep 30', marker])
        wait_for_file(marker)
        holder.send_signal(signal.SIGTERM)
        holder.communicate(timeout=20)
        self.assertEqual(holder.returncode, 128 + signal.SIGTERM)
        with port_lock.hold(PORT, timeout=5) as taken:
            self.assertIsNotNone(taken.fd)


if __name__ == "__main__":
    unittest.main()
