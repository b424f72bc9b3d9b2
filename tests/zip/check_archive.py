#!/usr/bin/env python3
"""Reads an archive with Python's zipfile and compares it with what it should hold.

check_archive.py ARCHIVE MANIFEST: MANIFEST has one line per member, in order,
"name<TAB>source" (source empty for a folder). The archive must pass testzip, hold
exactly these names in this order, and each file the bytes of its source (a member
over 1 GiB is compared by size only: testzip has already checked its CRC)."""
import sys
import zipfile

CHUNK = 1 << 20
LARGE = 1 << 30


def same_content(archive, info, source):
    with archive.open(info) as member, open(source, "rb") as original:
        while True:
            a = member.read(CHUNK)
            b = original.read(CHUNK)
            if a != b:
                return False
            if not a:
                return True


def main():
    archive_path, manifest_path = sys.argv[1], sys.argv[2]
    with open(manifest_path, encoding="utf-8") as manifest:
        expected = [line.rstrip("\n").split("\t") for line in manifest if line.strip()]
    with zipfile.ZipFile(archive_path) as archive:
        bad = archive.testzip()
        if bad is not None:
            sys.exit(f"testzip: bad member {bad!r}")
        infos = archive.infolist()
        names = [info.filename for info in infos]
        if names != [name for name, _ in expected]:
            sys.exit(f"names differ: {names[:10]!r}... against {[n for n, _ in expected][:10]!r}...")
        for info, (name, source) in zip(infos, expected):
            if not source:
                if not info.is_dir():
                    sys.exit(f"{name!r} is not a folder")
                continue
            if info.file_size > LARGE:
                import os
                if info.file_size != os.path.getsize(source):
                    sys.exit(f"{name!r}: size {info.file_size}")
                continue
            if not same_content(archive, info, source):
                sys.exit(f"{name!r}: content differs from {source!r}")
    print(f"zipfile: {len(expected)} members as expected")


if __name__ == "__main__":
    main()
