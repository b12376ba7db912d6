#!/usr/bin/env python3
"""Lints the repository's shell scripts and YAML files.

    lint_test.py shell SOURCE_DIR
    lint_test.py yaml  SOURCE_DIR

shell: shellcheck on every shell script (a *.sh file, or a file whose first
line runs sh or bash), failing on any warning or error.
yaml: yamllint with the repository's .yamllint on every *.yaml and *.yml
file, failing on any warning or error.

An exception for one line is a directive next to it ("# shellcheck
disable=SC...", "# yamllint disable-line rule:..."), and must say why: a
plain comment right above the directive, or for shellcheck a comment after
it on the same line. A directive without a reason fails the check.

Exits 77 (skipped) with a message when the linter is not installed
(scripts/install-deps.sh installs both unless VORN_SKIP_OPTIONAL=1).
"""
import os
import re
import shutil
import subprocess
import sys

SKIP = 77


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def repo_files(src):
    """The repository's files, relative to SRC: git's list in a checkout,
    else every file outside build trees and hidden folders but .ci."""
    r = subprocess.run(["git", "-C", src, "ls-files", "-z"], capture_output=True, text=True, timeout=60)
    if r.returncode == 0 and r.stdout:
        return sorted(f for f in r.stdout.split("\0") if f and os.path.isfile(os.path.join(src, f)))
    out = []
    for root, dirs, files in os.walk(src):
        rel = os.path.relpath(root, src)
        dirs[:] = [d for d in dirs if not d.startswith("build") and (not d.startswith(".") or d == ".ci")]
        out += [os.path.normpath(os.path.join(rel, f)) for f in files]
    return sorted(out)


def is_shell_script(src, path):
    if path.endswith(".sh"):
        return True
    if "." in os.path.basename(path):  # documents, sources, data
        return False
    try:
        with open(os.path.join(src, path), "rb") as f:
            first = f.readline(200)
    except OSError:
        return False
    return re.match(rb"#!\s*\S*(/|env\s+)(ba|da)?sh\b", first) is not None


def check_reasons(src, paths, directive, trailing_reason):
    """Every DIRECTIVE line has its reason: a plain comment right above it,
    or (when TRAILING_REASON) a comment after it on the same line."""
    missing = []
    for path in paths:
        with open(os.path.join(src, path), encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
        for i, line in enumerate(lines):
            m = re.search(directive, line)
            if not m:
                continue
            if trailing_reason and re.search(r"\s#\s*\S", line[m.end():]):
                continue
            above = lines[i - 1].strip() if i > 0 else ""
            if above.startswith("#") and not re.search(directive, above) and len(above.strip("# ")) > 0:
                continue
            missing.append(f"{path}:{i + 1}: {line.strip()}")
    if missing:
        fail("exceptions without a reason (write it on a comment line above):\n  " + "\n  ".join(missing))


def shell(src):
    if not shutil.which("shellcheck"):
        print("SKIP: shellcheck not installed (Debian package shellcheck; scripts/install-deps.sh installs it "
              "unless VORN_SKIP_OPTIONAL=1)")
        return SKIP
    scripts = [p for p in repo_files(src) if is_shell_script(src, p)]
    if not scripts:
        fail("no shell script found")
    check_reasons(src, scripts, r"#\s*shellcheck\s+disable=\S+", trailing_reason=True)
    failed = []
    for path in scripts:
        r = subprocess.run(["shellcheck", "--severity=warning", "--format=gcc", path], cwd=src,
                           capture_output=True, text=True, timeout=120)
        if r.returncode != 0:
            failed.append(f"{path}:\n{r.stdout}{r.stderr}")
    if failed:
        fail("shellcheck:\n" + "\n".join(failed))
    print(f"shellcheck: {len(scripts)} scripts clean: {' '.join(scripts)}")
    return 0


def yaml(src):
    if not shutil.which("yamllint"):
        print("SKIP: yamllint not installed (Debian package yamllint; scripts/install-deps.sh installs it "
              "unless VORN_SKIP_OPTIONAL=1)")
        return SKIP
    files = [p for p in repo_files(src) if p.endswith((".yaml", ".yml"))]
    if not files:
        fail("no YAML file found")
    check_reasons(src, files, r"#\s*yamllint\s+disable", trailing_reason=False)
    r = subprocess.run(["yamllint", "--strict", "--format=parsable", "--config-file", ".yamllint"] + files,
                       cwd=src, capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        fail(f"yamllint:\n{r.stdout}{r.stderr}")
    print(f"yamllint: {len(files)} files clean")
    return 0


def main():
    checks = {"shell": shell, "yaml": yaml}
    if len(sys.argv) != 3 or sys.argv[1] not in checks:
        print(__doc__)
        return 2
    return checks[sys.argv[1]](sys.argv[2])


if __name__ == "__main__":
    sys.exit(main())
