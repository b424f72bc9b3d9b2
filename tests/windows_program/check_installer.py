"""The installer's whole life under Wine, in a Wine prefix of its own made for the run:

    check_installer.py --wine-run WINE_RUN --msi MSI --newer-msi MSI --stage DIR
                       --products EXE --relay BIN --version V --newer-version V

0. the package is per user and asks for no elevation, with its name, version,
   publisher and icon for "Apps";
1. a silent per-user install (msiexec /i MSI /qn) puts ferrovane.exe and README.txt (the
   staged files, byte for byte) into %LOCALAPPDATA%\\Programs\\Ferrovane and a Start-menu
   shortcut to it with the program's icon, and Windows Installer knows the product in
   the user's own context, with its version, publisher, name and icon;
2. the installed program, started on a private display, connects to a relay on this
   machine's port 443 (its compiled-in endpoint; the relay logs the connection) and
   stays up;
3. the newer package (same UpgradeCode, a later version) replaces it in place: one
   product left, of the newer version, its files and shortcut in place; the older
   package then refuses to go over it and changes nothing;
4. a silent uninstall (msiexec /x) leaves nothing of ours: no files, no shortcut, no
   folder, no value under HKCU\\Software\\Ferrovane, no product.

Each step's time is printed (never judged). Exit status 0 means every check passed.
"""

import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "support"))
sys.path.insert(0, os.path.join(here, "..", "wine"))
import port_lock  # noqa: E402  (the machine-wide lock of the fixed port)
import with_display  # noqa: E402  (a private Xvfb)

UPGRADE_CODE = "{6F1B4C1E-2D0A-4F55-9C3B-8A7E5D2B1F40}"
LONG = 300  # seconds for any one Wine step: a new prefix on a loaded machine is slow
PORT_WAIT = 600  # seconds for the port's lock, within the test's own time-out


class Failure(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise Failure(message)


def say(text):
    print(text, flush=True)


def wait_for(condition, what, limit=LONG):
    deadline = time.monotonic() + limit
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"gave up waiting for {what} after {limit} s")
        time.sleep(0.2)


def windows(path):
    """A Linux path as a program under Wine names it (drive Z: is the Linux root)."""
    return "Z:" + path.replace("/", "\\")


def same_bytes(a, b):
    with open(a, "rb") as x, open(b, "rb") as y:
        return x.read() == y.read()


class Machine:
    """A Wine prefix with its session on a private display, and where things land in it."""

    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.prefix = os.path.join(work, "prefix")
        self.xvfb, display = with_display.start_xvfb()
        self.env = dict(os.environ, DISPLAY=display, FERROVANE_WINEPREFIX=self.prefix,
                        WINEPREFIX=self.prefix,
                        # No menu entries for the Linux desktop from the shortcut.
                        FERROVANE_WINEDLLOVERRIDES="winemenubuilder.exe=d",
                        PATH="/usr/lib/wine:" + os.environ.get("PATH", ""))

    def close(self):
        with_display.end_session(self.env)
        self.xvfb.terminate()
        self.xvfb.wait(30)

    def run(self, *argv, check=True, **extra):
        run = subprocess.run([self.args.wine_run, *argv], env=self.env, stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=LONG, **extra)
        if check and run.returncode != 0:
            raise Failure(f"{' '.join(argv)}: status {run.returncode}\n"
                          + run.stdout.decode("utf-8", "replace")
                          + run.stderr.decode("utf-8", "replace"))
        return run

    def msiexec(self, action, msi):
        log = os.path.join(self.work, os.path.basename(msi) + action.replace("/", "-") + ".log")
        run = self.run("msiexec", action, windows(msi), "/qn", "/l*", windows(log), check=False)
        if run.returncode != 0:
            text = ""
            if os.path.exists(log):
                with open(log, "rb") as f:
                    data = f.read()
                text = data.decode("utf-16" if data[:2] == b"\xff\xfe" else "utf-8", "replace")
            raise Failure(f"msiexec {action} {msi}: status {run.returncode}\n{text[-4000:]}")

    def user(self):
        """The user's profile folder in the prefix (Wine names it after the Linux user)."""
        found = [p for p in glob.glob(os.path.join(self.prefix, "drive_c", "users", "*"))
                 if os.path.basename(p) != "Public" and os.path.isdir(os.path.join(p, "AppData"))]
        expect(len(found) == 1, f"user profiles in the prefix: {found}")
        return found[0]

    def programs(self):
        return os.path.join(self.user(), "AppData", "Local", "Programs")

    def install_dir(self):
        return os.path.join(self.programs(), "Ferrovane")

    def shortcut(self):
        return os.path.join(self.user(), "AppData", "Roaming", "Microsoft", "Windows",
                            "Start Menu", "Programs", "Ferrovane.lnk")

    def products(self):
        """[(code, {property: value})] of the products installed with our UpgradeCode."""
        out = self.run(self.args.products, UPGRADE_CODE).stdout.decode("utf-8", "replace")
        products = []
        for line in out.splitlines():
            if line.strip():
                code, *fields = line.strip().split(" ")
                products.append((code, dict(f.split("=", 1) for f in fields)))
        return products

    def our_registry_key(self):
        run = self.run("reg", "query", "HKCU\\Software\\Ferrovane", check=False)
        return run.stdout.decode("utf-8", "replace").strip() if run.returncode == 0 else None


def check_installed(machine, version):
    """The program, its README and the shortcut in place; one product, of this version."""
    folder = machine.install_dir()
    for name in ("ferrovane.exe", "README.txt"):
        path = os.path.join(folder, name)
        expect(os.path.isfile(path), f"{path} is not installed")
        expect(same_bytes(path, os.path.join(machine.args.stage, name)),
               f"the installed {name} is not the staged one")
    expect(sorted(os.listdir(folder)) == ["README.txt", "ferrovane.exe"],
           f"the program folder holds {sorted(os.listdir(folder))}")
    products = machine.products()
    expect(len(products) == 1, f"{len(products)} products installed: {products}")
    code, info = products[0]
    expect(info.get("context") == "user", f"not installed per user: {info}")
    expect(info.get("version") == version, f"installed version {info.get('version')}, not {version}")
    expect(info.get("publisher") == "Ferrovane" and info.get("name") == "Ferrovane",
           f"the product's publisher and name: {info}")
    icon = info.get("icon", "")
    expect(icon.lower().endswith("ferrovane.ico"), f"the product's icon: {icon!r}")

    link = machine.shortcut()
    expect(os.path.isfile(link), f"no Start-menu shortcut {link}")
    with open(link, "rb") as f:
        data = f.read()
    target = "\\AppData\\Local\\Programs\\Ferrovane\\ferrovane.exe"
    expect(target.encode() in data or target.encode("utf-16-le") in data,
           "the shortcut does not point at the installed program")
    # The shortcut's icon is the one Windows Installer keeps for the product.
    expect(f"{code}\\ferrovane.ico".encode("utf-16-le") in data
           or f"{code}\\ferrovane.ico".encode() in data, "the shortcut has not the product's icon")
    kept = os.path.join(machine.user(), "AppData", "Roaming", "Microsoft", "Installer", code,
                        "ferrovane.ico")
    expect(os.path.isfile(kept) and same_bytes(kept, os.path.join(machine.args.stage, "ferrovane.ico")),
           f"the product's icon {kept} is not the program's")
    return code


def start_and_connect(machine):
    """The installed program connects to a relay on port 443 and stays up."""
    relay_err = os.path.join(machine.work, "relay.err")
    ca = os.path.join(machine.work, "ca")
    with open(relay_err, "wb") as err:
        relay = subprocess.Popen([machine.args.relay, "--dev-ca", ca, "--listen", "127.0.0.1",
                                  "--port", "443"], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=err)

    def relay_log():
        with open(relay_err, "rb") as f:
            return f.read().decode("utf-8", "replace")

    program = None
    try:
        wait_for(lambda: "listening on" in relay_log() or relay.poll() is not None,
                 "the relay to listen")
        expect(relay.poll() is None, "the relay ended:\n" + relay_log())
        env = dict(machine.env, FERROVANE_WINE_SSL_CERT_FILE=os.path.join(ca, "ca.pem"))
        exe = "C:\\" + os.path.relpath(os.path.join(machine.install_dir(), "ferrovane.exe"),
                                       os.path.join(machine.prefix, "drive_c")).replace("/", "\\")
        out = open(os.path.join(machine.work, "program.out"), "wb")
        err = open(os.path.join(machine.work, "program.err"), "wb")
        with out, err:
            program = subprocess.Popen([machine.args.wine_run, exe], env=env,
                                       stdin=subprocess.DEVNULL, stdout=out, stderr=err)

        def program_text():
            with open(os.path.join(machine.work, "program.err"), "rb") as f:
                return f.read().decode("utf-8", "replace")

        wait_for(lambda: " connect " in relay_log() or program.poll() is not None,
                 "the installed program to connect to the relay")
        expect(program.poll() is None,
               f"the installed program ended with status {program.returncode}:\n{program_text()}")
        say(f"ok: {exe} connected: "
            + next(line for line in relay_log().splitlines() if " connect " in line))
        # Past the connection step it stays up: what it does without a relay is to end.
        time.sleep(2)
        expect(program.poll() is None,
               f"the installed program ended with status {program.returncode}:\n{program_text()}")
    finally:
        with_display.end_session(machine.env)  # the program goes with its Wine session
        if program is not None:
            try:
                program.wait(60)
            except subprocess.TimeoutExpired:
                program.kill()
                program.wait()
        relay.terminate()
        try:
            relay.wait(60)
        except subprocess.TimeoutExpired:
            relay.kill()
            relay.wait()


def check_nothing_left(machine, codes):
    left = [p for p in (machine.install_dir(), machine.programs(), machine.shortcut())
            if os.path.lexists(p)]
    expect(not left, f"left after the uninstall: {left}")
    for code in codes:
        kept = os.path.join(machine.user(), "AppData", "Roaming", "Microsoft", "Installer", code)
        expect(not os.path.lexists(kept), f"left after the uninstall: {kept}")
    key = machine.our_registry_key()
    expect(key is None, f"left after the uninstall: {key}")
    products = machine.products()
    expect(not products, f"still installed: {products}")
    # Nothing of the program anywhere in the prefix's files.
    found = [os.path.join(d, n) for d, dirs, files in os.walk(os.path.join(machine.prefix, "drive_c"))
             for n in dirs + files if "ferrovane" in n.lower()]
    expect(not found, f"left after the uninstall: {found}")


def check_package(msi, version):
    """What Windows reads from the package before it installs: a per-user package that
    asks for no elevation (summary word count bit 8; no ALLUSERS), and the product's
    name, version, publisher and icon in "Apps"."""
    summary = subprocess.run(["msiinfo", "suminfo", msi], capture_output=True, text=True,
                             timeout=60, check=True).stdout
    words = [int(line.split()[1]) for line in summary.splitlines() if line.startswith("Source:")]
    expect(words and words[0] & 8, f"the package asks for elevation: {summary}")
    table = subprocess.run(["msiinfo", "export", msi, "Property"], capture_output=True,
                           text=True, timeout=60, check=True).stdout
    properties = dict(line.split("\t", 1) for line in table.splitlines()[3:] if "\t" in line)
    expect("ALLUSERS" not in properties, "the package sets ALLUSERS")
    for name, wanted in (("ProductName", "Ferrovane"), ("ProductVersion", version),
                         ("Manufacturer", "Ferrovane"), ("ARPPRODUCTICON", "ferrovane.ico"),
                         ("UpgradeCode", UPGRADE_CODE)):
        expect(properties.get(name) == wanted, f"{name} is {properties.get(name)!r}, not {wanted!r}")


def lifetime(args, work):
    check_package(args.msi, args.version)
    check_package(args.newer_msi, args.newer_version)
    machine = Machine(args, work)
    try:
        started = time.monotonic()
        machine.run("cmd", "/c", "exit", "0")  # the runner makes the prefix on its first start
        say(f"a new Wine prefix in {time.monotonic() - started:.1f} s")
        expect(not os.path.exists(machine.programs()), "the new prefix has a Programs folder")

        started = time.monotonic()
        machine.msiexec("/i", args.msi)
        first = check_installed(machine, args.version)
        say(f"ok: installed {args.version} in {time.monotonic() - started:.1f} s")
        start_and_connect(machine)

        started = time.monotonic()
        machine.msiexec("/i", args.newer_msi)
        second = check_installed(machine, args.newer_version)
        expect(second != first, "the newer package has the older one's product code")
        say(f"ok: upgraded to {args.newer_version} in {time.monotonic() - started:.1f} s")
        refused = machine.run("msiexec", "/i", windows(args.msi), "/qn", check=False)
        expect(refused.returncode != 0, "the older package installed over the newer one")
        expect(check_installed(machine, args.newer_version) == second,
               "the older package's refusal changed what is installed")
        say(f"ok: the older package refuses to go over the newer (status {refused.returncode})")

        started = time.monotonic()
        machine.msiexec("/x", args.newer_msi)
        check_nothing_left(machine, (first, second))
        say(f"ok: uninstalled in {time.monotonic() - started:.1f} s, nothing left")
    finally:
        machine.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    for name in ("wine-run", "msi", "newer-msi", "stage", "products", "relay", "version",
                 "newer-version"):
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="ferrovane-installer-")
    try:
        try:
            held = port_lock.hold(443, PORT_WAIT, say=say, name="installer")
        except port_lock.Busy as busy:
            raise Failure(str(busy))
        with held:
            lifetime(args, work)
    except Failure as failure:
        say(f"FAILED: {failure}")
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    say("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
