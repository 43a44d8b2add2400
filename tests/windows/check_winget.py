#!/usr/bin/python3
"""Checks the winget manifests the build filled in against the 1.6 schemas
kept in packaging/winget/schemas/, and against the installer they describe.

    check_winget.py MANIFEST_DIR SCHEMA_DIR MSI PRODUCT_CODE UPGRADE_CODE
"""
import glob
import hashlib
import json
import os
import sys
import urllib.parse

import jsonschema
import yaml

SCHEMAS = {"version": "manifest.version.1.6.0.json",
           "defaultLocale": "manifest.defaultLocale.1.6.0.json",
           "installer": "manifest.installer.1.6.0.json"}


def main(manifest_dir, schema_dir, msi, product_code, upgrade_code):
    faults = []
    manifests = {}
    for path in sorted(glob.glob(os.path.join(manifest_dir, "*.yaml"))):
        with open(path, encoding="utf-8") as f:
            manifest = yaml.safe_load(f)
        kind = manifest.get("ManifestType")
        if kind not in SCHEMAS:
            faults.append(f"{path}: ManifestType {kind!r}")
            continue
        with open(os.path.join(schema_dir, SCHEMAS[kind]), encoding="utf-8") as f:
            schema = json.load(f)
        validator = jsonschema.Draft7Validator(schema)
        for error in sorted(validator.iter_errors(manifest), key=str):
            faults.append(f"{path}: {'/'.join(map(str, error.path))}: {error.message}")
        if any("@" in str(v) for v in manifest.values()):
            faults.append(f"{path}: a placeholder is left")
        manifests[kind] = manifest
    if sorted(manifests) != sorted(SCHEMAS):
        faults.append(f"manifests {sorted(manifests)}, not {sorted(SCHEMAS)}")
    else:
        ids = {(m["PackageIdentifier"], m["PackageVersion"]) for m in manifests.values()}
        if len(ids) != 1:
            faults.append(f"the manifests name different packages: {sorted(ids)}")
        installer = manifests["installer"]
        with open(msi, "rb") as f:
            sha256 = hashlib.sha256(f.read()).hexdigest()
        entry = installer["Installers"][0]
        if entry["InstallerSha256"].lower() != sha256:
            faults.append(f"InstallerSha256 {entry['InstallerSha256']}, the MSI's is {sha256}")
        host = urllib.parse.urlparse(entry["InstallerUrl"]).hostname or ""
        if not host.endswith(".invalid"):
            faults.append(f"the download address {entry['InstallerUrl']} is not a placeholder")
        if not entry["InstallerUrl"].endswith("/" + os.path.basename(msi)):
            faults.append(f"the download address {entry['InstallerUrl']} is not the MSI's name")
        apps = installer["AppsAndFeaturesEntries"][0]
        for what, value, want in [("ProductCode", installer.get("ProductCode"), product_code),
                                  ("the entry's ProductCode", apps.get("ProductCode"), product_code),
                                  ("UpgradeCode", apps.get("UpgradeCode"), upgrade_code)]:
            if value != want:
                faults.append(f"{what} {value}, the MSI's is {want}")
    for fault in faults:
        print(fault, file=sys.stderr)
    if not faults:
        print(f"{manifest_dir}: the winget manifests match the 1.6 schemas and the MSI")
    return 1 if faults else 0


if __name__ == "__main__":
    if len(sys.argv) != 6:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
