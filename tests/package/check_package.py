#!/usr/bin/python3
"""Checks the built Debian package (scripts/package) as it would be shipped:

- its files: exactly the expected paths, owned by root, directories 0755, files 0644 and the
  program 0755;
- its control fields: name, the project's version, and dependencies that cover every library
  the program links (what dpkg-shlibdeps found) beside the helper programs it runs;
- the desktop entry (desktop-file-validate), the AppStream metadata (appstreamcli validate
  --no-net) and what they name: the program, the icon in every size, the desktop entry;
- the icons: each PNG has the size of its folder;
- the manual page: it formats without warnings and names every option and environment switch
  of README's tables, and the version;
- lintian: no error (its warnings and notes are printed).

Usage: check_package.py PACKAGE.deb   Prints one line per failure; exits 1 on any.
"""

import gzip
import pathlib
import re
import subprocess
import sys
import tempfile

from PIL import Image

ROOT = pathlib.Path(__file__).resolve().parents[2]
NAME = "sorveldesk"
ICON_SIZES = [16, 22, 24, 32, 48, 64, 128, 256, 512]

failures = []


def fail(msg):
    failures.append(msg)
    print("FAIL:", msg)


def run(*args, check=False):
    p = subprocess.run(list(args), capture_output=True, text=True)
    if check and p.returncode != 0:
        fail(f"{' '.join(args)} exited {p.returncode}: {p.stdout}{p.stderr}")
    return p


def project_value(pattern):
    m = re.search(pattern, (ROOT / "CMakeLists.txt").read_text())
    return m.group(1) if m else None


def expected_paths(appstream_id):
    files = {
        f"usr/bin/{NAME}": 0o755,
        f"usr/share/applications/{NAME}.desktop": 0o644,
        f"usr/share/metainfo/{appstream_id}.metainfo.xml": 0o644,
        f"usr/share/man/man1/{NAME}.1.gz": 0o644,
        f"usr/share/doc/{NAME}/copyright": 0o644,
        f"usr/share/doc/{NAME}/changelog.gz": 0o644,
        f"usr/share/icons/hicolor/scalable/apps/{NAME}.svg": 0o644,
    }
    for s in ICON_SIZES:
        files[f"usr/share/icons/hicolor/{s}x{s}/apps/{NAME}.png"] = 0o644
    dirs = set()
    for f in files:
        parts = f.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            dirs.add("/".join(parts[:i]))
    return files, dirs


def mode_bits(perm):
    """'-rwxr-xr-x' -> 0o755 (no set-id or sticky bits expected; they would show as s/t)."""
    bits = 0
    for i, ch in enumerate(perm[1:10]):
        if ch not in "-rwx":
            return None
        if ch != "-":
            bits |= 1 << (8 - i)
    return bits


def check_contents(deb, appstream_id):
    files, dirs = expected_paths(appstream_id)
    seen_files, seen_dirs = {}, set()
    for line in run("dpkg-deb", "--contents", deb, check=True).stdout.splitlines():
        fields = line.split(None, 5)
        perm, owner, path = fields[0], fields[1], fields[5]
        path = path.removeprefix("./").rstrip("/")
        if not path:
            continue
        if owner != "root/root":
            fail(f"{path}: owned by {owner}, not root/root")
        bits = mode_bits(perm)
        if perm[0] == "d":
            seen_dirs.add(path)
            if bits != 0o755:
                fail(f"{path}/: mode {perm}, not drwxr-xr-x")
        elif perm[0] == "-":
            seen_files[path] = bits
        else:
            fail(f"{path}: not a regular file or directory ({perm})")
    for path, want in files.items():
        if path not in seen_files:
            fail(f"missing from the package: {path}")
        elif seen_files[path] != want:
            fail(f"{path}: mode {oct(seen_files[path] or 0)}, not {oct(want)}")
    for path in sorted(set(seen_files) - set(files)):
        fail(f"unexpected file in the package: {path}")
    for path in sorted(seen_dirs ^ dirs):
        fail(f"directory {'unexpected in' if path in seen_dirs else 'missing from'} the package: {path}")


def linked_packages(binary):
    """The Debian packages of the libraries the program links itself (its NEEDED entries),
    found where the loader finds them."""
    needed = set(re.findall(r"^\s*NEEDED\s+(\S+)$", run("objdump", "-p", binary, check=True).stdout, re.M))
    if not needed:
        fail("the program links no library (objdump found no NEEDED entry)")
    packages = set()
    for line in run("ldd", binary, check=True).stdout.splitlines():
        m = re.match(r"\s*(\S+) => (/\S+)", line)
        if not m or m.group(1) not in needed:
            continue
        path = pathlib.Path(m.group(2))
        owner = None
        for candidate in (str(path), str(path.resolve()), "/usr" + str(path) if not str(path).startswith("/usr") else str(path)[4:]):
            p = run("dpkg-query", "-S", candidate)
            if p.returncode == 0:
                owner = p.stdout.split(":")[0].strip()
                break
        if owner is None:
            fail(f"no package owns {m.group(1)} ({path})")
        else:
            packages.add(owner)
    return packages


def check_control(deb, tree):
    version = project_value(r"project\(SorvelDesk VERSION ([0-9.]+)")
    fields = {}
    for key in ("Package", "Version", "Architecture", "Depends", "Maintainer", "Section"):
        fields[key] = run("dpkg-deb", "-f", deb, key, check=True).stdout.strip()
    if fields["Package"] != NAME:
        fail(f"Package is {fields['Package']!r}")
    if fields["Version"] != version:
        fail(f"Version is {fields['Version']!r}, the project's is {version!r}")
    arch = run("dpkg", "--print-architecture", check=True).stdout.strip()
    if fields["Architecture"] != arch:
        fail(f"Architecture is {fields['Architecture']!r}, not {arch!r}")
    depends = {d.split()[0] for alt in fields["Depends"].split(",") for d in alt.split("|")}
    for pkg in sorted(linked_packages(str(tree / "usr/bin" / NAME))):
        if pkg not in depends:
            fail(f"Depends lacks {pkg}, which holds a library the program links")
    # The programs the client runs as children.
    for helper, program in (("xclip", "xclip"), ("xdg-utils", "xdg-open")):
        if helper not in depends:
            fail(f"Depends lacks {helper} (the program runs {program})")


def desktop_entry(path):
    entry = {}
    for line in path.read_text().splitlines():
        if "=" in line and not line.startswith("#"):
            k, v = line.split("=", 1)
            entry[k.strip()] = v.strip()
    return entry


def check_desktop_and_metainfo(tree, appstream_id):
    desktop = tree / f"usr/share/applications/{NAME}.desktop"
    metainfo = tree / f"usr/share/metainfo/{appstream_id}.metainfo.xml"
    p = run("desktop-file-validate", str(desktop))
    if p.returncode != 0 or p.stdout.strip():
        fail(f"desktop-file-validate: {p.stdout}{p.stderr}")
    p = run("appstreamcli", "validate", "--no-net", str(metainfo))
    if p.returncode != 0:
        fail(f"appstreamcli validate: {p.stdout}{p.stderr}")
    # What the entry and the metadata name is in the package.
    entry = desktop_entry(desktop)
    if entry.get("Exec", "").split()[0:1] != [NAME] or not (tree / "usr/bin" / entry["Exec"].split()[0]).is_file():
        fail(f"desktop entry: Exec={entry.get('Exec')!r} is not the installed program")
    if entry.get("Icon") != NAME:
        fail(f"desktop entry: Icon={entry.get('Icon')!r}")
    if "RemoteAccess" not in entry.get("Categories", "").split(";"):
        fail(f"desktop entry: Categories={entry.get('Categories')!r} lack RemoteAccess")
    if not entry.get("StartupWMClass"):
        fail("desktop entry: no StartupWMClass")
    text = metainfo.read_text()
    m = re.search(r'<launchable type="desktop-id">([^<]+)</launchable>', text)
    if not m or not (tree / "usr/share/applications" / m.group(1)).is_file():
        fail(f"metainfo: the launchable {m.group(1) if m else None!r} is not in the package")
    version = project_value(r"project\(SorvelDesk VERSION ([0-9.]+)")
    if f'<release version="{version}"' not in text:
        fail(f"metainfo: no release {version}")
    # The screenshots it names are the ones kept in data/screenshots/.
    for shot in re.findall(r"<image[^>]*>[^<]*/screenshots/([^<]+)</image>", text):
        if not (ROOT / "data" / "screenshots" / shot).is_file():
            fail(f"metainfo: screenshot {shot} is not in data/screenshots/")


def check_icons(tree):
    for s in ICON_SIZES:
        png = tree / f"usr/share/icons/hicolor/{s}x{s}/apps/{NAME}.png"
        if png.is_file():
            with Image.open(png) as im:
                if im.size != (s, s):
                    fail(f"{png.relative_to(tree)}: {im.size[0]}x{im.size[1]}, not {s}x{s}")
    svg = tree / f"usr/share/icons/hicolor/scalable/apps/{NAME}.svg"
    if svg.is_file():
        with tempfile.TemporaryDirectory() as d:
            out = pathlib.Path(d) / "icon.png"
            p = run("rsvg-convert", "-w", "40", "-h", "40", "-o", str(out), str(svg))
            if p.returncode != 0 or not out.is_file():
                fail(f"the SVG icon does not render: {p.stderr.strip()}")


def readme_names():
    """Options (first column of the option table) and environment switches of README."""
    options, switches = set(), set()
    table = None
    for line in (ROOT / "README.md").read_text().splitlines():
        if line.startswith("| Option |"):
            table = options
        elif line.startswith("| Variable |"):
            table = switches
        elif not line.startswith("|"):
            table = None
        elif table is not None and not line.startswith("|---"):
            first = line.split("|")[1]
            for name in re.findall(r"`([^`]+)`", first):
                table.add(re.split(r"[ =]", name)[0] + ("=" if "=" in name else ""))
    return options, switches


def check_manual(tree):
    page = tree / f"usr/share/man/man1/{NAME}.1.gz"
    roff = gzip.decompress(page.read_bytes()).decode()
    p = subprocess.run(["groff", "-man", "-Tutf8", "-P-cbou", "-rLL=250n", "-rHY=0", "-ww"],
                       input=roff, capture_output=True, text=True)
    if p.returncode != 0 or p.stderr.strip():
        fail(f"manual page: groff: {p.stderr.strip()}")
    text = p.stdout
    p = run("man", "--warnings", "-l", str(page))
    if p.returncode != 0 or p.stderr.strip():
        fail(f"manual page: man --warnings: {p.stderr.strip()}")
    options, switches = readme_names()
    if not options or not switches:
        fail("README: option or environment switch table not found")
    words = set(re.findall(r"[A-Za-z0-9_-]+=?", text))
    for name in sorted(options | switches):
        if name not in words:
            fail(f"manual page: README's {name} is missing")
    for section in ("OPTIONS", "ENVIRONMENT", "FILES", "EXIT STATUS"):
        if not re.search(rf"^{section}$", text, re.M):
            fail(f"manual page: no {section} section")
    for path in ("resume.log", "elevated.log", "session.json", "sorveldesk-downloads"):
        if path not in text:
            fail(f"manual page: FILES does not name {path}")
    version = project_value(r"project\(SorvelDesk VERSION ([0-9.]+)")
    if f"SorvelDesk {version}" not in text:
        fail(f"manual page: version {version} not shown")


def check_lintian(deb):
    p = run("lintian", "--info", "--display-info", "--pedantic", "--no-tag-display-limit", deb)
    tags = [l for l in p.stdout.splitlines() if re.match(r"^[EWIPX]: ", l)]
    for l in tags:
        print("lintian:", l)
    errors = [l for l in tags if l.startswith("E: ")]
    if errors:
        fail(f"lintian reports {len(errors)} error(s)")
    if p.returncode not in (0, 1) or (p.returncode == 1 and not errors):
        fail(f"lintian exited {p.returncode}: {p.stderr.strip()}")


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    deb = sys.argv[1]
    appstream_id = project_value(r"set\(SORVEL_APPSTREAM_ID ([^)\s]+)\)")
    with tempfile.TemporaryDirectory(prefix="sd-package-") as d:
        tree = pathlib.Path(d)
        run("dpkg-deb", "-x", deb, str(tree), check=True)
        check_contents(deb, appstream_id)
        check_control(deb, tree)
        check_desktop_and_metainfo(tree, appstream_id)
        check_icons(tree)
        check_manual(tree)
    check_lintian(deb)
    print(f"package {deb}: {'FAILED' if failures else 'all checks passed'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
