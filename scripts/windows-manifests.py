#!/usr/bin/python3
"""The winget and Scoop manifests of a kmr release, written from the files
that make dist built, and their checks.

  scripts/windows-manifests.py write DIST VERSION
  scripts/windows-manifests.py check DIST VERSION SCHEMAS

write reads DIST/kmr-VERSION-windows-amd64.zip and .msi (their SHA-256, and
the MSI's product and upgrade codes from its Property table) and writes
  DIST/manifests/k/Kelmora/CLI/VERSION/Kelmora.CLI{,.installer,.locale.en-US}.yaml
  DIST/kmr.json (Scoop)
Everything else comes from packaging/windows/release.conf; the download base
URL there (or KMR_DOWNLOAD_BASE) is the only place a URL is set.

check validates the manifests against the JSON schemas of both formats
(draft-07, offline) and checks that they describe the files in DIST: names,
versions, hashes, product and upgrade codes.
"""
import hashlib
import json
import os
import re
import subprocess
import sys
import time
from pathlib import Path

import yaml

ROOT = Path(__file__).resolve().parent.parent
MANIFEST_VERSION = "1.10.0"
LOCALE = "en-US"


def fail(message):
    print(f"windows-manifests: {message}", file=sys.stderr)
    sys.exit(1)


def settings():
    conf = {}
    for line in (ROOT / "packaging/windows/release.conf").read_text().splitlines():
        if line and not line.startswith("#"):
            key, _, value = line.partition("=")
            conf[key] = value
    base = os.environ.get("KMR_DOWNLOAD_BASE") or conf["DOWNLOAD_BASE"]
    conf["DOWNLOAD_BASE"] = base.rstrip("/")
    return conf


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def msi_properties(path):
    out = subprocess.run(["msiinfo", "export", str(path), "Property"], check=True,
                         capture_output=True, text=True).stdout
    props = {}
    for line in out.splitlines()[3:]:
        key, _, value = line.partition("\t")
        props[key] = value
    return props


def names(version):
    return f"kmr-{version}-windows-amd64.zip", f"kmr-{version}-windows-amd64.msi"


def winget_dir(dist, conf, version):
    ident = conf["WINGET_ID"]
    publisher, _, name = ident.partition(".")
    return dist / "manifests" / publisher[0].lower() / publisher / name / version


def release_date():
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH") or subprocess.run(
        ["git", "-C", str(ROOT), "log", "-1", "--format=%ct"], check=True,
        capture_output=True, text=True).stdout)
    return time.strftime("%Y-%m-%d", time.gmtime(epoch))


def dump_yaml(path, kind, data):
    header = (f"# The winget {kind} manifest of kmr, written by scripts/windows-manifests.py.\n"
              f"# yaml-language-server: $schema=https://aka.ms/winget-manifest.{kind}."
              f"{MANIFEST_VERSION}.schema.json\n\n")
    path.write_text(header + yaml.safe_dump(data, sort_keys=False, allow_unicode=True,
                                            default_flow_style=False, width=1000))


def write(dist, version):
    conf = settings()
    zip_name, msi_name = names(version)
    zip_path, msi_path = dist / zip_name, dist / msi_name
    for p in (zip_path, msi_path):
        if not p.is_file():
            fail(f"{p} is missing")
    props = msi_properties(msi_path)
    if props.get("ProductVersion") != version:
        fail(f"{msi_name} is version {props.get('ProductVersion')}, not {version}")
    base = f"{conf['DOWNLOAD_BASE']}/{version}"
    ident = conf["WINGET_ID"]
    common = {"PackageIdentifier": ident, "PackageVersion": version}

    out = winget_dir(dist, conf, version)
    out.mkdir(parents=True, exist_ok=True)
    dump_yaml(out / f"{ident}.yaml", "version", {
        **common, "DefaultLocale": LOCALE,
        "ManifestType": "version", "ManifestVersion": MANIFEST_VERSION})
    dump_yaml(out / f"{ident}.installer.yaml", "installer", {
        **common,
        "MinimumOSVersion": "10.0.0.0",
        "Commands": ["kmr"],
        "ReleaseDate": release_date(),
        "Installers": [
            {
                "Architecture": "x64",
                "InstallerType": "zip",
                "NestedInstallerType": "portable",
                "NestedInstallerFiles": [{"RelativeFilePath": "kmr.exe", "PortableCommandAlias": "kmr"}],
                "InstallerUrl": f"{base}/{zip_name}",
                "InstallerSha256": sha256(zip_path).upper(),
            },
            {
                "Architecture": "x64",
                "InstallerType": "wix",
                "Scope": "machine",
                "ElevationRequirement": "elevatesSelf",
                "UpgradeBehavior": "install",
                "InstallerUrl": f"{base}/{msi_name}",
                "InstallerSha256": sha256(msi_path).upper(),
                "ProductCode": props["ProductCode"],
                "AppsAndFeaturesEntries": [{
                    "DisplayName": props["ProductName"],
                    "Publisher": props["Manufacturer"],
                    "DisplayVersion": version,
                    "ProductCode": props["ProductCode"],
                    "UpgradeCode": props["UpgradeCode"],
                }],
            },
        ],
        "ManifestType": "installer", "ManifestVersion": MANIFEST_VERSION})
    dump_yaml(out / f"{ident}.locale.{LOCALE}.yaml", "defaultLocale", {
        **common,
        "PackageLocale": LOCALE,
        "Publisher": conf["PUBLISHER"],
        "PublisherUrl": conf["HOMEPAGE"],
        "PublisherSupportUrl": conf["HELP_URL"],
        "PackageName": conf["PRODUCT_NAME"],
        "PackageUrl": conf["HOMEPAGE"],
        "License": conf["LICENSE"],
        "LicenseUrl": conf["LICENSE_URL"],
        "ShortDescription": conf["SHORT_DESCRIPTION"],
        "Moniker": "kmr",
        "Tags": ["cli", "deploy", "hosting"],
        "ManifestType": "defaultLocale", "ManifestVersion": MANIFEST_VERSION})

    # Scoop unpacks an MSI rather than installing it: it takes the zip.
    # checkver finds the newest version in the newest SHA256SUMS, autoupdate
    # takes the hash from that release's SHA256SUMS.
    scoop = {
        "version": version,
        "description": conf["SHORT_DESCRIPTION"],
        "homepage": conf["HOMEPAGE"],
        "license": {"identifier": conf["LICENSE"], "url": conf["LICENSE_URL"]},
        "architecture": {"64bit": {"url": f"{base}/{zip_name}", "hash": sha256(zip_path)}},
        "bin": "kmr.exe",
        "notes": "Tab completion in PowerShell: add the line . \"$dir\\kmr-completion.ps1\" to $PROFILE",
        "checkver": {
            "url": f"{conf['DOWNLOAD_BASE']}/latest/SHA256SUMS",
            "regex": r"kmr-([\d.]+)-windows-amd64\.zip",
        },
        "autoupdate": {
            "architecture": {"64bit": {
                "url": f"{conf['DOWNLOAD_BASE']}/$version/kmr-$version-windows-amd64.zip"}},
            "hash": {"url": "$baseurl/SHA256SUMS", "regex": r"$sha256\s+\*?$basename"},
        },
    }
    (dist / "kmr.json").write_text(json.dumps(scoop, indent=4) + "\n")


def check(dist, version, schemas):
    import jsonschema

    conf = settings()
    problems = []

    def validate(data, schema_file, label):
        schema = json.loads((schemas / schema_file).read_text())
        validator = jsonschema.Draft7Validator(schema, format_checker=jsonschema.FormatChecker())
        for error in sorted(validator.iter_errors(data), key=lambda e: list(e.path)):
            where = "/".join(str(p) for p in error.path) or "(top)"
            problems.append(f"{label}: {where}: {error.message}")

    zip_name, msi_name = names(version)
    zip_hash, msi_hash = sha256(dist / zip_name), sha256(dist / msi_name)
    props = msi_properties(dist / msi_name)
    ident = conf["WINGET_ID"]
    out = winget_dir(dist, conf, version)
    files = {kind: out / name for kind, name in [
        ("version", f"{ident}.yaml"), ("installer", f"{ident}.installer.yaml"),
        ("defaultLocale", f"{ident}.locale.{LOCALE}.yaml")]}
    found = sorted(p.relative_to(dist).as_posix() for p in (dist / "manifests").rglob("*") if p.is_file())
    wanted = sorted(p.relative_to(dist).as_posix() for p in files.values())
    if found != wanted:
        problems.append(f"winget files: {found}, wanted {wanted}")
    docs = {}
    for kind, path in files.items():
        if not path.is_file():
            problems.append(f"{path} is missing")
            continue
        docs[kind] = yaml.safe_load(path.read_text())
        validate(docs[kind], f"winget/manifest.{kind}.{MANIFEST_VERSION}.json", path.name)
        if docs[kind].get("PackageVersion") != version or docs[kind].get("PackageIdentifier") != ident:
            problems.append(f"{path.name}: not {ident} {version}")

    base = f"{conf['DOWNLOAD_BASE']}/{version}"
    installers = {i.get("InstallerType"): i for i in docs.get("installer", {}).get("Installers", [])}
    if sorted(installers) != ["wix", "zip"]:
        problems.append(f"winget installers: {sorted(installers)}, wanted wix and zip")
    for kind, name, digest in (("zip", zip_name, zip_hash), ("wix", msi_name, msi_hash)):
        i = installers.get(kind, {})
        if i.get("InstallerUrl") != f"{base}/{name}":
            problems.append(f"winget {kind} installer: URL {i.get('InstallerUrl')}")
        if i.get("InstallerSha256") != digest.upper():
            problems.append(f"winget {kind} installer: SHA-256 is not {digest.upper()}")
    zip_files = installers.get("zip", {}).get("NestedInstallerFiles")
    if zip_files != [{"RelativeFilePath": "kmr.exe", "PortableCommandAlias": "kmr"}]:
        problems.append(f"winget zip installer: nested files {zip_files}")
    wix = installers.get("wix", {})
    arp = (wix.get("AppsAndFeaturesEntries") or [{}])[0]
    if wix.get("ProductCode") != props["ProductCode"] or arp.get("ProductCode") != props["ProductCode"]:
        problems.append(f"winget wix installer: product code is not the MSI's {props['ProductCode']}")
    if arp.get("UpgradeCode") != props["UpgradeCode"]:
        problems.append(f"winget wix installer: upgrade code is not the MSI's {props['UpgradeCode']}")
    if arp.get("DisplayVersion") != props["ProductVersion"]:
        problems.append("winget wix installer: DisplayVersion is not the MSI's version")

    scoop_path = dist / "kmr.json"
    if not scoop_path.is_file():
        problems.append(f"{scoop_path} is missing")
    else:
        scoop = json.loads(scoop_path.read_text())
        validate(scoop, "scoop/schema.json", "kmr.json")
        arch = scoop.get("architecture", {}).get("64bit", {})
        if scoop.get("version") != version:
            problems.append(f"kmr.json: version {scoop.get('version')}")
        if arch.get("url") != f"{base}/{zip_name}" or arch.get("hash") != zip_hash:
            problems.append("kmr.json: the zip's URL or SHA-256 differs")
        if scoop.get("bin") != "kmr.exe":
            problems.append(f"kmr.json: bin {scoop.get('bin')}")
        # checkver's pattern must find this version in this release's SHA256SUMS.
        sums = (dist / "SHA256SUMS").read_text()
        regex = scoop.get("checkver", {}).get("regex", "")
        match = re.search(regex, sums) if regex else None
        if not match or match.group(1) != version:
            problems.append(f"kmr.json: checkver's regex {regex!r} does not find {version} in SHA256SUMS")
        auto = scoop.get("autoupdate", {})
        auto_url = auto.get("architecture", {}).get("64bit", {}).get("url", "")
        if auto_url.replace("$version", version) != f"{base}/{zip_name}":
            problems.append(f"kmr.json: autoupdate's URL {auto_url} does not give this release's")
        hash_rule = auto.get("hash", {})
        hash_regex = hash_rule.get("regex", "").replace("$sha256", "([a-fA-F0-9]{64})").replace(
            "$basename", re.escape(zip_name))
        match = re.search(hash_regex, sums, re.MULTILINE) if hash_regex else None
        if hash_rule.get("url") != "$baseurl/SHA256SUMS" or not match or match.group(1) != zip_hash:
            problems.append("kmr.json: autoupdate's hash rule does not find the zip's hash in SHA256SUMS")

    for p in problems:
        print(f"windows-manifests: {p}", file=sys.stderr)
    if problems:
        sys.exit(1)


def main():
    args = sys.argv[1:]
    if len(args) == 3 and args[0] == "write":
        write(Path(args[1]), args[2])
    elif len(args) == 4 and args[0] == "check":
        check(Path(args[1]), args[2], Path(args[3]))
    else:
        fail("usage: windows-manifests.py write DIST VERSION | check DIST VERSION SCHEMAS")


if __name__ == "__main__":
    main()
