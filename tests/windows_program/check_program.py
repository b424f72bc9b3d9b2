"""Checks on the built ferrovane.exe and its zip, from the Linux side of the win64 build.

    check_program.py resources EXE VERSION
        a GUI-subsystem program carrying the icon GLFW gives its window, a version
        resource with VERSION, and an application manifest Windows will honour; it
        draws with Direct3D 11 (imports d3d11.dll) and needs no OpenGL (no opengl32.dll),
        which many Windows machines offer only as version 1.1
    check_program.py package ZIP VERSION ENDPOINT
        the zip holds exactly ferrovane.exe and README.txt, and that program passes the
        checks above and was built for ENDPOINT, which the README names
    check_program.py fatal-start WINE_RUN EXE PORT
        with nothing listening on the relay's port on this machine, the program run
        under Wine exits with status 1, one log line on its standard error and nothing
        on its standard output, whether these are files or pipes (exit 77, skipped,
        when something listens there)

The PE reading uses only the standard library and is no more than these checks need;
the imported DLLs are read with mingw-w64's objdump.
"""

import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import port_lock  # noqa: E402  (the machine-wide lock of the fixed port)

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
IMAGE_SUBSYSTEM_WINDOWS_GUI = 2
WINDOWS_10 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"
SKIPPED = 77
PORT_WAIT = 600  # seconds for the port's lock, within the test's own time-out


class Failure(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise Failure(message)


# --- PE image ---------------------------------------------------------------------------


class Image:
    def __init__(self, data):
        self.data = data
        expect(data[:2] == b"MZ", "not an MZ executable")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        expect(data[pe : pe + 4] == b"PE\0\0", "no PE signature")
        sections, optional_size = struct.unpack_from("<2xH12xH", data, pe + 4)
        optional = pe + 24
        expect(struct.unpack_from("<H", data, optional)[0] == 0x20B, "not a 64-bit (PE32+) image")
        self.subsystem = struct.unpack_from("<H", data, optional + 68)[0]
        self.resource_rva = struct.unpack_from("<I", data, optional + 112 + 2 * 8)[0]
        self.sections = [
            struct.unpack_from("<8xIIII", data, optional + optional_size + 40 * i)
            for i in range(sections)
        ]  # (virtual size, virtual address, raw size, raw offset)

    def offset(self, rva):
        for virtual_size, address, raw_size, raw in self.sections:
            if address <= rva < address + max(virtual_size, raw_size):
                return raw + rva - address
        raise Failure(f"address {rva:#x} is in no section")

    def resources(self):
        """{type: {name: bytes}}, names as ints or strings, first language only."""
        expect(self.resource_rva, "no resource section")
        base = self.offset(self.resource_rva)

        def entries(directory):
            named, numbered = struct.unpack_from("<12xHH", self.data, base + directory)
            for i in range(named + numbered):
                name, target = struct.unpack_from("<II", self.data, base + directory + 16 + 8 * i)
                if name & 0x80000000:
                    at = base + (name & 0x7FFFFFFF)
                    length = struct.unpack_from("<H", self.data, at)[0]
                    name = self.data[at + 2 : at + 2 + 2 * length].decode("utf-16-le")
                yield name, target

        tree = {}
        for kind, names in entries(0):
            for name, languages in entries(names & 0x7FFFFFFF):
                _, leaf = next(entries(languages & 0x7FFFFFFF))
                rva, size = struct.unpack_from("<II", self.data, base + leaf)
                start = self.offset(rva)
                tree.setdefault(kind, {})[name] = self.data[start : start + size]
        return tree


# --- version resource -------------------------------------------------------------------


def version_blocks(data, at=0):
    """One VS_VERSIONINFO-style block: (key, value bytes, children)."""
    length, value_length, kind = struct.unpack_from("<HHH", data, at)
    end = at + length
    key_end = at + 6
    while data[key_end : key_end + 2] != b"\0\0":
        key_end += 2
    key = data[at + 6 : key_end].decode("utf-16-le")
    cursor = (key_end + 2 + 3) & ~3
    value_size = value_length * 2 if kind == 1 else value_length
    value = data[cursor : cursor + value_size]
    cursor = (cursor + value_size + 3) & ~3
    children = []
    while cursor < end:
        child = version_blocks(data, cursor)
        children.append(child[:3])
        cursor = (cursor + child[3] + 3) & ~3
    return key, value, children, length


def check_version(data, version):
    key, fixed, children, _ = version_blocks(data)
    expect(key == "VS_VERSION_INFO", "the version resource is not a VS_VERSION_INFO")
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", fixed)
    expect(signature == 0xFEEF04BD, "no VS_FIXEDFILEINFO in the version resource")
    numbers = [int(n) for n in version.split(".")] + [0] * (4 - len(version.split(".")))
    packed = ((numbers[0] << 16) | numbers[1], (numbers[2] << 16) | numbers[3])
    expect((file_ms, file_ls) == packed, f"file version is not {version}")
    expect((product_ms, product_ls) == packed, f"product version is not {version}")
    strings = {}
    for child_key, _, tables in children:
        if child_key == "StringFileInfo":
            for _, _, values in tables:
                for name, text, _ in values:
                    strings[name] = text.decode("utf-16-le").rstrip("\0")
    for name, wanted in (
        ("ProductName", "Ferrovane"),
        ("ProductVersion", version),
        ("FileVersion", version),
        ("OriginalFilename", "ferrovane.exe"),
    ):
        expect(strings.get(name) == wanted, f"version string {name} is {strings.get(name)!r}")
    expect(strings.get("FileDescription"), "no FileDescription")


# --- icon and manifest ------------------------------------------------------------------


def check_icon(tree):
    group = tree.get(RT_GROUP_ICON, {}).get("GLFW_ICON")
    expect(group is not None, "no icon group named GLFW_ICON, so the window has no icon")
    reserved, kind, count = struct.unpack_from("<HHH", group)
    expect((reserved, kind) == (0, 1), "the icon group is not an icon directory")
    sizes = set()
    for i in range(count):
        width, _, _, _, _, bits, size, icon = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
        image = tree.get(RT_ICON, {}).get(icon)
        expect(image is not None and len(image) == size, f"icon image {icon} is missing")
        expect(bits == 32, "an icon image is not 32-bit")
        sizes.add(width or 256)
    expect(sizes == {16, 32, 48, 256}, f"icon sizes are {sorted(sizes)}")


def check_manifest(tree, version):
    text = tree.get(RT_MANIFEST, {}).get(1)
    expect(text is not None, "no application manifest (resource 1 of type 24)")
    # Windows refuses to start a program whose manifest does not parse.
    root = ElementTree.fromstring(text)
    found = {element.tag.split("}")[-1]: element for element in root.iter()}

    def setting(tag, attribute=None):
        expect(tag in found, f"the manifest has no {tag}")
        value = found[tag].get(attribute) if attribute else found[tag].text
        return (value or "").strip()

    four = ".".join((version.split(".") + ["0"] * 4)[:4])
    expect(setting("assemblyIdentity", "version") == four, "the manifest's version is not ours")
    expect(setting("requestedExecutionLevel", "level") == "asInvoker", "not run as invoker")
    expect(setting("dpiAwareness").split(",")[0].strip() == "PerMonitorV2", "not PerMonitorV2")
    expect(setting("dpiAware") == "true/pm", "no per-monitor fallback")
    expect(setting("longPathAware") == "true", "not long-path aware")
    systems = [e.get("Id") for e in root.iter() if e.tag.endswith("}supportedOS")]
    expect(WINDOWS_10 in systems, "Windows 10 is not among the supported systems")


def imported_dlls(data):
    with tempfile.NamedTemporaryFile(suffix=".exe") as program:
        program.write(data)
        program.flush()
        dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", program.name],
                              capture_output=True, text=True, check=True).stdout
    return {name.lower() for name in re.findall(r"^\s*DLL Name: (\S+)$", dump, re.M)}


def check_imports(data):
    dlls = imported_dlls(data)
    expect("kernel32.dll" in dlls, f"no imports read: {sorted(dlls)}")
    expect("d3d11.dll" in dlls, f"d3d11.dll is not imported: {sorted(dlls)}")
    expect("opengl32.dll" not in dlls, "opengl32.dll is imported")


def check_resources(data, version):
    image = Image(data)
    expect(image.subsystem == IMAGE_SUBSYSTEM_WINDOWS_GUI,
           f"subsystem {image.subsystem}, not the Windows GUI ({IMAGE_SUBSYSTEM_WINDOWS_GUI})")
    tree = image.resources()
    check_icon(tree)
    expect(1 in tree.get(RT_VERSION, {}), "no version resource")
    check_version(tree[RT_VERSION][1], version)
    check_manifest(tree, version)
    check_imports(data)


# --- commands ---------------------------------------------------------------------------


def resources(exe, version):
    with open(exe, "rb") as f:
        check_resources(f.read(), version)


def package(zip_path, version, endpoint):
    with zipfile.ZipFile(zip_path) as archive:
        names = sorted(archive.namelist())
        expect(names == ["README.txt", "ferrovane.exe"], f"the zip holds {names}")
        program = archive.read("ferrovane.exe")
        readme = archive.read("README.txt").decode("utf-8")
    check_resources(program, version)
    expect(endpoint.encode() in program, f"the program was not built for {endpoint}")
    expect(version in readme and endpoint in readme, "the README names another version or relay")
    expect("\n" not in readme.replace("\r\n", ""), "the README has bare line feeds")


def nothing_listens(port):
    for family, address in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        with socket.socket(family) as probe:
            try:
                if probe.connect_ex((address, port)) == 0:
                    return False
            except OSError:
                pass  # no IPv6 here
    return True


LOG_LINE = re.compile(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Client could not init websocket:[^\r\n]*\n")


def run_program(wine_run, exe, how):
    """Status, standard output and standard error of one run, with files or pipes."""
    if how == "files":
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            status = subprocess.run([wine_run, exe], stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=err, timeout=300).returncode
            out.seek(0)
            err.seek(0)
            return status, out.read(), err.read()
    run = subprocess.run([wine_run, exe], stdin=subprocess.DEVNULL, capture_output=True,
                         timeout=300)
    return run.returncode, run.stdout, run.stderr


def fatal_start(wine_run, exe, port):
    # The port must stay free while the program tries it: tests, demos and benchmarks
    # on this machine that bind it take turns through its lock.
    try:
        held = port_lock.hold(int(port), PORT_WAIT, say=print, name="fatal-start")
    except port_lock.Busy as busy:
        raise Failure(str(busy))
    with held:
        return fatal_start_on_free_port(wine_run, exe, port)


def fatal_start_on_free_port(wine_run, exe, port):
    if not nothing_listens(int(port)):
        print(f"something listens on port {port}: skipped")
        return SKIPPED
    for how in ("files", "pipes"):
        status, stdout, stderr = run_program(wine_run, exe, how)
        if (status, stdout, stderr) == (1, b"", b""):
            # Wine has been seen to end a start with status 1 and not a byte from the
            # program, its log line included, on a loaded machine. A second run tells
            # that apart from a program that loses its line.
            print(f"{how}: status 1 and no output at all; once more")
            status, stdout, stderr = run_program(wine_run, exe, how)
        text = stderr.decode("utf-8", "replace")
        print(f"{how}: status {status}, stderr {text!r}, stdout {stdout!r}")
        expect(status == 1, f"{how}: exit status {status}, not 1")
        expect(stdout == b"", f"{how}: something on standard output")
        expect(LOG_LINE.fullmatch(text), f"{how}: standard error is not one log line")
    return 0


def main():
    commands = {"resources": resources, "package": package, "fatal-start": fatal_start}
    if len(sys.argv) < 2 or sys.argv[1] not in commands:
        sys.exit(__doc__)
    try:
        status = commands[sys.argv[1]](*sys.argv[2:])
    except Failure as failure:
        print(f"FAILED: {failure}")
        return 1
    if not status:
        print("ok")
    return status or 0


if __name__ == "__main__":
    sys.exit(main())
