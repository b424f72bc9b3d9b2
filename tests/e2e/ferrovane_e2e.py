#!/usr/bin/python3
"""End-to-end checks of the real ferrovane windows against a real ferrovane-relay,
under a private Xvfb, driven only by real input (xdotool): mouse clicks, typed
text, held keys, the clipboard and the window system's close request.

  ferrovane_e2e.py startup  --relay BIN --client BIN --closer BIN --work DIR
  ferrovane_e2e.py transfer --relay BIN --client BIN --work DIR [--sizes N,N]
                            [--wine WINE_RUN [--owner-closer EXE]] [--dropper BIN]
                            [--watch-progress] [--relay-without-extensions]
  ferrovane_e2e.py deploy   --relay BIN --client BIN --work DIR
  ferrovane_e2e.py cluster  --relay BIN --client BIN --work DIR

The client has its relay endpoint compiled in (localhost:443 unless built
otherwise: --port), so the relay listens on 127.0.0.1:443. With --wine the client
is the Windows program, run by WINE_RUN under Wine, with a window manager on the
display (Wine moves focus between two of its windows reliably only with one). Its
file dialogs are then the system's own (Wine's Open and Save dialogs, which are
separate windows): the driver cancels a save once, saves over an existing file
(answering the system's replace question), and, with --owner-closer
(close_dialog_owner.exe), checks that A's window keeps drawing under its open dialog
and then closes the window while the dialog is up.
With --closer, B's window is closed in the middle of one more paced download.
With --dropper (x_drop_file) the last file is offered by dropping it onto the
window instead of through the open dialog, and before the files a small folder is
dropped, which goes as one ZIP archive that B saves as it is (under Wine the drop
reaches the program as Windows' own WM_DROPFILES, which Wine makes of the XDND drop).
Under Wine a second folder is offered through the system's open dialog: its button
"Choose a folder instead…", then the system's folder dialog.
With --watch-progress the receiving client reaches the relay through a proxy that paces the bytes, so that the last
transfer lasts long enough for screenshots of both windows' progress to be taken
while it runs.
Once both windows have joined, they agree on a key through the relay: both consoles
and both windows (the row under the entries) show the same safety code, and every
offer travels sealed (the relay sees the cipher size and the type
application/octet-stream; the windows show the real name). With --relay-without-extensions the relay announces nothing:
both show instead that the channel is not end-to-end encrypted, and files move as
plain offers.
In deploy mode the relay's certificate is renewed (SIGHUP) and the relay is
handed over to a newer one on the same port (SIGQUIT) while both windows are
connected and a file moves between them.
In cluster mode two relay nodes share a redis-server and HAProxy takes the client's
port in front of them; the windows land on different nodes.
Screenshots land in WORK/shots. Exit status 0 means every check passed.
"""
import argparse
import hashlib
import os
import re
import select
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
import types

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import port_lock  # noqa: E402  (the machine-wide lock of the fixed port)

LONG = 90  # seconds: the machines are shared and the sanitizer builds are slow

# Where the controls are, relative to the window's top-left corner, in the
# 600 by 400 window at scale 1 (measured from the toolkit's layout).
PRIMARY_BUTTON = (150, 85)
JOIN_BUTTON = (445, 85)
ID_TYPE_BUTTON = (150, 53)
ID_TYPE_SELECT = (445, 53)
ID_ENTRY = (300, 130)
STATUS_ENTRY = (300, 190)
BUTTON_ROW = "580x26+10+72"  # both action buttons, for comparing labels
STATUS_ROW = "580x52+10+165"  # the status entry
DIALOG_PROBE = (596, 396)
# In a file dialog: the path field, the listing's second row (the first is "../") and
# the dialog's accepting button.
DIALOG_PATH = (300, 61)
DIALOG_SECOND_ROW = (100, 114)
DIALOG_ACCEPT = (535, 365)
# In Wine's own file dialogs (its default size), from the top-left corner of the
# dialog's window: the first item of the listing and the file name field.
SYSTEM_DIALOG_FIRST_ITEM = (211, 48)
SYSTEM_DIALOG_FILE_NAME = (514, 444)
# The open dialog's button that leads to the system's folder dialog, and that dialog's title.
SYSTEM_DIALOG_FOLDER_BUTTON = (184, 416)
SYSTEM_FOLDER_DIALOG_TITLE = "Select Folder"
# The row under the status entry that shows a transfer's progress, then its digest.
TRANSFER_ROW = "580x24+10+224"
# What both consoles print once the channel's keys are agreed, or once it is plain.
AGREED_LINE = r"^End-to-end encrypted · safety code (\d{3} \d{3})$"
PLAIN_LINE = r"^Not end-to-end encrypted: the relay can read this file$"
RECORD_BYTES = 65536  # plaintext per sealed record, each with a 16-byte tag
PACED_RATE = 24 * 1024 * 1024  # bytes a second through the pacing proxy  # background, dimmed (15,15,17) while a dialog is open, else 30,31,34


def say(text):
    print(text, flush=True)


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


class Session:
    """Xvfb, the relay and the clients of one run; everything ends with it."""

    def __init__(self, args):
        self.args = args
        self.work = os.path.abspath(args.work)
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(os.path.join(self.work, "shots"))
        self.processes = []
        self.clients = []  # windows whose content a screenshot waits for
        self.watched = []  # processes whose end fails the run at once
        # Mesa's llvmpipe renders on worker threads of its own that ThreadSanitizer
        # cannot see through (the driver is not instrumented); LP_NUM_THREADS=0 renders
        # on the calling thread, so a sanitizer build reports only our own threads.
        self.env = dict(os.environ, LP_NUM_THREADS="0")
        for proxy in ("http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy",
                      "NO_PROXY", "no_proxy"):
            self.env.pop(proxy, None)
        self.display = self.start_xvfb()
        self.env["DISPLAY"] = self.display
        self.wait_for(lambda: self.x_ok(), "Xvfb to start")
        self.shot_count = 0
        # A relay that announces no extension: the windows stay plain.
        self.plain_relay = getattr(args, "relay_without_extensions", False)
        self.channel_row = None  # the row under the entries once the channel is set up
        self.relays = []  # the names of the relays started, whose logs tell what they saw
        self.wine = getattr(args, "wine", None)
        if self.wine:
            # A Wine session of its own, started on this display: Wine's desktop
            # process, which every window of a session goes through, keeps the display
            # of the program that started the session (the unit tests run without one).
            cache = os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache")
            self.env["FERROVANE_WINEPREFIX"] = os.path.join(cache, "ferrovane", "wine64-desktop")
            self.end_wine_session()
            self.start("openbox", ["openbox", "--sm-disable"], watch=True)
            self.wait_for(self.window_manager_running, "the window manager")

    def start_xvfb(self):
        """Xvfb on a display of its own choosing: it writes the number once it accepts
        connections, so another test's server can never take the same one meanwhile.
        -noreset: without a window manager the server would reset each time its last
        client (often a short xdotool call) leaves, and a window opening during that
        reset is refused."""
        ready, write = os.pipe()
        err = open(os.path.join(self.work, "xvfb.err"), "wb")
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x800x24",
                                 "-nolisten", "tcp", "-noreset"], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=err, pass_fds=(write,))
        os.close(write)
        xvfb.name = "xvfb"
        self.processes.append(xvfb)
        self.watched.append(xvfb)
        number = b""
        deadline = time.monotonic() + LONG
        while not number.endswith(b"\n"):
            left = deadline - time.monotonic()
            check(left > 0 and select.select([ready], [], [], left)[0],
                  "Xvfb did not report its display")
            chunk = os.read(ready, 32)
            check(chunk, "Xvfb ended: " + self.text("xvfb", "err"))
            number += chunk
        os.close(ready)
        return ":" + number.decode().strip()

    def window_manager_running(self):
        return "window id" in subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"],
                                             env=self.env, capture_output=True, text=True,
                                             timeout=30).stdout

    def x_ok(self):
        return subprocess.run(["xdotool", "getmouselocation"], env=self.env,
                              capture_output=True, timeout=30).returncode == 0

    def check_alive(self):
        """Fails the run at once, with the program's own account, when a watched
        process has ended: a client that died is reported as such, never as an X
        error about its vanished window or as a time-out."""
        for process in self.watched:
            if process.poll() is not None:
                raise Failure("%s ended with status %s; its standard error:\n%s"
                              % (process.name, process.returncode, self.text(process.name, "err")))

    def unwatch(self, process):
        if process in self.watched:
            self.watched.remove(process)

    def wait_for(self, predicate, what, limit=LONG, step=0.1):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            self.check_alive()
            value = predicate()
            if value:
                return value
            time.sleep(step)
        self.check_alive()
        # What the screen showed when the wait gave up, for whoever reads the logs.
        subprocess.run(["import", "-window", "root", os.path.join(self.work, "timed-out.png")],
                       env=self.env, timeout=60)
        raise Failure("timed out waiting for " + what)

    def start(self, name, argv, env=None, watch=False):
        out = open(os.path.join(self.work, name + ".out"), "wb")
        err = open(os.path.join(self.work, name + ".err"), "wb")
        process = subprocess.Popen(argv, stdout=out, stderr=err, env=env or self.env,
                                   stdin=subprocess.DEVNULL)
        process.name = name
        self.processes.append(process)
        if watch:
            self.watched.append(process)
        return process

    def text(self, name, stream="out"):
        with open(os.path.join(self.work, name + "." + stream), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def start_relay(self, port=443, extra=(), name="relay"):
        ca = os.path.join(self.work, "ca" if name == "relay" else name + "-ca")
        extra = list(extra) + (["--without-extensions"] if self.plain_relay else [])
        relay = self.start(name, [self.args.relay, "--dev-ca", ca, "--listen", "127.0.0.1",
                                  "--port", str(port)] + extra, watch=True)
        self.wait_for(lambda: "listening on" in self.text(name, "err"), "the relay to listen")
        relay.ca = ca
        if name not in self.relays:
            self.relays.append(name)
        # Under Wine the CA file goes by a Linux path that the runner turns into a
        # Windows one; Wine would pass the Linux trust settings through otherwise.
        self.env["FERROVANE_WINE_SSL_CERT_FILE" if self.wine else "SSL_CERT_FILE"] = \
            os.path.join(ca, "ca.pem")
        return relay

    def client_argv(self):
        return [self.wine, self.args.client] if self.wine else [self.args.client]

    def native_path(self, path):
        """A path as the client's own file dialog takes it: Wine shows / as drive Z:."""
        return "Z:" + path if self.wine else path

    def windows_path(self, path):
        """A Linux path as a Windows program under Wine names it."""
        return "Z:" + path.replace("/", "\\")

    def top_windows(self, client, title):
        """The visible top-level windows of the client's process with this title."""
        found = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid",
                                str(client.pid), "--name", "^%s$" % re.escape(title)],
                               env=self.env, capture_output=True, text=True, timeout=30)
        return [w for w in found.stdout.split() if w != client.window]

    def system_dialog(self, client, title, besides=()):
        """Waits for a window of the system's own (a file dialog, its question) that the
        client opens over its window: a new top-level window of its process. Gives it
        with the origin of its content on the screen."""
        def opened():
            new = [w for w in self.top_windows(client, title) if w not in besides]
            return new[0] if new and self.origin(new[0]) != (-1, -1) else None
        window = self.wait_for(opened, "the system's %r window on %s" % (title, client.name))
        return types.SimpleNamespace(window=window, origin=self.origin(window), title=title)

    def system_dialog_gone(self, client, dialog):
        self.wait_for(lambda: dialog.window not in self.top_windows(client, dialog.title),
                      "the system's %r window on %s to close" % (dialog.title, client.name))

    def in_system_dialog(self, dialog, *keys):
        """Keys pressed in a window of the system's own, which takes the focus first."""
        self.xdo("windowactivate", "--sync", dialog.window)
        for k in keys:
            self.xdo("key", "--delay", "80", k)
        time.sleep(0.2)

    def windows(self, pid=None):
        argv = ["xdotool", "search", "--all", "--onlyvisible", "--name", "^Ferrovane$"]
        if pid is not None:
            argv[2:2] = ["--pid", str(pid)]
        found = subprocess.run(argv, env=self.env, capture_output=True, text=True,
                               timeout=30).stdout.split()
        return found

    def start_client(self, name, x, y, env=None):
        client = self.start(name, self.client_argv(), env=env, watch=True)
        window = self.wait_for(lambda: self.windows(client.pid), "the window of " + name)
        client.window = window[0]
        self.xdo("windowmove", client.window, str(x), str(y))
        if self.wine:
            # The window manager frames the window: its own position is then relative
            # to the frame, so the origin is asked of the X server in root coordinates.
            self.wait_for(lambda: self.origin(client.window) != (-1, -1), name + " to move")
            time.sleep(0.5)
            client.origin = self.origin(client.window)
        else:
            self.wait_for(lambda: self.geometry(client.window)[0:2] == (x, y), name + " to move")
            client.origin = (x, y)
        self.clients.append(client)
        return client

    def focus(self, client):
        # Wine takes the focus from the window manager's activation, not from a bare
        # SetInputFocus.
        self.xdo("windowactivate" if self.wine else "windowfocus", "--sync", client.window)

    def geometry(self, window):
        out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], env=self.env,
                             capture_output=True, text=True, timeout=30).stdout
        values = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return (int(values.get("X", -1)), int(values.get("Y", -1)),
                int(values.get("WIDTH", 0)), int(values.get("HEIGHT", 0)))

    def origin(self, window):
        """The window's top-left corner on the screen."""
        out = subprocess.run(["xwininfo", "-id", window], env=self.env, capture_output=True,
                             text=True, timeout=30).stdout
        corner = re.search(r"Absolute upper-left X:\s*(-?\d+)\s*Absolute upper-left Y:\s*(-?\d+)",
                           out)
        return (int(corner.group(1)), int(corner.group(2))) if corner else (-1, -1)

    def xdo(self, *argv):
        self.check_alive()
        try:
            result = subprocess.run(["xdotool"] + list(argv), env=self.env, capture_output=True,
                                    text=True, timeout=30)
        except subprocess.TimeoutExpired:
            self.check_alive()
            raise Failure("xdotool %s did not finish in 30 s" % " ".join(argv))
        if result.returncode != 0:
            self.check_alive()  # a window that is gone: say why its program ended
            raise Failure("xdotool %s failed: %s" % (" ".join(argv), result.stderr))
        return result.stdout

    # Real input. Keys are held for a moment: the window draws on input, and a
    # key pressed and released between two frames would not be seen as held.
    def click(self, client, at):
        self.focus(client)
        self.xdo("mousemove", str(client.origin[0] + at[0]), str(client.origin[1] + at[1]))
        time.sleep(0.1)
        self.xdo("mousedown", "1")
        time.sleep(0.1)
        self.xdo("mouseup", "1")
        time.sleep(0.2)

    def type(self, client, text):
        self.focus(client)
        self.xdo("type", "--delay", "25", text)

    def key(self, client, *keys):
        self.focus(client)
        for k in keys:
            self.xdo("keydown", k)
            time.sleep(0.08)
        time.sleep(0.1)
        for k in reversed(keys):
            self.xdo("keyup", k)
            time.sleep(0.05)
        time.sleep(0.2)

    def shot(self, label):
        """A screenshot once the screen has settled: every client window drawn (not
        the black of a window that has not drawn its first frame yet) and two shots in
        a row alike, so that no frame is caught halfway, however slow the machine."""
        self.xdo("mousemove", "1270", "790")  # no hover highlight in the picture
        self.shot_count += 1
        path = os.path.join(self.work, "shots", "%02d-%s.png" % (self.shot_count, label))
        previous = path + ".previous.png"
        deadline = time.monotonic() + LONG
        while True:
            self.check_alive()
            subprocess.run(["import", "-window", "root", path], env=self.env, check=True,
                           timeout=60)
            drawn = all(self.drawn(path, c) for c in self.clients)
            if drawn and os.path.exists(previous) and same_image(previous, path):
                os.remove(previous)
                return path
            check(time.monotonic() < deadline, "the screen did not settle for " + label)
            shutil.copyfile(path, previous)
            time.sleep(0.2)

    @staticmethod
    def cpu_seconds(process):
        """User and system CPU time the process has used so far."""
        with open("/proc/%d/stat" % process.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def cpu_while_idle(self, clients, seconds):
        before = [self.cpu_seconds(c) for c in clients]
        time.sleep(seconds)
        self.check_alive()
        return [round(self.cpu_seconds(c) - b, 2) for c, b in zip(clients, before)]

    def modal_shown(self, client):
        """Whether the client shows a dialog: a modal dialog dims the window's
        background, and the window's bottom-right corner is never under a dialog."""
        path = os.path.join(self.work, "probe.png")
        subprocess.run(["import", "-window", "root", path], env=self.env, check=True, timeout=60)
        return self.pixel(path, client, DIALOG_PROBE)[0] < 22

    def wait_dialog(self, client, shown=True):
        """Input waits until the dialog it is meant for is there (or gone): a tap's
        handler runs on the client's event thread and may open its dialog later."""
        self.wait_for(lambda: self.modal_shown(client) == shown,
                      "a dialog on %s to %s" % (client.name, "open" if shown else "close"))

    @staticmethod
    def drawn(path, client):
        x, y = client.origin
        brightest = subprocess.run(["convert", path, "-crop", "600x400+%d+%d" % (x, y),
                                    "+repage", "-format", "%[fx:maxima]", "info:"],
                                   capture_output=True, text=True, timeout=60).stdout
        return float(brightest or 0) > 0

    def crop(self, source, client, geometry, name):
        w, h, x, y = re.match(r"(\d+)x(\d+)\+(\d+)\+(\d+)", geometry).groups()
        box = "%sx%s+%d+%d" % (w, h, int(x) + client.origin[0], int(y) + client.origin[1])
        path = os.path.join(self.work, "shots", name + ".png")
        subprocess.run(["convert", source, "-crop", box, "+repage", path], check=True)
        return path

    def pixel(self, source, client, at):
        out = subprocess.run(["convert", source, "-format",
                              "%%[fx:int(255*p{%d,%d}.r)],%%[fx:int(255*p{%d,%d}.g)],"
                              "%%[fx:int(255*p{%d,%d}.b)]" % ((client.origin[0] + at[0],
                                                                client.origin[1] + at[1]) * 3),
                              "info:"], capture_output=True, text=True, check=True).stdout
        return tuple(int(v) for v in out.split(","))

    def end_wine_session(self):
        env = dict(self.env, WINEPREFIX=self.env["FERROVANE_WINEPREFIX"],
                   PATH="/usr/lib/wine:" + self.env.get("PATH", ""))
        subprocess.run(["wineserver", "-k"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        subprocess.run(["wineserver", "-w"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)

    def close(self):
        if self.wine:
            self.end_wine_session()
        for process in reversed(self.processes):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
        for process in reversed(self.processes):
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def same_image(a, b):
    result = subprocess.run(["compare", "-metric", "AE", a, b, "null:"], capture_output=True,
                            text=True)
    differing = float(result.stderr.split()[0]) if result.stderr.split() else -1
    return differing == 0


def bright(path):
    """Whether a picture holds text: light pixels on the dark theme."""
    out = subprocess.run(["convert", path, "-format", "%[fx:maxima]", "info:"],
                         capture_output=True, text=True, timeout=60).stdout
    return float(out or 0) > 0.6


def clipboard(session):
    return subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=session.env,
                          capture_output=True, text=True, timeout=10).stdout


def line_after(session, name, pattern, start=0):
    """The first match of pattern in a client's standard output after offset start."""
    match = re.compile(pattern, re.M).search(session.text(name), start)
    return match


# ---- startup ----------------------------------------------------------------

LOG_LINE = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


def startup(args):
    session = Session(args)
    try:
        # Nothing listens on 443: one log line, status 1, and never a window.
        client = session.start("unreachable", [args.client])
        seen_window = False
        started = time.monotonic()
        while client.poll() is None:
            check(time.monotonic() - started < LONG, "the client did not end without a relay")
            seen_window |= bool(session.windows(client.pid))
            time.sleep(0.05)
        err = session.text("unreachable", "err")
        check(client.returncode == 1, "exit status %s without a relay" % client.returncode)
        check(not seen_window, "a window appeared without a relay")
        check(re.fullmatch(LOG_LINE + r"Client could not init websocket:\S.*\n", err),
              "log without a relay: %r" % err)
        check(session.text("unreachable") == "", "stdout without a relay")
        say("ok: no relay -> one log line, exit status 1, no window")

        # A relay that is slow to answer: the window waits for the connection.
        session.start_relay(port=0)
        port = int(re.search(r"listening on [^\s]*:(\d+)", session.text("relay", "err")).group(1))
        gate = DelayedForwarder(443, port, delay=3.0)
        started = time.monotonic()
        a = session.start("a", [args.client], watch=True)
        while gate.accepted_at is None and time.monotonic() - started < LONG:
            session.check_alive()
            time.sleep(0.02)
        while not session.windows(a.pid):
            session.check_alive()
            check(time.monotonic() - started < LONG, "no window")
            time.sleep(0.05)
        check(gate.forwarded_at is not None, "the window appeared before the relay answered")
        say("ok: the window appears only after the connection is open (held %.1fs)"
            % (gate.forwarded_at - gate.accepted_at))
        a.window = session.windows(a.pid)[0]
        a.origin = (0, 0)
        session.xdo("windowmove", a.window, "0", "0")
        session.wait_for(lambda: session.geometry(a.window)[0:2] == (0, 0), "the window to move")
        session.clients.append(a)
        geometry = session.geometry(a.window)
        check(geometry[2:] == (600, 400), "window size %s" % (geometry[2:],))
        out = session.wait_for(lambda: session.text("a"), "the first line")
        check(out.split("\n")[0] == "Selected ID type: words", "first line %r" % out)
        shot = session.shot("main-window")
        blue = session.pixel(shot, a, ID_TYPE_BUTTON)
        for name, at in (("primary button", PRIMARY_BUTTON), ("join button", JOIN_BUTTON)):
            check(session.pixel(shot, a, at) == blue, name + " is not filled like the others")
        check(blue[2] > 150 and blue[2] > blue[0] + 60, "buttons are not primary-coloured %s" % (blue,))
        background = session.pixel(shot, a, (300, 300))
        for name, at in (("select", ID_TYPE_SELECT), ("id entry", ID_ENTRY),
                         ("status entry", STATUS_ENTRY)):
            colour = session.pixel(shot, a, at)
            check(colour != blue and colour != background, name + " is missing: %s" % (colour,))
        title = subprocess.run(["convert", shot, "-crop", "200x30+200+5", "-format",
                                "%[fx:maxima.r]", "info:"], capture_output=True, text=True).stdout
        check(float(title) > 0.95, "no white title text")
        say("ok: five rows, title, primary-coloured buttons, select and entries (%s)" % shot)

        session.unwatch(a)  # from here on its end is what is checked
        session.clients.remove(a)
        run = subprocess.run([args.closer, a.window], env=session.env, timeout=30)
        check(run.returncode == 0, "x_close_window failed")
        try:
            a.wait(LONG)
        except subprocess.TimeoutExpired:
            raise Failure("the client did not end after its window was closed")
        check(a.returncode == 0, "exit status %s after closing the window; its standard error:\n%s"
              % (a.returncode, session.text("a", "err")))
        log = session.wait_for(
            lambda: re.search(r"disconnect (\S+) \((.*)\)", session.text("relay", "err")),
            "the relay to see the connection end")
        check("closed by the peer" not in log.group(2), "the client sent a close frame: " + log.group(0))
        say("ok: closing the window exits 0; the relay saw: " + log.group(0))
        time.sleep(1)
        check(session.text("relay", "err").count(" connect ") == 1,
              "the client connected again on its way out:\n" + session.text("relay", "err"))
        check("read error" not in session.text("a", "err"), "the client logged a read error on its "
              "way out: " + session.text("a", "err"))
        gate.stop()
        return 0
    finally:
        session.close()


def pipe(src, dst, rate=None):
    """Copies src to dst until either side ends, at no more than `rate` bytes a
    second when one is given; then shuts both down."""
    started, sent = time.monotonic(), 0
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
            sent += len(data)
            ahead = sent / rate - (time.monotonic() - started) if rate else 0
            if ahead > 0:
                time.sleep(ahead)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def accepted(server):
    """The connections a listening socket accepts, until it is closed."""
    while True:
        try:
            conn, _ = server.accept()
        except OSError:
            return
        yield conn


class DelayedForwarder:
    """A TCP forwarder on 127.0.0.1:listen that holds each connection for
    `delay` seconds before joining it to the relay: a relay slow to answer."""

    def __init__(self, listen, target, delay):
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", listen))
        self.server.listen()
        self.target, self.delay = target, delay
        self.accepted_at = self.forwarded_at = None
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        for conn in accepted(self.server):
            self.accepted_at = self.accepted_at or time.monotonic()
            time.sleep(self.delay)
            upstream = socket.create_connection(("127.0.0.1", self.target))
            self.forwarded_at = self.forwarded_at or time.monotonic()
            for a, b in ((conn, upstream), (upstream, conn)):
                threading.Thread(target=pipe, args=(a, b), daemon=True).start()


    def stop(self):
        self.server.close()


class PacingProxy:
    """An HTTP CONNECT proxy on a free loopback port that passes bytes towards the
    client at no more than `rate` a second: a slow line, so that a transfer lasts."""

    def __init__(self, rate):
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen()
        self.port = self.server.getsockname()[1]
        self.rate = rate
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        for conn in accepted(self.server):
            threading.Thread(target=self.tunnel, args=(conn,), daemon=True).start()

    def tunnel(self, conn):
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(4096)
            if not chunk:
                conn.close()
                return
            head += chunk
        request, rest = head.split(b"\r\n\r\n", 1)
        host, port = request.split()[1].decode().rsplit(":", 1)
        upstream = socket.create_connection((host, int(port)))
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        if rest:
            upstream.sendall(rest)
        threading.Thread(target=pipe, args=(conn, upstream), daemon=True).start()
        pipe(upstream, conn, self.rate)

    def stop(self):
        self.server.close()


class CuttingProxy:
    """An HTTP CONNECT proxy on a free loopback port that cuts the first tunnel to carry
    more than BULK_BYTES toward the client (a download; a WebSocket's messages stay
    below that) once `cut_after` bytes have gone that way: the window gets those, then
    the end of the stream mid-answer; the relay's next LOST_BYTES are lost, then its side
    is reset: a network that fails mid-download. Tunnels opened after the cut wait
    for release() before they connect, so that the window that asks again shows that it
    resumes for as long as the driver looks at it."""

    BULK_BYTES = 64 * 1024
    LOST_BYTES = 1024 * 1024

    def __init__(self, cut_after):
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen()
        self.port = self.server.getsockname()[1]
        self.cut_after = cut_after
        self.lock = threading.Lock()
        self.bulk = 0  # tunnels that became bulk so far
        self.cuts = 0
        self.held = 0  # tunnels waiting for release()
        self.released = threading.Event()
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        for conn in accepted(self.server):
            threading.Thread(target=self.tunnel, args=(conn,), daemon=True).start()

    def release(self):
        self.released.set()

    def tunnel(self, conn):
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(1)
            if not chunk:
                conn.close()
                return
            head += chunk
        host, port = head.split()[1].decode().rsplit(":", 1)
        with self.lock:
            hold = self.cuts > 0
            self.held += hold
        if hold:
            self.released.wait(LONG)
        upstream = socket.create_connection((host, int(port)))
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        cutting = threading.Event()
        threading.Thread(target=self.up, args=(conn, upstream, cutting), daemon=True).start()
        down, cut_at = 0, None
        try:
            while True:
                data = upstream.recv(65536)
                if not data:
                    break
                if cut_at is None and down + len(data) > self.BULK_BYTES:
                    with self.lock:
                        cut_at = self.cut_after if self.bulk == 0 else -1
                        self.bulk += 1
                if cut_at is not None and cut_at >= 0 and down + len(data) >= cut_at:
                    conn.sendall(data[:cut_at - down])
                    self.cut(conn, upstream, cutting)
                    return
                conn.sendall(data)
                down += len(data)
        except OSError:
            pass
        for s in (conn, upstream):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    @staticmethod
    def up(conn, upstream, cutting):
        """Toward the relay; its end is passed on unless the tunnel is being cut."""
        try:
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                upstream.sendall(data)
        except OSError:
            pass
        if not cutting.is_set():
            for s in (conn, upstream):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def cut(self, conn, upstream, cutting):
        """The window reads every byte up to the cut, then the stream ends mid-answer;
        the relay's bytes on their way are lost (more than one of its writes holds),
        then its side is reset."""
        with self.lock:
            self.cuts += 1
        cutting.set()
        try:
            conn.shutdown(socket.SHUT_RDWR)
            lost = 0
            while lost < self.LOST_BYTES:
                more = upstream.recv(65536)
                if not more:
                    break
                lost += len(more)
        except OSError:
            pass
        upstream.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()
        upstream.close()

    def stop(self):
        self.server.close()


# ---- transfer ---------------------------------------------------------------

def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def choose_path(session, client, path):
    """The file dialog's path field has the focus: type the path, press Enter.
    Gives the moment Enter went down."""
    session.key(client, "ctrl", "a")
    session.type(client, path)
    pressed = time.monotonic()
    session.key(client, "Return")
    return pressed


def pick_from_listing(session, client, folder, name):
    """Picks the only file of a folder in the open dialog as a user does: types the
    folder, clicks the file in the listing, checks the path field shows its name, and
    clicks Open. Names beyond ASCII are never typed: xdotool types such letters through
    a key it remaps for the moment, which programs do not always catch in time."""
    choose_path(session, client, session.native_path(folder + "/"))
    session.shot("listing-" + client.name)
    session.click(client, DIALOG_SECOND_ROW)
    session.click(client, DIALOG_PATH)
    session.key(client, "ctrl", "a")
    session.key(client, "ctrl", "c")
    def copied_name():
        text = clipboard(session)
        return text if text.endswith(name) else None
    shown = session.wait_for(copied_name, "the path field to show " + name)
    check(shown.replace("\\", "/").endswith("/%s/%s" % (os.path.basename(folder), name)),
          "the path field shows %r" % shown)
    session.click(client, DIALOG_ACCEPT)


def system_field_text(session, dialog):
    """The text of the system dialog's file name field, copied as a user would."""
    session.click(dialog, SYSTEM_DIALOG_FILE_NAME)
    session.in_system_dialog(dialog, "End", "shift+Home", "ctrl+c")
    return clipboard(session)


def system_pick(session, client, dialog, folder, name):
    """Picks the only file of a folder in the system's open dialog: types the folder's
    full path into the file name field, clicks the file in the listing, checks the field
    shows its name and presses Enter."""
    session.in_system_dialog(dialog, "End", "shift+Home")
    session.xdo("type", "--delay", "25", session.windows_path(folder) + "\\")
    session.in_system_dialog(dialog, "Return")
    session.shot("listing-" + client.name)
    session.click(dialog, SYSTEM_DIALOG_FIRST_ITEM)
    shown = session.wait_for(lambda: system_field_text(session, dialog) == name and name,
                             "the file name field to show " + name)
    check(shown, "the file name field shows %r" % clipboard(session))
    session.in_system_dialog(dialog, "Return")
    session.system_dialog_gone(client, dialog)


def system_save(session, client, dialog, path, replace=False):
    """Types a full path into the system's save dialog and presses Enter; a file that
    is there already is replaced when the system asks (Yes)."""
    session.in_system_dialog(dialog, "End", "shift+Home")
    session.xdo("type", "--delay", "25", session.windows_path(path))
    session.in_system_dialog(dialog, "Return")
    if replace:
        question = session.system_dialog(client, dialog.title, besides=(dialog.window,))
        session.shot("replace-question-" + client.name)
        session.in_system_dialog(question, "Return")  # Yes, the default button
        session.system_dialog_gone(client, question)
    session.system_dialog_gone(client, dialog)


def watch_progress(session, clients, done):
    """Screenshots of each client's transfer row while the transfer runs, until
    done() holds. Gives, per client, the distinct pictures of the row it showed."""
    seen = {c.name: [] for c in clients}
    count = 0
    while not done():
        session.check_alive()
        path = os.path.join(session.work, "progress-probe.png")
        subprocess.run(["import", "-window", "root", path], env=session.env, check=True,
                       timeout=60)
        if done():
            break  # the picture may show the end already
        count += 1
        if count == 4:  # one picture of both whole windows mid-transfer, for people
            session.shot_count += 1
            shutil.copyfile(path, os.path.join(session.work, "shots",
                                               "%02d-progress.png" % session.shot_count))
        for c in clients:
            row = session.crop(path, c, TRANSFER_ROW, "progress-%s-%02d" % (c.name, count))
            if not seen[c.name] or not same_image(seen[c.name][-1], row):
                seen[c.name].append(row)
            else:
                os.remove(row)
        time.sleep(0.3)
    return seen


def leave_during_download(session, a, b, source):
    """B's user closes the window in the middle of a download: the program ends at
    once with status 0, leaves nothing in the folder it was saving to and does not
    connect to the relay again."""
    out_b = len(session.text("b"))
    opened = session.text("relay", "err").count("websocket open")
    downloads = session.text("relay", "err").count("download started")
    run = subprocess.run([session.args.dropper or "false", a.window, "300", "200", source],
                         env=session.env, capture_output=True, text=True, timeout=60)
    if run.returncode != 0:  # no dropper: through the open dialog
        session.click(a, PRIMARY_BUTTON)
        session.wait_dialog(a)
        choose_path(session, a, session.native_path(source))
    session.wait_for(lambda: line_after(session, "b", r"^recv: Metadata ", out_b), "the offer on B")
    session.click(b, PRIMARY_BUTTON)  # "Download File"
    session.wait_dialog(b)
    folder = os.path.join(session.work, "left")
    os.makedirs(folder)
    choose_path(session, b, session.native_path(os.path.join(folder, "never saved.bin")))
    session.wait_for(lambda: session.text("relay", "err").count("download started") > downloads,
                     "the download to start")
    time.sleep(1)  # paced: a 200 MiB download is far from done
    check(os.listdir(folder), "no partial file while downloading")
    session.unwatch(b)
    session.clients.remove(b)
    run = subprocess.run([session.args.closer, b.window], env=session.env, timeout=30)
    check(run.returncode == 0, "x_close_window failed")
    try:
        b.wait(LONG)
    except subprocess.TimeoutExpired:
        raise Failure("B did not end after its window was closed")
    check(b.returncode == 0, "B ended with status %s: %s" % (b.returncode, session.text("b", "err")))
    check(not os.listdir(folder), "B left %s behind" % os.listdir(folder))
    time.sleep(1)
    check(session.text("relay", "err").count("websocket open") == opened,
          "B connected again on its way out")
    check("read error" not in session.text("b", "err"), "B logged: " + session.text("b", "err"))
    say("ok: closing B during a download exits 0 and leaves nothing in %s" % folder)


def open_windows(session, rate=None):
    """A's window, and B's beside it; B reaches the relay through a pacing proxy when
    a rate is given, so that its downloads last."""
    a = session.start_client("a", 0, 0)
    b_env = None
    if rate:
        session.pacing = PacingProxy(rate)
        b_env = dict(session.env, HTTPS_PROXY="http://127.0.0.1:%d" % session.pacing.port)
    b = session.start_client("b", 640, 0, env=b_env)
    session.wait_for(lambda: session.text("a").startswith("Selected ID type: words\n") and
                     session.text("b").startswith("Selected ID type: words\n"), "both windows")
    return a, b


def join_channel(session, a, b):
    """A creates a channel; B's user types its ID, joins and gives the PIN that A's
    window shows. Gives the channel's ID."""
    # A creates a channel; B types its ID and joins.
    session.click(a, PRIMARY_BUTTON)
    created = session.wait_for(lambda: line_after(session, "a", r"^recv: Created (\S+), type: 1$"),
                       "Created on A")
    channel = created.group(1)
    say("A created channel " + channel)
    session.click(b, ID_ENTRY)
    session.type(b, channel)
    session.click(b, JOIN_BUTTON)
    session.wait_for(lambda: line_after(session, "b", r"^Askpin$"), "the PIN dialog on B")
    session.wait_dialog(b)
    session.wait_for(lambda: line_after(session, "a", r"^recv: AskJoin "), "AskJoin on A")

    # A's user copies the PIN line off the status entry; B's user types the PIN.
    session.click(a, STATUS_ENTRY)
    session.key(a, "ctrl", "a")
    session.key(a, "ctrl", "c")
    status = session.wait_for(lambda: clipboard(session), "the status text on the clipboard")
    pin_line = re.fullmatch(r"Enter Pin for other client: ip= (\S+), pin= (\S+)", status)
    check(pin_line, "A's status shows %r" % status)
    pin = pin_line.group(2)
    session.shot("pin")
    for name in ("a", "b"):
        check(pin not in session.text(name), "the PIN was printed on " + name)
    say("A shows the PIN line for peer " + pin_line.group(1))
    session.type(b, pin)
    session.key(b, "Return")
    session.wait_dialog(b, shown=False)
    for name in ("a", "b"):
        session.wait_for(lambda: line_after(session, name, r"^recv: Joined"), "Joined on " + name)
    say("both joined")
    session.shot("joined")
    channel_protection(session, a, b)
    return channel


def channel_protection(session, a, b):
    """After Joined: both consoles print the same safety code (or, on a relay without
    the extension, that the channel is plain), and both windows show that line in the
    row under the entries, drawn alike. The row is kept to compare later ones with."""
    if session.plain_relay:
        for c in (a, b):
            session.wait_for(lambda: line_after(session, c.name, PLAIN_LINE),
                             "the not-encrypted line on " + c.name)
            check(not line_after(session, c.name, AGREED_LINE),
                  c.name + " says it is encrypted on a relay without the extension")
        say("ok: both consoles say the channel is not end-to-end encrypted")
    else:
        codes = [session.wait_for(lambda: line_after(session, c.name, AGREED_LINE),
                                  "the safety code on " + c.name).group(1) for c in (a, b)]
        check(codes[0] == codes[1], "the safety codes differ: A %s, B %s" % tuple(codes))
        for c in (a, b):
            check(not line_after(session, c.name, PLAIN_LINE), c.name + " also says it is plain")
        say("ok: both consoles show safety code " + codes[0])
    shot = session.shot("plain" if session.plain_relay else "encrypted")
    rows = [session.crop(shot, c, TRANSFER_ROW, "channel-row-" + c.name) for c in (a, b)]
    check(all(bright(r) for r in rows), "no line under the entries: %s" % rows)
    check(same_image(rows[0], rows[1]), "the windows show different lines: %s" % rows)
    session.channel_row = rows[0]
    say("ok: both windows show it under the entries (%s)" % rows[1])


def cipher_size(size):
    """What the relay carries for a sealed file of `size` bytes."""
    return size + 16 * max(1, -(-size // RECORD_BYTES))


def relay_logs(session):
    """How far each relay's log has come, for reading what it logs from here on."""
    return {name: len(session.text(name, "err")) for name in session.relays}


def logged_since(session, offsets, pattern):
    for name, start in offsets.items():
        found = re.search(pattern, session.text(name, "err")[start:])
        if found:
            return found
    return None


def check_offer(session, a, b, name, size, relay_log):
    """Once B has the offer: B's status shows the real name (sealed or not), the relay
    logged the cipher size and application/octet-stream of a sealed offer (of a plain
    one the file's own), and both windows are back at the channel's line under the
    entries."""
    session.click(b, STATUS_ENTRY)
    session.key(b, "ctrl", "a")
    session.key(b, "ctrl", "c")
    shown = "Metadata Incoming file %s (" % name
    session.wait_for(lambda: clipboard(session).startswith(shown), "B's status to show " + shown)
    logged = session.wait_for(lambda: logged_since(session, relay_log,
                                                   r" offer \S+ from .* size=(\d+) type=(\S+)"),
                              "the relay's log of the offer")
    sealed = not session.plain_relay
    check(int(logged.group(1)) == (cipher_size(size) if sealed else size) and
          (logged.group(2) == "application/octet-stream" or not sealed),
          "the relay saw the offer as %s" % logged.group(0).strip())
    shot = session.shot("offer-%s" % name.split()[0])
    for c in (a, b):
        row = session.crop(shot, c, TRANSFER_ROW, "offer-row-%s-%d" % (c.name, session.shot_count))
        check(same_image(row, session.channel_row),
              "%s's row under the entries after the offer: %s" % (c.name, row))
    say("ok: B shows the offer of %s; the relay saw %s bytes%s" % (
        name, logged.group(1), "" if not sealed else " of application/octet-stream"))


def move_file(session, a, b, n, size, dropper=None, paced=False, while_moving=None):
    """A offers a file of `size` bytes (chosen in its open dialog, or dropped onto its
    window with `dropper`); B downloads it into a file, `paced` through B's pacing
    proxy while both windows' progress is watched; `while_moving(out_b)` runs once B
    has begun. Checks the bytes, the digests both windows show, and gives the source's
    path."""
    # The first file's name has blanks and letters beyond ASCII: it goes through
    # the open dialog, the offer and the download URL. Each file is alone in its
    # folder.
    name = ("Grüße aus Köln – Bericht %d.txt" % n if n == 0
            else "offer-%d.%s" % (n, "txt" if size < 4096 else "bin"))
    folder = os.path.join(session.work, "outbox-%d" % n)
    os.makedirs(folder)
    source = os.path.join(folder, name)
    with open(source, "wb") as f:
        f.write(b"Ferrovane moves one file at a time.\n" * (size // 36) if size < 4096
                else os.urandom(size))
    target = os.path.join(session.work, "saved %d of %d bytes" % (n, size))
    out_a, out_b = len(session.text("a")), len(session.text("b"))
    relay_log = relay_logs(session)
    if dropper:
        # Dropped from a file manager onto A's window: offered as if chosen.
        x, y = session.geometry(a.window)[2] // 2, session.geometry(a.window)[3] // 2
        run = subprocess.run([dropper, a.window, str(x), str(y), source],
                             env=session.env, capture_output=True, text=True, timeout=60)
        check(run.returncode == 0, "x_drop_file failed: " + run.stderr)
        say("dropped %s onto A" % name)
    elif session.wine:
        session.click(a, PRIMARY_BUTTON)  # "Open File"
        dialog = session.system_dialog(a, "Open")
        session.shot("open-dialog-%d" % n)
        system_pick(session, a, dialog, folder, name)
    else:
        session.click(a, PRIMARY_BUTTON)  # "Open File"
        session.wait_dialog(a)
        session.shot("open-dialog-%d" % n)
        pick_from_listing(session, a, folder, name)
    session.wait_for(lambda: line_after(session, "b", r"^recv: Metadata ", out_b), "the offer on B")
    check_offer(session, a, b, name, size, relay_log)
    if session.wine:
        system_download(session, b, n, name, target)
    else:
        session.click(b, PRIMARY_BUTTON)  # "Download File"
        session.wait_dialog(b)
        session.shot("save-dialog-%d" % n)
        # From Enter in the save dialog: acceptance, upload and download.
        choose_path(session, b, session.native_path(target))
    if while_moving:
        while_moving(out_b)
    if paced:
        seen = watch_progress(session, (a, b), lambda: line_after(
            session, "b", r"^Saved chunks:", out_b))
        for c in (a, b):
            check(len(seen[c.name]) >= 3, "%s's progress was seen in %d states"
                  % (c.name, len(seen[c.name])))
        say("ok: the progress moved on both windows (%d and %d pictures, e.g. %s)"
            % (len(seen["a"]), len(seen["b"]), seen["b"][len(seen["b"]) // 2]))
    saved = session.wait_for(lambda: line_after(session, "b", r"^Saved chunks:  (\d+)$", out_b),
                     "the download on B")
    check(int(saved.group(1)) == os.path.getsize(source), "byte count " + saved.group(0))
    digest = sha256(source)
    check(sha256(target) == digest, "SHA-256 of the saved file differs")
    session.wait_for(lambda: line_after(session, "a", r"^EOF$", out_a), "the upload on A")
    # Both tell the digest of what they moved, and the rate they measured.
    for c, verb in ((a, "Sent"), (b, "Received")):
        shown = session.wait_for(lambda: line_after(session, c.name, r"^SHA-256 (\w+)$",
                                                    out_a if c is a else out_b),
                                 "the digest on " + c.name)
        check(shown.group(1) == digest, "%s shows the digest %s" % (c.name, shown.group(1)))
    measured = line_after(session, "b", r"^Received (\d+) bytes in ([0-9.]+) s \((.+)\)$",
                          out_b)
    check(measured and int(measured.group(1)) == size, "no rate line on B")
    session.wait_dialog(b)  # "File saved"
    session.shot("saved-%d" % n)
    say("ok: %d bytes arrived with the same SHA-256; the client took %s s (%s)"
        % (size, measured.group(2), measured.group(3)))
    session.key(b, "Return")  # the "File saved" dialog's OK
    session.wait_dialog(b, shown=False)
    # The windows show the same digest in the same place: the same pixels.
    done = session.shot("digest-%d" % n)
    rows = [session.crop(done, c, TRANSFER_ROW, "digest-%d-%s" % (n, c.name))
            for c in (a, b)]
    check(all(bright(r) for r in rows), "no digest shown: %s" % rows)
    check(same_image(rows[0], rows[1]), "the windows show different digests: %s" % rows)
    say("ok: both windows show SHA-256 %s…%s (%s)" % (digest[:8], digest[-8:], rows[1]))
    return source


def system_download(session, b, n, name, target):
    """B's user downloads through the system's save dialog, which proposes the offered
    name. The first time the user cancels it once (nothing is accepted, nothing is
    written); the second file is saved over a file that is there already."""
    session.click(b, PRIMARY_BUTTON)  # "Download File"
    dialog = session.system_dialog(b, "Save")
    session.shot("save-dialog-%d" % n)
    proposed = system_field_text(session, dialog)
    check(proposed == name, "the save dialog proposes %r, not %r" % (proposed, name))
    if n == 0:
        out_b = len(session.text("b"))
        relay_log = len(session.text("relay", "err"))
        session.in_system_dialog(dialog, "Escape")
        session.system_dialog_gone(b, dialog)
        time.sleep(1)  # anything a cancel wrongly did would show by now
        session.check_alive()
        check(session.text("b")[out_b:] == "", "B printed after a cancel: %r"
              % session.text("b")[out_b:])
        check("download started" not in session.text("relay", "err")[relay_log:],
              "a download started after a cancel")
        check(not session.modal_shown(b), "B shows a dialog after a cancel")
        check(not os.path.exists(target), "a cancel wrote " + target)
        say("ok: cancelling the system's save dialog accepts nothing and writes nothing")
        session.click(b, PRIMARY_BUTTON)
        dialog = session.system_dialog(b, "Save")
    replace = n == 1
    if replace:
        with open(target, "wb") as f:
            f.write(b"an older file of the same name\n")
    system_save(session, b, dialog, target, replace)
    if replace:
        say("ok: the system asked before replacing %s; Yes replaced it" % target)


def leave_with_dialog_open(session, a, b):
    """While the system's open dialog is up over A's window, the idle windows use no CPU,
    and A's window keeps drawing: B closes the channel and A shows it. Then A's window
    goes (the dialog holds it disabled: a close request reaches it only as Task Manager's
    WM_CLOSE): the dialog closes with it, nothing is offered and the program ends at once
    with status 0."""
    out_a = len(session.text("a"))
    offers = session.text("relay", "err").count(" offer channel=")
    session.click(a, PRIMARY_BUTTON)  # "Open File"
    dialog = session.system_dialog(a, "Open")
    session.xdo("mousemove", "1270", "790")
    time.sleep(1)
    used = session.cpu_while_idle((a, b), seconds=3)
    check(all(u < 0.3 for u in used), "with a dialog open the windows used %s s of CPU in 3 s"
          % (used,))
    say("ok: with A's open dialog up the idle windows used %.2f s and %.2f s of CPU in 3 s"
        % tuple(used))
    # The dialog moves aside, so that A's rows can be seen beside it.
    session.xdo("windowmove", dialog.window, "0", "430")
    session.wait_for(lambda: session.origin(dialog.window)[1] >= 430, "A's dialog to move")
    before = session.crop(session.shot("open-dialog-left"), a, STATUS_ROW, "dialog-status-a")
    session.click(b, JOIN_BUTTON)  # "Close channel"
    session.wait_for(lambda: line_after(session, "a", r"^recv: Closed", out_a), "Closed on A")
    def redrawn():
        path = os.path.join(session.work, "redraw-probe.png")
        subprocess.run(["import", "-window", "root", path], env=session.env, check=True,
                       timeout=60)
        row = session.crop(path, a, STATUS_ROW, "dialog-status-a-after")
        return not same_image(before, row)
    session.wait_for(redrawn, "A's window to show the closed channel under its dialog")
    session.shot("closed-under-dialog")
    say("ok: A's window kept drawing with its open dialog up (its status shows the close)")
    session.unwatch(a)
    session.clients.remove(a)
    run = subprocess.run([session.wine, session.args.owner_closer, "Ferrovane"], env=session.env,
                         capture_output=True, text=True, timeout=LONG)
    check(run.returncode == 0, "close_dialog_owner: status %d, %s" % (run.returncode, run.stderr))
    try:
        a.wait(LONG)
    except subprocess.TimeoutExpired:
        raise Failure("A did not end after its window was closed under its open dialog")
    check(a.returncode == 0, "A ended with status %s: %s" % (a.returncode, session.text("a", "err")))
    check(not session.top_windows(a, dialog.title), "A's open dialog outlived its window")
    check(session.text("relay", "err").count(" offer channel=") == offers,
          "A offered a file on its way out")
    say("ok: closing A under its open dialog closes the dialog and exits 0, offering nothing")


def choose_folder(session, a, folder):
    """A's user opens the system's open dialog, presses its folder button, and chooses the
    folder in the system's folder dialog by typing its full path (ASCII: see
    pick_from_listing) and pressing Enter."""
    session.click(a, PRIMARY_BUTTON)  # "Open File"
    dialog = session.system_dialog(a, "Open")
    session.shot("open-dialog-folder-button")
    session.click(dialog, SYSTEM_DIALOG_FOLDER_BUTTON)
    session.system_dialog_gone(a, dialog)
    chooser = session.system_dialog(a, SYSTEM_FOLDER_DIALOG_TITLE)
    session.in_system_dialog(chooser, "End", "shift+Home")
    session.xdo("type", "--delay", "25", session.windows_path(folder))
    session.shot("folder-dialog")
    session.in_system_dialog(chooser, "Return")
    session.system_dialog_gone(a, chooser)
    say("chose the folder %s in A's folder dialog" % os.path.basename(folder))


def move_folder(session, a, b, dropper=None):
    """A folder (names beyond ASCII inside, an empty folder) dropped onto A's window, or
    without a dropper chosen in the system's folder dialog (under Wine), goes as one ZIP
    named after it; B saves it as it is. Checks that what B saved is the archive A sent
    (the same SHA-256 on both sides) and that unzip accepts it."""
    how = "dropped" if dropper else "chosen"
    top = "Urlaubsfotos" if dropper else "Reiseplan"
    folder = os.path.join(session.work, "outbox-folder-" + how, top)
    os.makedirs(os.path.join(folder, "Tag 1 – Köln"))
    os.makedirs(os.path.join(folder, "leer"))
    with open(os.path.join(folder, "liste.txt"), "wb") as f:
        f.write(b"Ferrovane moves one file at a time.\n" * 20)
    with open(os.path.join(folder, "Tag 1 – Köln", "Grüße.bin"), "wb") as f:
        f.write(os.urandom(100000))
    name = top + ".zip"
    target = os.path.join(session.work, "saved %s folder.zip" % how)
    out_a, out_b = len(session.text("a")), len(session.text("b"))
    if dropper:
        x, y = session.geometry(a.window)[2] // 2, session.geometry(a.window)[3] // 2
        run = subprocess.run([dropper, a.window, str(x), str(y), folder],
                             env=session.env, capture_output=True, text=True, timeout=60)
        check(run.returncode == 0, "x_drop_file failed: " + run.stderr)
        say("dropped the folder %s onto A" % top)
    else:
        choose_folder(session, a, folder)
    session.wait_for(lambda: line_after(session, "b", r"^recv: Metadata ", out_b), "the offer on B")
    session.click(b, STATUS_ENTRY)
    session.key(b, "ctrl", "a")
    session.key(b, "ctrl", "c")
    shown = "Metadata Incoming file %s (" % name
    session.wait_for(lambda: clipboard(session).startswith(shown), "B's status to show " + shown)
    session.shot("offer-folder-" + how)
    session.click(b, PRIMARY_BUTTON)  # "Download File"
    if session.wine:
        dialog = session.system_dialog(b, "Save")
        proposed = system_field_text(session, dialog)
        check(proposed == name, "the save dialog proposes %r, not %r" % (proposed, name))
        system_save(session, b, dialog, target)
    else:
        session.wait_dialog(b)
        choose_path(session, b, session.native_path(target))
    saved = session.wait_for(lambda: line_after(session, "b", r"^Saved chunks:  (\d+)$", out_b),
                             "the download of the folder on B")
    check(int(saved.group(1)) == os.path.getsize(target), "byte count " + saved.group(0))
    sent = session.wait_for(lambda: line_after(session, "a", r"^SHA-256 (\w+)$", out_a),
                            "the archive's digest on A")
    digest = sha256(target)
    check(sent.group(1) == digest, "A sent SHA-256 %s, B saved %s" % (sent.group(1), digest))
    test = subprocess.run(["unzip", "-t", target], capture_output=True, text=True, timeout=60)
    check(test.returncode == 0, "unzip -t refuses the saved archive: " + test.stdout)
    listed = subprocess.run(["unzip", "-Z1", target], capture_output=True, text=True,
                            timeout=60).stdout.split("\n")
    for member in (top + "/leer/", top + "/Tag 1 – Köln/Grüße.bin", top + "/liste.txt"):
        check(member in listed, "the archive lacks %s: %s" % (member, listed))
    session.wait_dialog(b)  # "File saved"
    session.shot("saved-folder-" + how)
    session.key(b, "Return")
    session.wait_dialog(b, shown=False)
    say("ok: the %s folder arrived as %s, %d bytes, the same SHA-256 on both sides, unzip "
        "accepts it" % (how, name, os.path.getsize(target)))


def transfer(args):
    session = Session(args)
    try:
        session.start_relay(port=args.port)
        a, b = open_windows(session, PACED_RATE if args.watch_progress else None)
        start = session.shot("start")
        # Idle windows sleep until input comes: no drawing paced by the display's
        # refresh (Wine ignores the swap interval), no polling.
        used = session.cpu_while_idle((a, b), seconds=3)
        check(all(u < 0.3 for u in used), "idle windows used %s s of CPU in 3 s" % (used,))
        say("ok: the idle windows used %.2f s and %.2f s of CPU in 3 s" % tuple(used))
        start_rows = [session.crop(start, c, BUTTON_ROW, "start-buttons-" + c.name) for c in (a, b)]

        join_channel(session, a, b)

        if args.dropper:
            move_folder(session, a, b, args.dropper)
        if session.wine:
            move_folder(session, a, b)  # through the system's folder dialog

        sizes = [int(s) for s in args.sizes.split(",")]
        for n, size in enumerate(sizes):
            last = n == len(sizes) - 1
            source = move_file(session, a, b, n, size, last and args.dropper,
                               last and args.watch_progress)

        # Each window said once how its channel is protected, and every offer went as
        # that said: sealed on an agreed channel (none fell back), plain otherwise.
        for c in (a, b):
            plain = len(re.findall(PLAIN_LINE, session.text(c.name), re.M))
            check(plain == (1 if session.plain_relay else 0),
                  "%s printed the not-encrypted line %d times" % (c.name, plain))

        if args.closer and args.watch_progress:
            leave_during_download(session, a, b, source)
            clients = (a,)
        elif session.wine and args.owner_closer:
            leave_with_dialog_open(session, a, b)  # B closes the channel there
            clients = (b,)
        else:
            clients = (a, b)

        # A closes the channel; B is told and closes its side too.
        if a in clients:
            session.click(a, JOIN_BUTTON)
            session.wait_for(lambda: line_after(session, "a", r"^closed channel$"), "A closing")
        if b in clients and a in clients:
            session.wait_for(lambda: line_after(session, "b", r"^recv: Closed"), "Closed on B")
            session.click(b, JOIN_BUTTON)
            session.wait_for(lambda: line_after(session, "b", r"^closed channel$"), "B closing")
        # The pointer leaves the button it last clicked: a hovered button is drawn
        # lighter, and the start labels were taken with no button under the pointer.
        session.xdo("mousemove", str(b.origin[0] + 300), str(b.origin[1] + 380))
        time.sleep(0.3)
        end = session.shot("closed")
        for client, before in zip((a, b), start_rows):
            if client not in clients:
                continue
            after = session.crop(end, client, BUTTON_ROW, "end-buttons-" + client.name)
            check(same_image(before, after), client.name + " does not show its start labels")
        say("ok: %s back at the start labels" % ("both windows are" if len(clients) == 2
                                                  else clients[0].name.upper() + " is"))
        say("screenshots: " + os.path.join(session.work, "shots"))
        return 0
    finally:
        session.close()

# ---- resume -----------------------------------------------------------------

RESUME_SIZE = 64 * 1024 * 1024
RESUMING_LINE = r"^Resuming at ([0-9.]+ MiB) of ([0-9.]+ MiB) after: "


def resume(args):
    """B's download through a proxy that cuts it at about half the file: B's row says
    where it resumes, B asks again for the rest, and the file arrives whole with the
    same SHA-256 on both windows."""
    session = Session(args)
    cutter = CuttingProxy(RESUME_SIZE // 2)
    try:
        session.start_relay(port=args.port)
        a = session.start_client("a", 0, 0)
        b = session.start_client("b", 640, 0,
                                 env=dict(session.env, HTTPS_PROXY="http://127.0.0.1:%d"
                                          % cutter.port))
        session.wait_for(lambda: session.text("a").startswith("Selected ID type: words\n") and
                         session.text("b").startswith("Selected ID type: words\n"),
                         "both windows")
        join_channel(session, a, b)

        def while_moving(out_b):
            resuming = session.wait_for(lambda: line_after(session, "b", RESUMING_LINE, out_b),
                                        "B to say where it resumes")
            # At most where the proxy cut, but maybe well before: the reset discards what
            # still waited unread in B's socket (megabytes under Wine).
            at = float(resuming.group(1).split()[0])
            check(resuming.group(2) == "64.0 MiB" and 0 < at <= 32.1,
                  "B resumes at " + resuming.group(0))
            # B's request for the rest waits in the proxy: the row stays until it goes.
            session.wait_for(lambda: cutter.held > 0, "B to ask for the rest")
            shot = session.shot("resuming")
            row = session.crop(shot, b, TRANSFER_ROW, "resuming-b")
            check(bright(row), "B's row is empty while it resumes: %s" % row)
            say("ok: B cut at %s shows \"Resuming at %s of %s\" (%s)"
                % (resuming.group(1), resuming.group(1), resuming.group(2), row))
            cutter.release()

        move_file(session, a, b, 1, RESUME_SIZE, while_moving=while_moving)
        check(cutter.cuts == 1, "the proxy cut %d downloads" % cutter.cuts)
        check(len(re.findall(RESUMING_LINE, session.text("b"), re.M)) == 1,
              "B resumed more than once")
        say("ok: the cut download resumed and completed whole")
        say("screenshots: " + os.path.join(session.work, "shots"))
        return 0
    finally:
        cutter.stop()
        session.close()


# ---- deploy -----------------------------------------------------------------

DEPLOY_SIZE = 64 * 1024 * 1024
DEPLOY_RATE = 8 * 1024 * 1024  # the transfer lasts about 8 s
DRAIN_TIMEOUT = 40  # seconds: longer than the transfer, shorter than LONG


def first_pem_der(path):
    with open(path) as f:
        pem = re.search(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----", f.read(),
                        re.S).group(0)
    return ssl.PEM_cert_to_DER_cert(pem)


def pem_fingerprint(path):
    return hashlib.sha256(first_pem_der(path)).hexdigest()


def served_fingerprint(port):
    """The SHA-256 of the certificate that a new connection to the port is given."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=30) as raw:
        with context.wrap_socket(raw, server_hostname="localhost") as tls:
            return hashlib.sha256(tls.getpeercert(binary_form=True)).hexdigest()


def new_certificate(session, name):
    """A self-signed certificate for localhost, as a renewal brings: (cert, key)."""
    folder = os.path.join(session.work, name)
    os.makedirs(folder)
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", key,
                    "-out", cert], check=True, capture_output=True, timeout=60)
    return cert, key


def trust(bundle, pem):
    """Clients read their trust file at each connection: one more CA for the next."""
    with open(pem) as source, open(bundle, "a") as target:
        target.write(source.read())


def renew(session, relay, cert, key, count):
    """The operator's renewal: new files in place, then SIGHUP."""
    shutil.copyfile(cert, os.path.join(relay.ca, "cert.pem"))
    shutil.copyfile(key, os.path.join(relay.ca, "key.pem"))
    relay.send_signal(signal.SIGHUP)
    session.wait_for(lambda: session.text(relay.name, "err").count("reloaded the certificate")
                     >= count, "the relay to reload its certificate")
    served = served_fingerprint(session.args.port)
    check(served == pem_fingerprint(cert), "the relay still serves the old certificate")


def deploy(args):
    session = Session(args)
    try:
        old = session.start_relay(port=args.port, extra=("--drain-timeout", str(DRAIN_TIMEOUT)),
                                  name="old")
        bundle = os.path.join(session.work, "trusted.pem")
        trust(bundle, os.path.join(old.ca, "ca.pem"))
        session.env["SSL_CERT_FILE"] = bundle
        a, b = open_windows(session, DEPLOY_RATE)
        channel = join_channel(session, a, b)

        # A renewal while both windows are connected.
        cert, key = new_certificate(session, "renewed")
        trust(bundle, cert)
        renew(session, old, cert, key, 1)
        session.check_alive()
        say("ok: the certificate was renewed under both windows")

        # A file moves from A to B; meanwhile the certificate is renewed again and
        # a newer relay takes the port over.
        folder = os.path.join(session.work, "outbox")
        os.makedirs(folder)
        source = os.path.join(folder, "moved-during-deploy.bin")
        with open(source, "wb") as f:
            f.write(os.urandom(DEPLOY_SIZE))
        target = os.path.join(session.work, "saved during deploy.bin")
        session.click(a, PRIMARY_BUTTON)  # "Open File"
        session.wait_dialog(a)
        pick_from_listing(session, a, folder, os.path.basename(source))
        session.wait_for(lambda: line_after(session, "b", r"^recv: Metadata "), "the offer on B")
        session.click(b, PRIMARY_BUTTON)  # "Download File"
        session.wait_dialog(b)
        choose_path(session, b, target)
        session.wait_for(lambda: "download started" in session.text("old", "err"),
                         "the download to start")
        cert, key = new_certificate(session, "renewed-again")
        trust(bundle, cert)
        renew(session, old, cert, key, 2)
        new = session.start_relay(port=args.port, name="new")
        session.env["SSL_CERT_FILE"] = bundle
        trust(bundle, os.path.join(new.ca, "ca.pem"))
        session.unwatch(old)  # its end is what is checked from here on
        old.send_signal(signal.SIGQUIT)
        session.wait_for(lambda: "draining on SIGQUIT" in session.text("old", "err"),
                         "the old relay to drain")
        check(not line_after(session, "b", r"^Saved chunks:"),
              "the transfer ended before the hand-over; make it longer")
        check(served_fingerprint(args.port) == pem_fingerprint(os.path.join(new.ca, "cert.pem")),
              "a new connection did not reach the new relay")
        say("ok: renewed again and handed over to the new relay while the file moves")

        saved = session.wait_for(lambda: line_after(session, "b", r"^Saved chunks:  (\d+)$"),
                                 "the download on B")
        check(int(saved.group(1)) == DEPLOY_SIZE, "byte count " + saved.group(0))
        digest = sha256(source)
        check(sha256(target) == digest, "SHA-256 of the saved file differs")
        for c in (a, b):
            shown = session.wait_for(lambda: line_after(session, c.name, r"^SHA-256 (\w+)$"),
                                     "the digest on " + c.name)
            check(shown.group(1) == digest, "%s shows the digest %s" % (c.name, shown.group(1)))
        session.wait_dialog(b)  # "File saved"
        session.shot("saved-during-deploy")
        session.key(b, "Return")
        session.wait_dialog(b, shown=False)
        say("ok: %d bytes arrived with the same SHA-256 across renewals and the hand-over"
            % DEPLOY_SIZE)
        for c in (a, b):
            check("read error" not in session.text(c.name, "err"),
                  "%s lost its connection: %s" % (c.name, session.text(c.name, "err")))

        # At the drain limit the old relay closes the windows' connections: each
        # client reconnects once, reaches the new relay, and its window stays.
        try:
            old.wait(DRAIN_TIMEOUT + LONG)
        except subprocess.TimeoutExpired:
            raise Failure("the old relay did not end at its drain limit")
        check(old.returncode == 0, "the old relay ended with status %s" % old.returncode)
        check("drained: " in session.text("old", "err"), "the old relay did not drain")
        session.wait_for(lambda: session.text("new", "err").count("websocket open") >= 2,
                         "both windows to reconnect to the new relay")
        time.sleep(2)
        session.check_alive()
        for c in (a, b):
            check(session.windows(c.pid), c.name + "'s window is gone")
            check("Client could not init websocket" not in session.text(c.name, "err"),
                  c.name + " could not reconnect")
        session.shot("after-hand-over")
        say("ok: the old relay ended at its drain limit (status 0); both windows reconnected "
            "to the new relay and stay (channel %s stayed behind)" % channel)
        return 0
    finally:
        session.close()


# ---- cluster ------------------------------------------------------------------

HAPROXY_CFG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "relay",
                           "deploy", "haproxy-cfg")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cluster(args):
    """Two relay nodes sharing Redis, behind HAProxy on the client's port: A's window
    lands on one node and B's on the other (fewest connections first), and files move
    between them, each download routed to the node that holds its upload."""
    session = Session(args)
    try:
        redis_port = free_port()
        session.start("redis", ["redis-server", "--bind", "127.0.0.1", "--port", str(redis_port),
                                "--save", "", "--appendonly", "no", "--dir", session.work],
                      watch=True)
        session.wait_for(lambda: "Ready to accept connections" in session.text("redis"),
                         "redis to start")
        ports = {}
        for node in ("n1", "n2"):
            session.start_relay(port=0, name=node, extra=[
                "--redis", "redis://127.0.0.1:%d" % redis_port, "--node-id", node,
                "--trusted-proxy", "127.0.0.5"])
            ports[node] = int(re.search(r"listening on [^\s]*:(\d+)",
                                        session.text(node, "err")).group(1))
        cas = [os.path.join(session.work, node + "-ca") for node in ("n1", "n2")]
        bundle = os.path.join(session.work, "ca-bundle.pem")
        with open(bundle, "w") as out:
            for ca in cas:
                with open(os.path.join(ca, "ca.pem")) as f:
                    out.write(f.read())
        pem = os.path.join(session.work, "haproxy.pem")
        with open(pem, "w") as out:
            for part in ("cert.pem", "key.pem"):
                with open(os.path.join(cas[0], part)) as f:
                    out.write(f.read())
        cfg = subprocess.run(
            [HAPROXY_CFG, "--bind", "127.0.0.1:%d" % args.port, "--cert", pem, "--ca", bundle,
             "--source", "127.0.0.5"] +
            sum((["--node", "%s=127.0.0.1:%d" % (n, p)] for n, p in ports.items()), []),
            capture_output=True, text=True, check=True).stdout
        with open(os.path.join(session.work, "haproxy.cfg"), "w") as f:
            f.write(cfg)
        session.start("haproxy", ["haproxy", "-db", "-f", os.path.join(session.work, "haproxy.cfg")],
                      watch=True)

        def proxy_up():
            try:
                socket.create_connection(("127.0.0.1", args.port), timeout=1).close()
                return True
            except OSError:
                return False
        session.wait_for(proxy_up, "HAProxy to listen")
        session.env["SSL_CERT_FILE"] = os.path.join(cas[0], "ca.pem")  # HAProxy's certificate

        a = session.start_client("a", 0, 0)
        session.wait_for(lambda: "websocket open" in session.text("n1", "err") +
                         session.text("n2", "err"), "A's connection on a node")
        b = session.start_client("b", 640, 0)
        session.wait_for(lambda: session.text("a").startswith("Selected ID type: words\n") and
                         session.text("b").startswith("Selected ID type: words\n"), "both windows")
        opened = [session.text(node, "err").count("websocket open") for node in ("n1", "n2")]
        check(opened == [1, 1], "the windows' connections per node: %s" % opened)
        say("ok: A's window is on n1 and B's on n2")

        join_channel(session, a, b)
        for n, size in enumerate((720, 3 * 1024 * 1024)):
            move_file(session, a, b, n, size)
        check(session.text("n1", "err").count("download started") == 2,
              "the downloads did not reach the uploader's node n1")
        say("ok: both downloads went through HAProxy to n1, which held the uploads")
        session.click(a, JOIN_BUTTON)
        session.wait_for(lambda: line_after(session, "b", r"^recv: Closed"), "Closed on B")
        say("ok: closing on A's node reached B on the other")
        return 0
    finally:
        session.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=("startup", "transfer", "deploy", "cluster", "resume"))
    parser.add_argument("--relay", required=True)
    parser.add_argument("--client", required=True)
    parser.add_argument("--closer")
    parser.add_argument("--work", required=True)
    parser.add_argument("--sizes", default="%d,%d" % (720, 20 * 1024 * 1024))
    parser.add_argument("--wine", help="runner of the Windows client under Wine")
    parser.add_argument("--owner-closer",
                        help="close_dialog_owner.exe: close A's window under its open dialog (--wine)")
    parser.add_argument("--port", type=int, default=443, help="the client's compiled-in relay port")
    parser.add_argument("--dropper", help="x_drop_file: offer the last file by a drop")
    parser.add_argument("--relay-without-extensions", action="store_true",
                        help="start the relay announcing no extension: the windows stay plain")
    parser.add_argument("--watch-progress", action="store_true",
                        help="pace the last transfer and check both windows' progress")
    parser.add_argument("--port-wait", type=float, default=600,
                        help="seconds to wait for the port's machine-wide lock (0: no limit)")
    args = parser.parse_args()
    # Every mode binds the client's port or needs it free: another test run, a demo or
    # a benchmark on this machine has its turn first.
    try:
        held = port_lock.hold(args.port, args.port_wait or None, say=say,
                              name="ferrovane_e2e " + args.mode)
    except port_lock.Busy as busy:
        say("FAILED: %s" % busy)
        return 1
    with held:
        try:
            return {"startup": startup, "transfer": transfer, "deploy": deploy,
                    "cluster": cluster, "resume": resume}[args.mode](args)
        except Failure as failure:
            say("FAILED: %s (logs in %s)" % (failure, args.work))
            return 1


if __name__ == "__main__":
    sys.exit(main())
