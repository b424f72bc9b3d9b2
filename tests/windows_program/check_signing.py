"""Authenticode signing as scripts/package-windows does it (scripts/sign-windows), with a
throw-away certificate authority and code-signing certificate made here by openssl:

    check_signing.py --scripts DIR --exe EXE --msi MSI

- copies of the program and the installer, signed with a .p12 and its password file,
  verify (osslsigncode verify) against that CA with SHA-256, and a changed byte in
  either makes the check fail;
- osslsigncode is given the password file, never the password: a stand-in earlier on
  PATH records the command line it was run with, and neither that nor anything the
  scripts print holds the password;
- with neither variable set the build is unsigned and says so in one line; with one
  set and not the other, scripts/package-windows stops at once with a line naming the
  missing one (before it installs or builds anything).

Exit status 0 means every check passed.
"""

import argparse
import os
import shutil
import stat
import subprocess
import sys
import tempfile

PASSWORD = "corvid-7-pyramid"
SIGN_VARIABLES = ("FERROVANE_SIGN_PKCS12", "FERROVANE_SIGN_PASSWORD_FILE",
                  "FERROVANE_SIGN_TIMESTAMP_URL")


class Failure(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise Failure(message)


def run(argv, **extra):
    return subprocess.run(argv, capture_output=True, text=True, timeout=300, **extra)


def openssl(*argv, cwd):
    done = run(["openssl", *argv], cwd=cwd)
    expect(done.returncode == 0, f"openssl {' '.join(argv)}: {done.stderr}")


def make_certificate(work):
    """ca.pem, and sign.p12 (a code-signing certificate from that CA) locked by password."""
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out",
            "ca.pem", "-days", "2", "-subj", "/CN=Ferrovane throw-away CA",
            "-addext", "basicConstraints=critical,CA:true",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=work)
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "sign.key", "-out", "sign.csr",
            "-subj", "/CN=Ferrovane test publisher/O=Ferrovane", cwd=work)
    with open(os.path.join(work, "sign.ext"), "w") as f:
        f.write("basicConstraints=CA:false\nkeyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=codeSigning\n")
    openssl("x509", "-req", "-in", "sign.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "sign.pem", "-days", "2", "-extfile", "sign.ext", cwd=work)
    with open(os.path.join(work, "password"), "w") as f:
        f.write(PASSWORD + "\n")
    openssl("pkcs12", "-export", "-in", "sign.pem", "-inkey", "sign.key", "-certfile", "ca.pem",
            "-out", "sign.p12", "-passout", "file:password", cwd=work)


def recording_osslsigncode(work):
    """A folder whose osslsigncode writes its command line to a file, then runs the real one."""
    real = shutil.which("osslsigncode")
    expect(real, "osslsigncode is not installed")
    folder = os.path.join(work, "bin")
    os.mkdir(folder)
    record = os.path.join(work, "osslsigncode.argv")
    stand_in = os.path.join(folder, "osslsigncode")
    with open(stand_in, "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{record}"\nexec "{real}" "$@"\n')
    os.chmod(stand_in, os.stat(stand_in).st_mode | stat.S_IXUSR)
    return folder, record


def verify(path, ca):
    return run(["osslsigncode", "verify", "-CAfile", ca, "-in", path])


def flipped(path, at):
    """A copy of path with the byte at offset at changed."""
    copy = path + ".flipped"
    shutil.copyfile(path, copy)
    with open(copy, "r+b") as f:
        f.seek(at)
        byte = f.read(1)
        f.seek(at)
        f.write(bytes([byte[0] ^ 0x01]))
    return copy


def signed_and_checked(args, work, base_env):
    make_certificate(work)
    folder, record = recording_osslsigncode(work)
    env = dict(base_env, PATH=folder + os.pathsep + base_env.get("PATH", ""),
               FERROVANE_SIGN_PKCS12=os.path.join(work, "sign.p12"),
               FERROVANE_SIGN_PASSWORD_FILE=os.path.join(work, "password"))
    sign = os.path.join(args.scripts, "sign-windows")
    files = []
    for source in (args.exe, args.msi):
        copy = os.path.join(work, os.path.basename(source))
        shutil.copyfile(source, copy)
        files.append(copy)
    check = run([sign, "check"], env=env)
    expect(check.returncode == 0 and check.stdout.startswith("signing with "),
           f"sign-windows check: {check.returncode} {check.stdout!r} {check.stderr!r}")
    done = run([sign, *files], env=env)
    expect(done.returncode == 0, f"sign-windows: {done.returncode}\n{done.stdout}{done.stderr}")
    ca = os.path.join(work, "ca.pem")
    for path in files:
        checked = verify(path, ca)
        expect(checked.returncode == 0, f"{path} does not verify:\n{checked.stdout}{checked.stderr}")
        expect("Succeeded" in checked.stdout, f"{path}: no success in {checked.stdout}")
        expect("sha256" in checked.stdout.lower(), f"{path} is not signed with SHA-256")
        expect("Ferrovane test publisher" in checked.stdout, f"{path}: another signer")
        print(f"ok: {os.path.basename(path)} is signed and verifies")
        # A byte of the signed content, past the headers, changed.
        changed = flipped(path, os.path.getsize(path) // 2)
        broken = verify(changed, ca)
        expect(broken.returncode != 0, f"{changed} with a changed byte still verifies")
        print(f"ok: {os.path.basename(path)} with a changed byte fails the check")

    with open(record) as f:
        lines = f.read().splitlines()
    expect(len(lines) == 2, f"osslsigncode ran {len(lines)} times: {lines}")
    for line in lines:
        expect(PASSWORD not in line, f"the password is on a command line: {line}")
        expect(f"-readpass {env['FERROVANE_SIGN_PASSWORD_FILE']}" in line,
               f"the password file is not passed with -readpass: {line}")
        expect(" -h sha256 " in line, f"not SHA-256: {line}")
    for output in (check.stdout, check.stderr, done.stdout, done.stderr):
        expect(PASSWORD not in output, "the password is in the scripts' output")
    print("ok: the password goes by its file (-readpass), on no command line and in no output")


def unsigned_and_half_given(args, work, base_env):
    sign = os.path.join(args.scripts, "sign-windows")
    unsigned = run([sign, "check"], env=base_env)
    lines = unsigned.stdout.splitlines()
    expect(unsigned.returncode == 0 and len(lines) == 1 and lines[0].startswith("unsigned: "),
           f"unsigned: {unsigned.returncode} {unsigned.stdout!r} {unsigned.stderr!r}")
    print(f"ok: unsigned says {lines[0]!r}")
    # One variable without the other stops scripts/package-windows itself, at once.
    package = os.path.join(args.scripts, "package-windows")
    for given, missing in (("FERROVANE_SIGN_PKCS12", "FERROVANE_SIGN_PASSWORD_FILE"),
                           ("FERROVANE_SIGN_PASSWORD_FILE", "FERROVANE_SIGN_PKCS12")):
        env = dict(base_env, **{given: os.path.join(work, "sign.p12")})
        done = run([package], env=env)
        expect(done.returncode != 0, f"package-windows with only {given} did not fail")
        expect(done.stdout == "", f"package-windows with only {given} went on: {done.stdout!r}")
        text = done.stderr.strip()
        expect(len(text.splitlines()) == 1 and missing in text and "is not" in text,
               f"package-windows with only {given}: {text!r}")
        print(f"ok: only {given}: {text!r}")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    for name in ("scripts", "exe", "msi"):
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()
    base_env = {k: v for k, v in os.environ.items() if k not in SIGN_VARIABLES}
    work = tempfile.mkdtemp(prefix="ferrovane-signing-")
    try:
        signed_and_checked(args, work, base_env)
        unsigned_and_half_given(args, work, base_env)
    except Failure as failure:
        print(f"FAILED: {failure}")
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
