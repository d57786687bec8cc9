#!/usr/bin/env python3
"""Checks of what is shipped: the Debian packages CPack makes from the install
rules (cmake/packaging.cmake) and the Windows zip (scripts/package-windows.sh).

  build     fresh Release configure and build in WORK/build, then cpack -G DEB
  lintian   lintian on every package: no error, no warning outside ACCEPTED_WARNINGS
  contents  dpkg-deb -c: exactly the expected paths, modes and owners; the
            shipped files' bytes against their sources; md5sums
  install   each role's package with tq-collect's, dpkg --root into an empty
            root: exactly its files, its own user alone; dpkg -r leaves the user
  fields    dpkg-deb -I: control fields, Depends against the libraries linked
  programs  the programs extracted with dpkg-deb -x run as documented
  man       the packaged manual pages render without warnings and agree with
            the programs
  release   scripts/release.sh twice, in different directories, times and umasks:
            every artefact byte for byte the same; --linux-only makes the
            same packages alone
  windows   the zip: names, INSTRUKCJA.txt's encoding and line ends, SHA256SUMS,
            a 32-bit console tq-submit.exe

Each check prints one line per row of its table and fails if any row fails.
"""

import argparse
import gzip
import hashlib
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

# tq-collect's roles, a package each: its system user (deploy/systemd/<user>.sysusers),
# its units with their env files, its nginx files and its alert rules
# (deploy/prometheus/<package>.rules.yml). The read-only copy runs as the
# mirror's user. The program itself is the tq-collect package's.
ROLE_FILES = {
    "tq-collect-log": {"user": "tq-collect", "units": ("tq-collect",),
                       "nginx": ("tq-collect", "tq-collect-main", "tq-collect-default")},
    "tq-collect-witness": {"user": "tq-collect-witness", "units": ("tq-collect-witness",),
                           "nginx": ("tq-collect-witness", "tq-collect-default")},
    "tq-collect-mirror": {"user": "tq-collect-mirror",
                          "units": ("tq-collect-mirror", "tq-collect-copy"),
                          "nginx": ("tq-collect-copy", "tq-collect-default")},
}
ROLE_PACKAGES = tuple(ROLE_FILES)
PACKAGES = ("tq-submit", "tq-collect") + ROLE_PACKAGES
# What each unit runs.
UNIT_COMMANDS = {"tq-collect": "serve", "tq-collect-witness": "witness",
                 "tq-collect-mirror": "mirror", "tq-collect-copy": "serve --read-only"}

# Lintian warnings that are accepted, with the reason. Anything else fails.
ACCEPTED_WARNINGS = {}

def role_files(package):
    """Every file of a role's package: path -> "file" (all 0644)."""
    role = ROLE_FILES[package]
    docs = f"usr/share/doc/{package}"
    return {
        f"{docs}/copyright": "file",
        f"{docs}/changelog.gz": "file",
        **{f"lib/systemd/system/{unit}.service": "file" for unit in role["units"]},
        **{f"{docs}/examples/{unit}.env": "file" for unit in role["units"]},
        **{f"{docs}/examples/{site}.conf": "file" for site in role["nginx"]},
        f"usr/lib/sysusers.d/{role['user']}.conf": "file",
        f"usr/share/tq-collect/prometheus/{package}.rules.yml": "file",
    }


def role_sources(package):
    """A role's shipped files -> (their source, how stored); units aside (rewritten)."""
    role = ROLE_FILES[package]
    docs = f"usr/share/doc/{package}"
    return {
        f"{docs}/copyright": ("packaging/debian/copyright", "same"),
        f"{docs}/changelog.gz": ("packaging/debian/changelog", "gzip"),
        **{f"{docs}/examples/{unit}.env": (f"deploy/systemd/{unit}.env", "same")
           for unit in role["units"]},
        **{f"{docs}/examples/{site}.conf": (f"deploy/nginx/{site}.conf", "same")
           for site in role["nginx"]},
        f"usr/lib/sysusers.d/{role['user']}.conf": (f"deploy/systemd/{role['user']}.sysusers", "same"),
        f"usr/share/tq-collect/prometheus/{package}.rules.yml":
            (f"deploy/prometheus/{package}.rules.yml", "same"),
    }


# Every regular file in each package: path -> "exec" (0755) or "file" (0644).
# Directories are exactly these files' parents, all 0755.
EXPECTED_FILES = {
    "tq-submit": {
        "usr/bin/tq-submit": "exec",
        "usr/share/man/man1/tq-submit.1.gz": "file",
        "usr/share/doc/tq-submit/copyright": "file",
        "usr/share/doc/tq-submit/changelog.gz": "file",
    },
    "tq-collect": {
        "usr/bin/tq-collect": "exec",
        "usr/share/man/man1/tq-collect.1.gz": "file",
        "usr/share/doc/tq-collect/copyright": "file",
        "usr/share/doc/tq-collect/changelog.gz": "file",
    },
    **{package: role_files(package) for package in ROLE_PACKAGES},
}

# Shipped file -> (source in the repository, how it is stored: "same" or "gzip").
SHIPPED_FROM = {
    "tq-submit": {
        "usr/share/man/man1/tq-submit.1.gz": ("man/tq-submit.1", "gzip"),
        "usr/share/doc/tq-submit/copyright": ("packaging/debian/copyright", "same"),
        "usr/share/doc/tq-submit/changelog.gz": ("packaging/debian/changelog", "gzip"),
    },
    "tq-collect": {
        "usr/share/man/man1/tq-collect.1.gz": ("man/tq-collect.1", "gzip"),
        "usr/share/doc/tq-collect/copyright": ("packaging/debian/copyright", "same"),
        "usr/share/doc/tq-collect/changelog.gz": ("packaging/debian/changelog", "gzip"),
    },
    **{package: role_sources(package) for package in ROLE_PACKAGES},
}

CONTROL_MEMBERS = {
    "tq-submit": {"control", "md5sums"},
    "tq-collect": {"control", "md5sums"},
    **{package: {"control", "md5sums", "postinst", "postrm"} for package in ROLE_PACKAGES},
}

# Dialogue texts the manual page and INSTRUKCJA.txt quote, and where the
# programs print them.
DIALOGUE = [
    ("Czy to poprawny konkurs?", "client/main.cc"),
    ("Czy wysłać przez Internet?", "client/main.cc"),
    ("OK!", "client/main.cc"),
    ("Błąd!", "client/main.cc"),
    ("Wystąpił błąd", "client/main.cc"),
    ("Aby zakończyć pracę programu naciśnij enter", "client/main.cc"),
    ("Przyjęto zgłoszenie nr", "server/log/receipt.cc"),
]

HAND_EXEC_START = "ExecStart=/usr/local/bin/tq-collect "
PACKAGED_EXEC_START = "ExecStart=/usr/bin/tq-collect "

# After the school stage: tq-submit asks the contest question first.
AFTER_CUTOFF = "2026-12-01 12:00:00"


class Table:
    """Rows of one check; each row passes or fails with a reason."""

    def __init__(self, title):
        self.title = title
        self.failures = 0
        self.rows = 0
        print(f"== {title}")

    def row(self, name, passed, detail=""):
        self.rows += 1
        if not passed:
            self.failures += 1
        line = f"{'ok  ' if passed else 'FAIL'} {name}"
        if detail and not passed:
            line += f"\n       {detail}"
        print(line, flush=True)
        return passed

    def equal(self, name, actual, expected):
        return self.row(name, actual == expected, f"got {actual!r}, expected {expected!r}")

    def finish(self):
        if self.rows == 0:
            print(f"FAIL {self.title}: no row was checked")
            return 1
        print(f"{self.rows - self.failures} passed, {self.failures} failed")
        return 1 if self.failures else 0


def run(argv, **kwargs):
    kwargs.setdefault("capture_output", True)
    return subprocess.run(argv, **kwargs)


def need_tools(*tools):
    missing = [tool for tool in tools if shutil.which(tool) is None]
    if missing:
        sys.exit(f"missing {', '.join(missing)} (scripts/install-deps.sh test installs them)")


def project_version(source):
    text = (source / "CMakeLists.txt").read_text()
    match = re.search(r"project\(\s*tq-submit\b[^)]*\bVERSION\s+(\d+\.\d+\.\d+)", text)
    if not match:
        sys.exit("no VERSION x.y.z in the project() call of CMakeLists.txt")
    return match.group(1)


def architecture():
    return run(["dpkg", "--print-architecture"], text=True, check=True).stdout.strip()


def package_architecture(package):
    """The roles' packages hold no program: Architecture all."""
    return "all" if package in ROLE_PACKAGES else architecture()


def deb_path(work, source, package):
    return work / "build" / f"{package}_{project_version(source)}_{package_architecture(package)}.deb"


def debs(work, source):
    paths = {package: deb_path(work, source, package) for package in PACKAGES}
    for package, path in paths.items():
        if not path.is_file():
            sys.exit(f"{path} is missing: the packaging build did not make {package}")
    return paths


def extracted(work, source, package, check):
    """The package's files, unpacked into WORK/<check>-<package> (checks run in parallel)."""
    root = work / f"{check}-{package}"
    if root.exists():
        shutil.rmtree(root)
    root.mkdir(parents=True)
    run(["dpkg-deb", "-x", str(deb_path(work, source, package)), str(root)], check=True)
    return root


def control_fields(deb):
    text = run(["dpkg-deb", "-f", str(deb)], text=True, check=True).stdout
    fields, name = {}, None
    for line in text.splitlines():
        if line.startswith((" ", "\t")) and name:
            fields[name] += "\n" + line
        elif ":" in line:
            name, value = line.split(":", 1)
            fields[name] = value.strip()
    return fields


def dependency_names(depends):
    names = set()
    for clause in filter(None, (piece.strip() for piece in depends.split(","))):
        for alternative in clause.split("|"):
            names.add(re.split(r"[\s(:]", alternative.strip(), maxsplit=1)[0])
    return names


def needed_libraries(binary):
    headers = run(["objdump", "-p", str(binary)], text=True, check=True).stdout
    return re.findall(r"^\s*NEEDED\s+(\S+)", headers, re.MULTILINE)


def package_of_library(soname):
    """The installed Debian package that holds the library the loader finds."""
    cache = run(["ldconfig", "-p"], text=True, check=True).stdout
    arch_tag = "x86-64" if architecture() == "amd64" else ""
    for line in cache.splitlines():
        match = re.match(rf"\s*{re.escape(soname)} \(([^)]*)\) => (\S+)", line)
        if not match or (arch_tag and arch_tag not in match.group(1)):
            continue
        path = match.group(2)
        candidates = [path, os.path.realpath(path)]
        for candidate in list(candidates):
            if candidate.startswith("/usr/"):
                candidates.append(candidate[len("/usr"):])
            else:
                candidates.append("/usr" + candidate)
        for candidate in candidates:
            owner = run(["dpkg", "-S", candidate], text=True)
            if owner.returncode == 0:
                return owner.stdout.split(":", 1)[0].split(",")[0].strip()
    return None


# ---------------------------------------------------------------- build

def cmd_build(args):
    need_tools("dpkg-deb", "dpkg-shlibdeps", "dpkg-buildflags", "gzip")
    work, source = args.work, args.source
    build = work / "build"
    if build.exists():
        shutil.rmtree(build)
    build.mkdir(parents=True)
    log = work / "build.log"

    # Debian's own hardening flags, as a Debian build would use them.
    # Without -g, as scripts/release.sh: the packages are stripped anyway.
    env = dict(os.environ, DEB_BUILD_MAINT_OPTIONS="hardening=+all",
               DEB_CXXFLAGS_MAINT_STRIP="-g")
    flags = {}
    for name in ("CPPFLAGS", "CXXFLAGS", "LDFLAGS"):
        flags[name] = run(["dpkg-buildflags", "--get", name], text=True, env=env,
                          check=True).stdout.strip()
    env["CXXFLAGS"] = f"{flags['CXXFLAGS']} {flags['CPPFLAGS']}"
    env["LDFLAGS"] = flags["LDFLAGS"]

    steps = [
        [args.cmake, "-S", str(source), "-B", str(build), "-G", args.generator,
         "-DCMAKE_BUILD_TYPE=Release", "-DTQ_TESTS=OFF"],
        [args.cmake, "--build", str(build), "-j", str(args.jobs)],
        [args.cpack, "-G", "DEB", "--config", str(build / "CPackConfig.cmake")],
    ]
    with log.open("w") as out:
        for step in steps:
            out.write("$ " + " ".join(step) + "\n")
            out.flush()
            done = subprocess.run(step, cwd=build, env=env, stdout=out, stderr=subprocess.STDOUT)
            if done.returncode != 0:
                out.close()
                print(log.read_text()[-6000:])
                sys.exit(f"failed ({done.returncode}): {' '.join(step)}; whole log in {log}")

    table = Table("packaging build")
    made = sorted(path.name for path in build.glob("*.deb"))
    expected = sorted(deb_path(work, source, package).name for package in PACKAGES)
    table.equal("exactly the five packages, named <package>_<version>_<arch>.deb", made, expected)
    return table.finish()


# ---------------------------------------------------------------- lintian

def cmd_lintian(args):
    need_tools("lintian")
    paths = debs(args.work, args.source)
    # JSON output names every package lintian looked at, even one with no tag.
    # Exit 2 is --fail-on's (an error tag, counted below); 1 is lintian's own failure.
    done = run(["lintian", "--exp-output", "format=json", "--display-info",
                "--tag-display-limit", "0", "--fail-on", "error", *map(str, paths.values())],
               text=True)
    table = Table("lintian")
    try:
        groups = json.loads(done.stdout)["groups"]
    except (ValueError, KeyError) as error:
        table.row("lintian's report is readable", False,
                  f"{error}; exit {done.returncode}: {done.stderr.strip()[-2000:]}")
        return table.finish()
    table.row("lintian ran to the end", done.returncode in (0, 2),
              f"exit {done.returncode}: {done.stderr.strip()[-2000:]}")
    hints = {}
    for group in groups:
        for checked in group.get("input_files", []):
            hints[Path(checked["path"]).name] = checked.get("hints", [])
    print("lintian:")
    for package, path in paths.items():
        found = hints.get(path.name)
        if not table.row(f"{package}: checked by lintian", found is not None, f"{path.name} not in the report"):
            continue
        lines = [f"{hint['visibility'][0].upper()}: {package}: {hint['tag']} {hint.get('note', '')}".rstrip()
                 for hint in found]
        print("  " + ("\n  ".join(lines) if lines else f"{package}: nothing"), flush=True)
        errors = [line for hint, line in zip(found, lines) if hint["visibility"] == "error"]
        warnings = [line for hint, line in zip(found, lines)
                    if hint["visibility"] == "warning" and hint["tag"] not in ACCEPTED_WARNINGS]
        table.row(f"{package}: no error", not errors, "; ".join(errors))
        table.row(f"{package}: no warning outside the accepted ones", not warnings,
                  "; ".join(warnings))
    return table.finish()


# ---------------------------------------------------------------- contents

def listing(deb):
    """dpkg-deb -c as path -> (mode string, owner)."""
    entries = {}
    for line in run(["dpkg-deb", "-c", str(deb)], text=True, check=True).stdout.splitlines():
        parts = line.split(None, 5)
        path = parts[5].removeprefix("./").rstrip("/")
        if path:
            entries[path] = (parts[0], parts[1])
    return entries


def packaged_unit(source, role):
    unit = (source / f"deploy/systemd/{role}.service").read_text()
    return unit.replace(HAND_EXEC_START, PACKAGED_EXEC_START)


def cmd_contents(args):
    source, work = args.source, args.work
    paths = debs(work, source)
    table = Table("package contents")
    for package in PACKAGES:
        entries = listing(paths[package])
        files = EXPECTED_FILES[package]
        dirs = {str(parent) for path in files for parent in Path(path).parents if str(parent) != "."}
        expected_modes = {**{d: "drwxr-xr-x" for d in dirs},
                          **{f: ("-rwxr-xr-x" if kind == "exec" else "-rw-r--r--")
                             for f, kind in files.items()}}
        table.equal(f"{package}: paths", sorted(entries), sorted(expected_modes))
        for path, mode in sorted(expected_modes.items()):
            if path in entries:
                table.equal(f"{package}: {path} mode and owner", entries[path], (mode, "root/root"))

        root = extracted(work, source, package, "contents")
        for shipped, (origin, storage) in SHIPPED_FROM[package].items():
            data = (root / shipped).read_bytes()
            if storage == "gzip":
                table.row(f"{package}: {shipped} is gzip -9 without name or time",
                          data[:4] == b"\x1f\x8b\x08\x00" and data[4:8] == b"\0\0\0\0"
                          and data[8] == 2, f"header {data[:10].hex()}")
                data = gzip.decompress(data)
            table.row(f"{package}: {shipped} is {origin}", data == (source / origin).read_bytes(),
                      "contents differ")
        for role in ROLE_FILES.get(package, {}).get("units", ()):
            command = UNIT_COMMANDS[role]
            unit = (root / f"lib/systemd/system/{role}.service").read_text()
            table.row(f"{package}: {role}.service starts /usr/bin/tq-collect {command}",
                      re.search(rf"^ExecStart=/usr/bin/tq-collect {command}\b", unit,
                                re.MULTILINE) is not None, unit)
            table.row(f"{package}: {role}.service names no /usr/local path",
                      "/usr/local" not in unit)
            table.row(f"{package}: {role}.service is deploy's, ExecStart's path aside",
                      unit == packaged_unit(source, role), "contents differ")

        control = work / f"control-{package}"
        if control.exists():
            shutil.rmtree(control)
        run(["dpkg-deb", "-e", str(paths[package]), str(control)], check=True)
        table.equal(f"{package}: control members", sorted(p.name for p in control.iterdir()),
                    sorted(CONTROL_MEMBERS[package]))
        sums = {}
        for line in (control / "md5sums").read_text().splitlines():
            digest, name = line.split(None, 1)
            sums[name] = digest
        table.equal(f"{package}: md5sums lists every file", sorted(sums), sorted(files))
        bad = [name for name, digest in sums.items()
               if (root / name).is_file()
               and hashlib.md5((root / name).read_bytes()).hexdigest() != digest]
        table.row(f"{package}: md5sums match the files", not bad, ", ".join(bad))
        for script in sorted(CONTROL_MEMBERS[package] - {"control", "md5sums"}):
            mode = stat.S_IMODE((control / script).stat().st_mode)
            table.equal(f"{package}: {script} mode", oct(mode), oct(0o755))
            syntax = run(["sh", "-n", str(control / script)], text=True)
            table.row(f"{package}: {script} is valid sh", syntax.returncode == 0, syntax.stderr)
            # Each service needs its key or its log's address first: installing
            # the package enables and starts none of them.
            code = "\n".join(line.split("#", 1)[0]
                             for line in (control / script).read_text().splitlines())
            starts = re.findall(r"\b(?:enable|start|restart|deb-systemd-helper|"
                                r"deb-systemd-invoke|invoke-rc\.d)\b", code)
            table.row(f"{package}: {script} enables and starts no service", not starts,
                      ", ".join(starts))
        if package in ROLE_FILES:
            # The role's own user, and no other, once the package is configured
            # (the install check below runs it for real).
            postinst = (control / "postinst").read_text()
            sysusers = re.findall(r"^\s*systemd-sysusers (.*)$", postinst, re.MULTILINE)
            table.equal(f"{package}: postinst's systemd-sysusers makes the role's user alone",
                        [word for line in sysusers for word in line.split()
                         if word.endswith(".conf")],
                        [f"{ROLE_FILES[package]['user']}.conf"])
    return table.finish()


# ---------------------------------------------------------------- install

def clean_root(path):
    """An empty root with nothing but an empty /etc and dpkg's database."""
    if path.exists():
        shutil.rmtree(path)
    for sub in ("etc", "var/lib/dpkg/info", "var/lib/dpkg/updates", "var/log"):
        (path / sub).mkdir(parents=True)
    (path / "var/lib/dpkg/status").touch()
    return path


def dpkg_in(root, *argv):
    """dpkg on ROOT, its maintainer scripts run from here with DPKG_ROOT set
    (dpkg --force-script-chrootless); the libraries and systemd the packages
    depend on are this machine's, not the root's (--force-depends)."""
    return run(["dpkg", f"--root={root}", "--force-script-chrootless", "--force-depends",
                "--force-not-root", *argv], text=True)


def files_under(root):
    """Every file under ROOT but dpkg's own and the account files' lock
    (lckpwdf's, left by systemd-sysusers), as relative paths."""
    found = set()
    for path in root.rglob("*"):
        relative = path.relative_to(root).as_posix()
        if relative.startswith(("var/lib/dpkg/", "var/log/")) or relative == "etc/.pwd.lock" \
                or path.is_dir():
            continue
        found.add(relative)
    return found


def account_names(path):
    return [line.split(":", 1)[0] for line in path.read_text().splitlines() if line] \
        if path.is_file() else []


def cmd_install(args):
    """Each role's package with the program's, alone in an empty root: only
    that role's files land, its postinst makes its own user and no other's."""
    need_tools("dpkg", "systemd-sysusers")
    source, work = args.source, args.work
    paths = debs(work, source)
    table = Table("each role installed alone")
    # systemd-sysusers writes the user and its group, with their shadow entries.
    accounts = ("etc/passwd", "etc/group", "etc/shadow", "etc/gshadow")
    for package in ROLE_PACKAGES:
        user = ROLE_FILES[package]["user"]
        root = clean_root(work / f"install-{package}")
        done = dpkg_in(root, "-i", str(paths["tq-collect"]), str(paths[package]))
        if not table.row(f"{package}: dpkg -i with tq-collect into an empty root",
                         done.returncode == 0, done.stdout[-2000:] + done.stderr[-2000:]):
            continue
        for installed in ("tq-collect", package):
            status = run(["dpkg-query", f"--admindir={root}/var/lib/dpkg", "-W",
                          "-f=${Status}", installed], text=True).stdout
            table.equal(f"{package}: {installed} is configured", status, "install ok installed")
        table.equal(f"{package}: exactly the program's files, the role's and its user's",
                    sorted(files_under(root)),
                    sorted(set(EXPECTED_FILES["tq-collect"]) | set(EXPECTED_FILES[package])
                           | set(accounts)))
        table.equal(f"{package}: /etc/passwd holds {user} alone",
                    account_names(root / "etc/passwd"), [user])
        table.equal(f"{package}: /etc/group holds {user} alone",
                    account_names(root / "etc/group"), [user])
        entry = (root / "etc/passwd").read_text().split(":") if (root / "etc/passwd").is_file() else []
        table.equal(f"{package}: {user}'s home and shell", entry[5:7] and
                    [entry[5], entry[6].strip()], [f"/var/lib/{user}", "/usr/sbin/nologin"])
        units = sorted(path.name for path in (root / "lib/systemd/system").glob("*"))
        table.equal(f"{package}: its units alone", units,
                    sorted(f"{unit}.service" for unit in ROLE_FILES[package]["units"]))
        rules = sorted(path.name for path in (root / "usr/share/tq-collect/prometheus").glob("*"))
        table.equal(f"{package}: its alert rules alone", rules, [f"{package}.rules.yml"])

        removed = dpkg_in(root, "-r", package)
        table.row(f"{package}: dpkg -r removes it", removed.returncode == 0,
                  removed.stdout[-2000:] + removed.stderr[-2000:])
        table.equal(f"{package}: after dpkg -r the program's files and the user stay",
                    sorted(files_under(root)),
                    sorted(set(EXPECTED_FILES["tq-collect"]) | set(accounts)))
    return table.finish()


# ---------------------------------------------------------------- fields

def cmd_fields(args):
    source, work = args.source, args.work
    paths = debs(work, source)
    version = project_version(source)
    table = Table("control fields")
    expected = {
        "tq-submit": {"Section": "utils", "Priority": "optional"},
        "tq-collect": {"Section": "net", "Priority": "optional"},
        **{package: {"Section": "net", "Priority": "optional"} for package in ROLE_PACKAGES},
    }
    must_depend = {
        # libstdc++ and the SHA-256 code are linked in; libcurl is loaded to send.
        "tq-submit": {"libcurl4", "libc6"},
        # libcurl: the mirror's and the witness client's HTTPS.
        "tq-collect": {"libsqlite3-0", "libssl3", "libsodium23", "libcurl4", "libc6", "libstdc++6"},
        # The program, and systemd-sysusers for the postinst.
        **{package: {"tq-collect", "systemd", "systemd-standalone-sysusers"}
           for package in ROLE_PACKAGES},
    }
    must_not_depend = {"tq-submit": {"libsqlite3-0"}}
    latest = (source / "packaging/debian/changelog").read_text().split("\n", 1)[0]
    table.row(f"packaging/debian/changelog's latest entry is version {version}",
              re.match(rf"tq-submit \({re.escape(version)}\) ", latest) is not None, latest)
    for package in PACKAGES:
        fields = control_fields(paths[package])
        for name, value in [("Package", package), ("Version", version),
                            ("Architecture", package_architecture(package)),
                            ("Source", "tq-submit"), *expected[package].items()]:
            table.equal(f"{package}: {name}", fields.get(name), value)
        table.row(f"{package}: Maintainer is a name and an address",
                  re.fullmatch(r"[^<>]+ <[^@<>\s]+@[^@<>\s]+\.[^@<>\s]+>",
                               fields.get("Maintainer", "")) is not None,
                  fields.get("Maintainer"))
        description = fields.get("Description", "").split("\n")
        table.row(f"{package}: Description has a short line under 80 characters",
                  0 < len(description[0]) < 80 and not description[0].endswith("."),
                  description[0])
        table.row(f"{package}: Description has a long description", len(description) >= 3,
                  "\n".join(description))
        depends = fields.get("Depends", "")
        names = dependency_names(depends)
        table.row(f"{package}: Depends on {sorted(must_depend[package])}",
                  must_depend[package] <= names, depends)
        if package in must_not_depend:
            table.row(f"{package}: Depends on none of {sorted(must_not_depend[package])}",
                      not (must_not_depend[package] & names), depends)

        if package in ROLE_FILES:
            table.row(f"{package}: Depends on tq-collect of the same version",
                      re.search(rf"(^|,)\s*tq-collect \(= {re.escape(version)}\)", depends)
                      is not None, depends)
            table.row(f"{package}: Recommends nginx", "nginx-light" in
                      dependency_names(fields.get("Recommends", "")), fields.get("Recommends"))
            continue
        binary = extracted(work, source, package, "fields") / "usr/bin" / package
        for soname in needed_libraries(binary):
            owner = package_of_library(soname)
            table.row(f"{package}: {soname}, linked, comes from a package in Depends",
                      owner is not None and owner in names, f"{soname} is in {owner}; {depends}")
        if package == "tq-submit":
            table.row("tq-submit: Depends on libcurl4 (>= 7.84.0), the least CMake accepts",
                      re.search(r"(^|,)\s*libcurl4 \(>= 7\.84\.0\)", depends) is not None, depends)
            table.row("tq-submit: libcurl is not linked (it is loaded when sending)",
                      not any("curl" in lib for lib in needed_libraries(binary)),
                      str(needed_libraries(binary)))
    return table.finish()


# ---------------------------------------------------------------- programs

def cmd_programs(args):
    source, work = args.source, args.work
    debs(work, source)
    version = project_version(source)
    submit = extracted(work, source, "tq-submit", "programs") / "usr/bin/tq-submit"
    collect = extracted(work, source, "tq-collect", "programs") / "usr/bin/tq-collect"
    table = Table("packaged programs")

    for binary in (submit, collect):
        sections = run(["readelf", "-S", "-W", str(binary)], text=True, check=True).stdout
        table.row(f"{binary.name} is stripped",
                  ".symtab" not in sections and ".debug_" not in sections, "symbols or debug info")

    scratch = Path(tempfile.mkdtemp(prefix="tq-packaging-", dir=work))
    try:
        key = scratch / "log.key"
        origin = "packaging.test/2026"
        cases = [
            # name, argv, expected status, stdout test
            ("tq-collect --version", [collect, "--version"], 0,
             lambda out: out == f"tq-collect {version}\n"),
            ("tq-collect without a command prints the usage", [collect], 2,
             lambda out: out == ""),
            ("tq-collect keygen makes a key", [collect, "keygen", "--origin", origin, "--key", key], 0,
             lambda out: re.fullmatch(re.escape(origin) + r"\+[0-9a-f]{8}\+[A-Za-z0-9+/]+=*\n", out)
             is not None),
        ]
        verifier = ""
        for name, argv, status, test in cases:
            done = run([str(a) for a in argv], text=True, timeout=60)
            table.row(name, done.returncode == status and test(done.stdout),
                      f"exit {done.returncode}, stdout {done.stdout!r}, stderr {done.stderr!r}")
            if "keygen" in name:
                verifier = done.stdout.strip()
        table.row("tq-collect without a command: usage on stderr",
                  "tq-collect keygen --origin" in run([str(collect)], text=True).stderr)
        if key.exists():
            table.equal("keygen's key file mode", oct(stat.S_IMODE(key.stat().st_mode)), oct(0o600))
            text = key.read_text()
            table.row("keygen's key file holds the signing key of the printed verifier key",
                      verifier != "" and text.startswith("PRIVATE+KEY+" + "+".join(verifier.split("+")[:2]) + "+"),
                      f"{text[:40]!r} / {verifier!r}")
            again = run([str(collect), "keygen", "--origin", origin, "--key", str(key)], text=True)
            table.row("keygen refuses an existing key file and leaves it",
                      again.returncode == 1 and key.read_text() == text,
                      f"exit {again.returncode}")
        else:
            table.row("keygen's key file exists", False, str(key))

        solution = scratch / "rozwiazanie.cpp"
        solution.write_bytes(b"int main() { return 0; }\n")
        checksum = hashlib.sha256(solution.read_bytes()).hexdigest()
        # A closed local port as proxy: should the program send anyway, it reaches nothing.
        env = dict(os.environ, HTTPS_PROXY="http://127.0.0.1:9", https_proxy="http://127.0.0.1:9",
                   NO_PROXY="", no_proxy="")
        contest = "Czy to poprawny konkurs? [t/N] > "
        send = "Czy wysłać przez Internet? [t/N] > "
        closing = "Aby zakończyć pracę programu naciśnij enter"
        dialogue = [
            # name, stdin, what stdout must hold, what it must not
            ("tq-submit: 't' to the contest question, end of input after",
             b"t\n", [contest, f"{solution}: {checksum}\n", send, closing],
             ["OK!", "Błąd!", "Wystąpił błąd"]),
            ("tq-submit: 'n' to the contest question ends it",
             b"n\n", [contest], [checksum, send, closing]),
        ]
        for name, stdin, present, absent in dialogue:
            done = run([args.faketime, AFTER_CUTOFF, str(submit), str(solution)], input=stdin,
                       env=env, timeout=60)
            out = done.stdout.decode("utf-8", "replace")
            missing = [text for text in present if text not in out]
            extra = [text for text in absent if text in out]
            table.row(name, done.returncode == 0 and not missing and not extra,
                      f"exit {done.returncode}; missing {missing}; unexpected {extra}; "
                      f"stdout {out!r}; stderr {done.stderr.decode('utf-8', 'replace')!r}")
        order = run([args.faketime, AFTER_CUTOFF, str(submit), str(solution)], input=b"t\n",
                    env=env, timeout=60).stdout.decode("utf-8", "replace")
        positions = [order.find(text) for text in (contest, f"{solution}: {checksum}", send, closing)]
        table.row("tq-submit: contest question, checksum, send question, closing prompt in order",
                  -1 not in positions and positions == sorted(positions), order)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return table.finish()


# ---------------------------------------------------------------- man

def render(page, locale):
    env = dict(os.environ, LC_ALL=locale, MANWIDTH="80")
    env.pop("MANPAGER", None)
    env.pop("PAGER", None)
    return run(["man", "--warnings", "-l", str(page)], env=env, text=True, errors="replace")


def cmd_man(args):
    need_tools("man", "lexgrog")
    source, work = args.source, args.work
    debs(work, source)
    version = project_version(source)
    table = Table("manual pages")
    pages = {package: extracted(work, source, package, "man") / f"usr/share/man/man1/{package}.1.gz"
             for package in ("tq-submit", "tq-collect")}
    text = {}
    for package, page in pages.items():
        for locale in ("C", "C.UTF-8"):
            done = render(page, locale)
            table.row(f"{package}.1 renders in LC_ALL={locale} without warnings",
                      done.returncode == 0 and done.stderr == "" and "NAME" in done.stdout,
                      f"exit {done.returncode}: {done.stderr.strip()}")
        plain = re.sub(r".\x08|\x1b\[[0-9;]*m", "", render(page, "C.UTF-8").stdout)
        text[package] = plain
        whatis = run(["lexgrog", str(page)], text=True)
        table.row(f"{package}.1 has a whatis entry",
                  whatis.returncode == 0 and f'"{package} - ' in whatis.stdout, whatis.stdout)
        table.row(f"{package}.1 carries version {version}",
                  re.search(rf"^{re.escape(package)} {re.escape(version)}\s", plain, re.MULTILINE)
                  is not None, plain[-200:])
        table.row(f"{package}.1 names the other program",
                  [p for p in pages if p != package][0] + "(1)" in plain)

    flat = {package: " ".join(page.split()) for package, page in text.items()}
    for phrase, origin in DIALOGUE:
        table.row(f"tq-submit.1 quotes {phrase!r} as {origin} has it",
                  phrase in flat["tq-submit"] and phrase in (source / origin).read_text(),
                  "missing from the page or the program")
    cutoff = re.search(r'cutoffDate = "([0-9.]+)"', (source / "client/main.cc").read_text())
    table.row("tq-submit.1 gives the program's cutoff date",
              cutoff is not None and cutoff.group(1) in flat["tq-submit"],
              cutoff.group(1) if cutoff else "no cutoffDate in client/main.cc")

    collect = pages["tq-collect"].parents[3] / "bin/tq-collect"
    usage = run([str(collect), "help"], text=True).stdout
    synopsis = flat["tq-collect"].split("SYNOPSIS", 1)[-1].split("DESCRIPTION", 1)[0]
    forms = {}  # command -> its synopsis lines (serve and keygen have two)
    for segment in re.split(r"(?=tq-collect \S)", synopsis):
        if segment.startswith("tq-collect "):
            forms.setdefault(segment.split()[1], []).append(segment)
    usage_lines = [line.strip() for line in usage.splitlines() if line.strip().startswith("tq-collect ")]
    table.row("tq-collect help lists its commands", len(usage_lines) >= 5, usage)
    for line in usage_lines:
        command = line.split()[1]
        options = sorted(set(re.findall(r"--[a-z][a-z-]*", line)))
        candidates = forms.get(command, [])
        table.row(f"tq-collect.1 synopsis: {command} {' '.join(options)}",
                  any(all(option in form.split() or f"[{option}" in form for option in options)
                      for form in candidates), f"page: {candidates!r}; usage: {line!r}")
    return table.finish()


# ---------------------------------------------------------------- release

RELEASE_URL = "https://zgloszenia.release-test.example/"


def release_build(clone, out, umask, tmp, zone, *options):
    """scripts/release.sh in CLONE, under its own umask, temporary directory and time zone."""
    tmp.mkdir(parents=True, exist_ok=True)
    env = dict(os.environ, TMPDIR=str(tmp), TZ=zone, LC_ALL="C")
    return run(["sh", "-c", f'umask {umask} && exec scripts/release.sh "$@"', "release.sh",
                "--url", RELEASE_URL, "--out", str(out), *options], cwd=clone, env=env, text=True)


def cmd_release(args):
    """Two releases of the same commit, in different directories, at different
    times, under different umasks: every artefact must match byte for byte."""
    need_tools("git", "diffoscope", "sha256sum", "unzip")
    work = args.work
    if work.exists():
        shutil.rmtree(work)
    work.mkdir(parents=True)
    version, arch = project_version(args.source), architecture()
    linux = sorted(f"{package}_{version}_{package_architecture(package)}.deb"
                   for package in PACKAGES)
    expected = sorted(linux + [f"tq-submit-{version}-windows-x86.zip"])
    first, second = work / "a", work / "second-copy-elsewhere"
    for clone in (first, second):
        run(["git", "clone", "--quiet", str(args.source), str(clone)], check=True)
    table = Table("release")

    stray = first / "notes.txt"
    stray.write_text("not committed\n")
    dirty = release_build(first, work / "dirty-out", "022", work / "tmp-dirty", "UTC")
    table.row("release.sh refuses a tree with an untracked file, making nothing",
              dirty.returncode == 1 and "uncommitted" in dirty.stderr
              and not (work / "dirty-out").exists(), f"exit {dirty.returncode}: {dirty.stderr}")
    stray.unlink()
    plain = run(["scripts/release.sh", "--url", "http://zgloszenia.example/"], cwd=first, text=True)
    table.row("release.sh refuses a URL that is not https://", plain.returncode == 2, plain.stderr)

    builds = []
    for clone, umask, zone in ((first, "022", "UTC"), (second, "077", "Pacific/Auckland")):
        out = work / f"out-{clone.name}"
        made = release_build(clone, out, umask, work / f"tmp-{clone.name}", zone)
        table.row(f"release.sh succeeds in {clone.name} (umask {umask}, TZ {zone})",
                  made.returncode == 0, made.stderr[-3000:])
        builds.append((out, made.stdout))
    (out_a, said_a), (out_b, _) = builds
    for out in (out_a, out_b):
        listed = re.findall(r"^[0-9a-f]{64}  (\S+)$", (out / "SHA256SUMS").read_text(),
                            re.MULTILINE) if (out / "SHA256SUMS").is_file() else []
        table.equal(f"{out.name}/SHA256SUMS lists every package and the zip", sorted(listed), expected)
    check = run(["sha256sum", "-c", "--strict", "SHA256SUMS"], cwd=out_a, text=True)
    table.row("sha256sum -c SHA256SUMS", check.returncode == 0, check.stdout + check.stderr)

    for name in expected + ["SHA256SUMS"]:
        a, b = out_a / name, out_b / name
        same = a.is_file() and b.is_file() and a.read_bytes() == b.read_bytes()
        why = ""
        if not same and a.is_file() and b.is_file():
            why = run(["diffoscope", "--text", "-", str(a), str(b)], text=True).stdout[:6000]
        table.row(f"{name} is the same byte for byte in both builds", same, why)

    # The Linux packages alone, without the Windows toolchain: the same packages.
    only = work / "out-linux-only"
    made = release_build(first, only, "022", work / "tmp-linux-only", "UTC", "--linux-only")
    table.row("release.sh --linux-only succeeds", made.returncode == 0, made.stderr[-3000:])
    table.equal("release.sh --linux-only makes the packages and SHA256SUMS alone",
                sorted(path.name for path in only.iterdir()) if only.is_dir() else [],
                sorted(linux + ["SHA256SUMS"]))
    for name in linux:
        a, b = out_a / name, only / name
        table.row(f"{name} from --linux-only is the full release's, byte for byte",
                  a.is_file() and b.is_file() and a.read_bytes() == b.read_bytes())

    unpacked = work / "unpacked"
    zip_name = f"tq-submit-{version}-windows-x86.zip"
    if (out_a / zip_name).is_file():
        run(["unzip", "-q", str(out_a / zip_name), "-d", str(unpacked)], check=True)
        exe = (unpacked / "tq-submit.exe").read_bytes()
        table.row("release.sh prints the shipped .exe's SHA-256",
                  f"tq-submit.exe SHA-256: {hashlib.sha256(exe).hexdigest()}" in said_a, said_a)
        table.row("the .exe has the URL built in", RELEASE_URL.encode() in exe
                  or RELEASE_URL.encode("utf-16-le") in exe)
    deb = out_a / f"tq-submit_{version}_{arch}.deb"
    if deb.is_file():
        run(["dpkg-deb", "-x", str(deb), str(work / "deb")], check=True)
        binary = (work / "deb/usr/bin/tq-submit").read_bytes()
        table.row("the packaged tq-submit has the URL built in", RELEASE_URL.encode() in binary)
    return table.finish()


# ---------------------------------------------------------------- windows

def pe_headers(exe):
    objdump = shutil.which("i686-w64-mingw32-objdump") or shutil.which("objdump")
    if objdump is None:
        sys.exit("missing objdump (binutils-mingw-w64-i686)")
    return run([objdump, "-p", str(exe)], text=True).stdout


def cmd_windows(args):
    need_tools("zip", "unzip", "sha256sum")
    source, work, exe = args.source, args.work, args.exe
    if not exe.is_file():
        sys.exit(f"{exe} is missing: scripts/build-windows.sh makes it "
                 "(scripts/test.sh runs it before ctest)")
    if work.exists():
        shutil.rmtree(work)
    work.mkdir(parents=True)
    version = project_version(source)
    script = source / "scripts/package-windows.sh"
    table = Table("Windows zip")

    made = run([str(script), "--exe", str(exe), "--output", str(work)], text=True)
    zip_path = work / f"tq-submit-{version}-windows-x86.zip"
    table.row("package-windows.sh succeeds", made.returncode == 0, made.stderr)
    table.equal("it prints the zip's path", made.stdout.strip(), str(zip_path))
    if not table.row(f"{zip_path.name} exists", zip_path.is_file()):
        return table.finish()

    with zipfile.ZipFile(zip_path) as archive:
        names = archive.namelist()
        table.equal("zip holds exactly these names", sorted(names),
                    sorted(["tq-submit.exe", "INSTRUKCJA.txt", "SHA256SUMS"]))
        table.row("zip passes its own CRC test", archive.testzip() is None)
    unpacked = work / "unpacked"
    run(["unzip", "-q", str(zip_path), "-d", str(unpacked)], check=True)

    instructions = (unpacked / "INSTRUKCJA.txt").read_bytes()
    table.row("INSTRUKCJA.txt: every line ends in CRLF",
              instructions.endswith(b"\r\n") and instructions.count(b"\n") == instructions.count(b"\r\n"),
              "bare LF: %d" % (instructions.count(b"\n") - instructions.count(b"\r\n")))
    table.row("INSTRUKCJA.txt: no bare CR", instructions.count(b"\r") == instructions.count(b"\r\n"))
    try:
        decoded = instructions.decode("utf-8")
        valid = True
    except UnicodeDecodeError as error:
        decoded, valid = "", False
        table.row("INSTRUKCJA.txt: valid UTF-8", False, str(error))
    if valid:
        table.row("INSTRUKCJA.txt: valid UTF-8", True)
    table.row("INSTRUKCJA.txt: starts with the UTF-8 BOM (older Notepad needs it)",
              instructions.startswith(b"\xef\xbb\xbf"))
    table.row("INSTRUKCJA.txt: is the repository's file, byte for byte",
              instructions == (source / "packaging/windows/INSTRUKCJA.txt").read_bytes(),
              "git may have converted its line ends (.gitattributes)")
    flat = " ".join(decoded.split())
    for phrase, origin in DIALOGUE:
        table.row(f"INSTRUKCJA.txt quotes {phrase!r} as {origin} has it",
                  phrase in flat and phrase in (source / origin).read_text())
    for advice in ("tq-submit.exe", "przeciągnij", "wyłącznie sumę kontrolną", "zrzut ekranu",
                   "nawet jednej spacji", "opiekuna"):
        table.row(f"INSTRUKCJA.txt tells {advice!r}", advice in flat)

    check = run(["sha256sum", "-c", "--strict", "SHA256SUMS"], cwd=unpacked, text=True)
    table.row("sha256sum -c SHA256SUMS", check.returncode == 0, check.stdout + check.stderr)
    listed = re.findall(r"^[0-9a-f]{64}  (\S+)$", (unpacked / "SHA256SUMS").read_text(), re.MULTILINE)
    table.equal("SHA256SUMS covers the other two files", sorted(listed),
                sorted(["INSTRUKCJA.txt", "tq-submit.exe"]))

    shipped = unpacked / "tq-submit.exe"
    table.row("tq-submit.exe is the build's, byte for byte", shipped.read_bytes() == exe.read_bytes())
    headers = pe_headers(shipped)
    for name, pattern in [("file format pei-i386", r"file format pei-i386\b"),
                          ("PE32 (Magic 010b)", r"^Magic\s+010b\b"),
                          ("console subsystem", r"^Subsystem\s+00000003\b")]:
        table.row(f"tq-submit.exe: {name}", re.search(pattern, headers, re.MULTILINE) is not None)

    # The guard: anything but a 32-bit console program is refused, and no zip appears.
    refused_dir = work / "refused"
    not_exe = work / "not-a-program.exe"
    not_exe.write_bytes(b"MZ but nothing more\n")
    refused = run([str(script), "--exe", str(not_exe), "--output", str(refused_dir)], text=True)
    table.row("package-windows.sh refuses a file that is not a 32-bit console program",
              refused.returncode != 0 and not list(refused_dir.glob("*.zip")),
              f"exit {refused.returncode}")
    again = run([str(script), "--exe", str(exe), "--output", str(work / "again")], text=True)
    table.row("the same files make the same zip",
              again.returncode == 0 and
              (work / "again" / zip_path.name).read_bytes() == zip_path.read_bytes())
    return table.finish()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("check", choices=["build", "lintian", "contents", "install", "fields",
                                          "programs", "man", "windows", "release"])
    parser.add_argument("--source", type=Path, required=True)
    parser.add_argument("--work", type=Path, required=True)
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--cpack", default="cpack")
    parser.add_argument("--generator", default="Unix Makefiles")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--faketime", default="faketime")
    parser.add_argument("--exe", type=Path)
    args = parser.parse_args()
    args.source = args.source.resolve()
    args.work = args.work.resolve()
    args.work.mkdir(parents=True, exist_ok=True)
    if args.check == "windows" and args.exe is None:
        parser.error("windows needs --exe")
    return globals()[f"cmd_{args.check}"](args)


if __name__ == "__main__":
    sys.exit(main())
