#!/usr/bin/env python3
"""check_resources.py EXE VERSION: reads back what Windows reads from EXE
before it runs it. Its manifest: the UTF-8 code page, long paths, the Windows
versions it was written for, and no elevation; its version resource: file
and product version VERSION, in the fixed part and as text, with its names."""
import sys
import xml.etree.ElementTree as ET

import pefile

RT_MANIFEST = 24
RT_VERSION = 16
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
SETTINGS_2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
SETTINGS_2019 = "{http://schemas.microsoft.com/SMI/2019/WindowsSettings}"
COMPATIBILITY = "{urn:schemas-microsoft-com:compatibility.v1}"
# Windows 7, 8, 8.1, and 10 and 11.
SUPPORTED_OS = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
}

failures = []


def expect(what, actual, expected):
    if actual != expected:
        failures.append(f"{what}: {actual!r}, not {expected!r}")


def resource(pe, kind, number):
    """The data of resource kind/number (any language), or None."""
    for entry in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if entry.id != kind:
            continue
        for named in entry.directory.entries:
            if named.id == number:
                data = named.directory.entries[0].data.struct
                return pe.get_data(data.OffsetToData, data.Size)
    return None


def check_manifest(pe):
    text = resource(pe, RT_MANIFEST, 1)
    if text is None:
        failures.append("no manifest (RT_MANIFEST 1)")
        return
    root = ET.fromstring(text)
    settings = root.find(f"{ASM_V3}application/{ASM_V3}windowsSettings")
    if settings is None:
        failures.append("the manifest has no windowsSettings")
        return
    expect("activeCodePage", settings.findtext(f"{SETTINGS_2019}activeCodePage"), "UTF-8")
    expect("longPathAware", settings.findtext(f"{SETTINGS_2016}longPathAware"), "true")
    found = {os.get("Id") for os in root.iter(f"{COMPATIBILITY}supportedOS")}
    expect("supportedOS", sorted(found), sorted(SUPPORTED_OS))
    levels = [level.get("level") for level in root.iter(f"{ASM_V3}requestedExecutionLevel")]
    expect("requestedExecutionLevel", levels, ["asInvoker"])


def check_version(pe, version):
    if resource(pe, RT_VERSION, 1) is None:
        failures.append("no version resource (RT_VERSION 1)")
        return
    parts = [int(p) for p in version.split(".")] + [0]
    ms, ls = (parts[0] << 16) | parts[1], (parts[2] << 16) | parts[3]
    fixed = pe.VS_FIXEDFILEINFO[0]
    expect("FILEVERSION", (fixed.FileVersionMS, fixed.FileVersionLS), (ms, ls))
    expect("PRODUCTVERSION", (fixed.ProductVersionMS, fixed.ProductVersionLS), (ms, ls))
    strings = {}
    for info in pe.FileInfo[0]:
        if info.Key == b"StringFileInfo":
            for table in info.StringTable:
                strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    expect("FileVersion", strings.get("FileVersion"), version)
    expect("ProductVersion", strings.get("ProductVersion"), version)
    expect("ProductName", strings.get("ProductName"), "flasher")
    expect("OriginalFilename", strings.get("OriginalFilename"), "flasher-winusb.exe")
    if not strings.get("FileDescription"):
        failures.append("no FileDescription")


def main():
    exe, version = sys.argv[1], sys.argv[2]
    pe = pefile.PE(exe)
    if not hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"):
        print(f"{exe}: no resources", file=sys.stderr)
        return 1
    check_manifest(pe)
    check_version(pe, version)
    for failure in failures:
        print(f"{exe}: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
