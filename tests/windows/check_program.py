#!/usr/bin/python3
"""Checks an installed Windows program's resources, as Explorer reads them:
version information with the project's version and names, the icon the Linux
build has in every size, and the application manifest.

    check_program.py EXE VERSION ART_DIR
"""
import io
import os
import struct
import sys
import xml.etree.ElementTree as ET

import pefile

RT_ICON, RT_GROUP_ICON, RT_MANIFEST = 3, 14, 24


def resources(pe, kind):
    """{id: bytes} of the resources of one type (first language each)."""
    out = {}
    for entry in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if entry.id != kind:
            continue
        for name in entry.directory.entries:
            data = name.directory.entries[0].data.struct
            out[name.id] = pe.get_data(data.OffsetToData, data.Size)
    return out


def main(exe, version, art):
    program = os.path.splitext(os.path.basename(exe))[0]
    pe = pefile.PE(exe)
    faults = []

    def expect(ok, what):
        if not ok:
            faults.append(what)

    # Version information: Properties > Details.
    strings = {}
    for info in getattr(pe, "FileInfo", [[]])[0]:
        if info.Key == b"StringFileInfo":
            for table in info.StringTable:
                strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    for key, want in [("FileVersion", version), ("ProductVersion", version),
                      ("ProductName", "Brimal Terminal"),
                      ("CompanyName", "The brimal-terminal developers"),
                      ("OriginalFilename", program + ".exe"), ("InternalName", program)]:
        expect(strings.get(key) == want, f"{key} is {strings.get(key)!r}, not {want!r}")
    expect("Apache License 2.0" in strings.get("LegalCopyright", ""),
           f"LegalCopyright {strings.get('LegalCopyright')!r} names no licence")
    expect(strings.get("FileDescription"), "no FileDescription")
    fixed = pe.VS_FIXEDFILEINFO[0]
    numbers = [int(n) for n in version.split(".")] + [0]
    expect((fixed.FileVersionMS, fixed.FileVersionLS) ==
           (numbers[0] << 16 | numbers[1], numbers[2] << 16 | numbers[3]),
           f"the fixed file version is {fixed.FileVersionMS:#x}.{fixed.FileVersionLS:#x}")

    # The icon group: one entry per size, the largest the Linux build's PNG.
    groups = resources(pe, RT_GROUP_ICON)
    icons = resources(pe, RT_ICON)
    expect(len(groups) == 1, f"{len(groups)} icon groups")
    if groups:
        group = next(iter(groups.values()))
        _, kind, count = struct.unpack_from("<HHH", group)
        sizes = {}
        for i in range(count):
            width, _, _, _, _, _, _, icon_id = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
            sizes[width or 256] = icons.get(icon_id)
        expect(kind == 1 and sorted(sizes) == [16, 32, 48, 64, 128, 256],
               f"the icon's sizes are {sorted(sizes)}")
        with open(os.path.join(art, "icon-256.png"), "rb") as f:
            expect(sizes.get(256) == f.read(), "the 256-pixel icon is not the Linux build's")

    # The manifest.
    manifests = resources(pe, RT_MANIFEST)
    expect(list(manifests) == [1], f"manifests {list(manifests)}")
    if manifests:
        root = ET.parse(io.BytesIO(manifests[1])).getroot()
        text = {el.tag.split("}")[1]: (el.text or "").strip() for el in root.iter()}
        expect(text.get("dpiAwareness") == "PerMonitorV2", "not per-monitor DPI aware")
        expect(text.get("activeCodePage") == "UTF-8", "no UTF-8 code page")
        ids = [el.attrib for el in root.iter() if el.tag.endswith("assemblyIdentity")]
        expect(any(i.get("name") == "Microsoft.Windows.Common-Controls" and
                   i.get("version") == "6.0.0.0" for i in ids), "no common controls 6")
        expect(any(el.attrib.get("Id") == "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"
                   for el in root.iter() if el.tag.endswith("supportedOS")),
               "Windows 10 is not among the supported systems")

    for fault in faults:
        print(f"{exe}: {fault}", file=sys.stderr)
    if not faults:
        print(f"{program}.exe: version {version}, icon {sorted(sizes)}, manifest checked")
    return 1 if faults else 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
