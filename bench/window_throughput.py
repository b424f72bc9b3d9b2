#!/usr/bin/python3
"""Window benchmark (prints figures; not a test). Two real ferrovane windows under
a private Xvfb move one file through a real ferrovane-relay into a file, end-to-end
encrypted, and the same as plain offers through a relay started with
--without-extensions, against curl <- nginx writing the same file and syncing it
to disk, rounds interleaved (each round measures all three, the order turning by
one each round, so that a busy machine weighs on all alike).

  window_throughput.py --build DIR [--mib 1024] [--rounds 5] [--work DIR]

DIR is a Release build with ferrovane, ferrovane-relay and x_drop_file. The
client's relay endpoint is compiled in (localhost:443): the benchmark waits for
the port's machine-wide lock (tests/support/port_lock.py) and holds it throughout.

Each window round: the file is dropped onto A's window (as from a file manager),
B's user clicks "Download File" and presses Enter in the save dialog; the time
runs from that Enter to B's "Saved chunks:" line, which B prints once the file
is flushed to disk (fsync) and renamed into place. Each nginx round: curl's
start to the end of an fsync of the file curl wrote. CPU seconds per GiB are
each process's user+system time over the same span (nginx: its one process;
curl: from wait4). B's digest of what it received is checked every round. Each
window round starts its relay and both windows afresh (the relay's extensions are
fixed at its start) and joins them; only the transfer itself is timed.
"""
import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import ferrovane_e2e as e2e  # noqa: E402  (the windows' driver of the end-to-end tests)

MiB = 1024 * 1024
GiB = 1024 * MiB


def make_file(path, size):
    with open(path, "wb") as f:
        left = size
        while left:
            piece = min(left, 16 * MiB)
            f.write(os.urandom(piece))
            left -= piece
    return e2e.sha256(path)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def process_cpu(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Nginx:
    """One nginx process serving `root` over HTTPS with the relay's certificate."""

    def __init__(self, session, root, ca):
        self.port = free_port()
        folder = os.path.join(session.work, "nginx")
        os.makedirs(folder)
        config = os.path.join(folder, "nginx.conf")
        with open(config, "w") as f:
            f.write("daemon off;\nmaster_process off;\nerror_log %s/error.log;\npid %s/nginx.pid;\n"
                    "events { worker_connections 64; }\n"
                    "http {\n  access_log off;\n  default_type application/octet-stream;\n"
                    "  client_body_temp_path %s/body;\n  proxy_temp_path %s/proxy;\n"
                    "  fastcgi_temp_path %s/fastcgi;\n  uwsgi_temp_path %s/uwsgi;\n"
                    "  scgi_temp_path %s/scgi;\n"
                    "  server {\n    listen 127.0.0.1:%d ssl;\n    server_name localhost;\n"
                    "    ssl_certificate %s/cert.pem;\n    ssl_certificate_key %s/key.pem;\n"
                    "    root %s;\n  }\n}\n"
                    % ((folder,) * 7 + (self.port, ca, ca, root)))
        nginx = "/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else "nginx"
        self.process = session.start("nginx", [nginx, "-p", folder, "-c", config,
                                               "-e", folder + "/startup.log"], watch=True)
        session.wait_for(self.accepting, "nginx to listen")

    def accepting(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False


def curl_into_file(session, nginx, ca, name, size, target):
    """curl <- nginx into target, then fsync: seconds, curl's CPU, nginx's CPU."""
    server_before = process_cpu(nginx.process.pid)
    start = time.monotonic()
    curl = subprocess.Popen(["curl", "-sS", "-o", target, "--cacert",
                             os.path.join(ca, "ca.pem"),
                             "https://localhost:%d/%s" % (nginx.port, name)],
                            env=session.env, stdin=subprocess.DEVNULL)
    _, status, usage = os.wait4(curl.pid, 0)
    curl.returncode = os.waitstatus_to_exitcode(status)
    fd = os.open(target, os.O_RDONLY)
    os.fsync(fd)
    os.close(fd)
    seconds = time.monotonic() - start
    e2e.check(curl.returncode == 0, "curl failed with status %d" % curl.returncode)
    e2e.check(os.path.getsize(target) == size, "curl saved %d bytes" % os.path.getsize(target))
    return seconds, usage.ru_utime + usage.ru_stime, process_cpu(nginx.process.pid) - server_before


def wait_line(session, name, pattern, start):
    """Polls a client's output more finely than the tests do: the end is timed."""
    deadline = time.monotonic() + e2e.LONG * 4
    while time.monotonic() < deadline:
        found = e2e.line_after(session, name, pattern, start)
        if found:
            return found, time.monotonic()
        session.check_alive()
        time.sleep(0.005)
    raise e2e.Failure("timed out waiting for %s on %s" % (pattern, name))


def window_transfer(session, a, b, source, digest, size, target):
    """A offers source by a drop, B saves it to target: seconds and the CPU of A,
    the relay and B over the same span."""
    out_a, out_b = len(session.text("a")), len(session.text("b"))
    x, y = session.geometry(a.window)[2] // 2, session.geometry(a.window)[3] // 2
    run = subprocess.run([session.args.dropper, a.window, str(x), str(y), source],
                         env=session.env, capture_output=True, text=True, timeout=60)
    e2e.check(run.returncode == 0, "x_drop_file failed: " + run.stderr)
    session.wait_for(lambda: e2e.line_after(session, "b", r"^recv: Metadata ", out_b),
                     "the offer on B")
    session.click(b, e2e.PRIMARY_BUTTON)  # "Download File"
    session.wait_dialog(b)
    session.key(b, "ctrl", "a")
    session.type(b, target)
    processes = (a, session.relay, b)
    before = [process_cpu(p.pid) for p in processes]
    start = time.monotonic()
    session.key(b, "Return")
    saved, end = wait_line(session, "b", r"^Saved chunks:  (\d+)$", out_b)
    used = [process_cpu(p.pid) - c for p, c in zip(processes, before)]
    e2e.check(int(saved.group(1)) == size, "B saved " + saved.group(0))
    shown, _ = wait_line(session, "b", r"^SHA-256 (\w+)$", out_b)
    e2e.check(shown.group(1) == digest, "B received other bytes: SHA-256 " + shown.group(1))
    wait_line(session, "a", r"^EOF$", out_a)
    session.wait_dialog(b)  # "File saved"
    session.key(b, "Return")
    session.wait_dialog(b, shown=False)
    return (end - start,) + tuple(used)


def spread(values):
    return "%.0f (%.0f-%.0f)" % (statistics.median(values), min(values), max(values))


def stop(session, process):
    """Ends a process of the session that has served its round."""
    session.unwatch(process)
    if process in session.clients:
        session.clients.remove(process)
    process.terminate()
    process.wait(e2e.LONG)


def windows_round(session, plain, source, digest, size, target):
    """A relay (announcing end-to-end encryption, or started --without-extensions),
    two fresh windows joined through it, and one transfer; everything stops after."""
    session.plain_relay = plain
    session.relay = session.start_relay()
    a, b = e2e.open_windows(session)
    try:
        e2e.join_channel(session, a, b)
        return window_transfer(session, a, b, source, digest, size, target)
    finally:
        for process in (a, b, session.relay):
            stop(session, process)


SYSTEMS = (("encrypted", "ferrovane windows, end-to-end encrypted, fsync"),
           ("plain", "ferrovane windows, plain (relay without extensions)"),
           ("curl", "curl <- nginx into a file, fsync"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="a Release build folder")
    parser.add_argument("--mib", type=int, default=1024)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--work", default="/tmp/ferrovane-window-bench")
    options = parser.parse_args()
    binary = lambda name: os.path.join(os.path.abspath(options.build), "bin", name)
    args = argparse.Namespace(relay=binary("ferrovane-relay"), client=binary("ferrovane"),
                              dropper=binary("x_drop_file"), work=options.work, wine=None)
    size = options.mib * MiB
    with e2e.port_lock.hold(443, name="window_throughput"):
        return measure(options, args, size)


def measure(options, args, size):
    session = e2e.Session(args)
    try:
        outbox = os.path.join(session.work, "outbox")
        os.makedirs(outbox)
        os.chmod(session.work, 0o755)
        source = os.path.join(outbox, "big.bin")
        digest = make_file(source, size)
        # nginx keeps the first relay's certificate, whose CA curl is given: later
        # relays may make their own.
        first = session.start_relay()
        nginx_ca = os.path.join(session.work, "nginx-ca")
        shutil.copytree(first.ca, nginx_ca)
        stop(session, first)
        nginx = Nginx(session, outbox, nginx_ca)
        print("window_throughput: %d MiB over loopback, %d rounds, %d cores"
              % (options.mib, options.rounds, os.cpu_count()), flush=True)

        results = {key: [] for key, _ in SYSTEMS}
        target = os.path.join(session.work, "saved.bin")
        steps = {
            "encrypted": lambda: windows_round(session, False, source, digest, size, target),
            "plain": lambda: windows_round(session, True, source, digest, size, target),
            "curl": lambda: curl_into_file(session, nginx, nginx_ca, "big.bin", size, target),
        }
        for n in range(options.rounds):
            order = [key for key, _ in SYSTEMS]
            order = order[n % len(order):] + order[:n % len(order)]
            for key in order:
                if os.path.exists(target):
                    os.remove(target)
                results[key].append(steps[key]())
            print("round %d: " % (n + 1) + ", ".join(
                "%s %.0f MB/s" % (key, size / results[key][-1][0] / 1e6) for key, _ in SYSTEMS),
                  file=sys.stderr, flush=True)

        gib = size / GiB
        rate = lambda rows: [size / r[0] / 1e6 for r in rows]
        per_gib = lambda rows, k: "%.2f" % (statistics.median(r[k] for r in rows) / gib)
        print("\n%-52s %-16s %s" % ("system", "MB/s (min-max)", "CPU s/GiB: sender / middle / "
                                    "receiver"))
        for key, label in SYSTEMS:
            rows = results[key]
            if key == "curl":
                cpu = "%s / - / %s" % (per_gib(rows, 2), per_gib(rows, 1))
            else:
                cpu = "%s / %s / %s" % (per_gib(rows, 1), per_gib(rows, 2), per_gib(rows, 3))
            print("%-52s %-16s %s" % (label, spread(rate(rows)), cpu))
        print()
        for over, under in (("encrypted", "plain"), ("plain", "curl")):
            ratios = [x / y for x, y in zip(rate(results[over]), rate(results[under]))]
            print("%s / %s, round by round: %.2f (%.2f-%.2f)"
                  % (over, under, statistics.median(ratios), min(ratios), max(ratios)))
        return 0
    except e2e.Failure as failure:
        print("FAILED: %s (logs in %s)" % (failure, options.work), file=sys.stderr)
        return 1
    finally:
        session.close()


if __name__ == "__main__":
    sys.exit(main())
