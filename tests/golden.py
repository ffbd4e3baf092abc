#!/usr/bin/env python3
"""Program-test runner: run a built tool on one case and compare all four results.

A case is a folder holding:
  args     the arguments, one per line (absent or empty: none)
  stdin    bytes given on standard input (absent: an empty input)
  stdout   expected standard output (absent: empty)
  stderr   expected standard error (absent: empty)
  status   expected exit status (absent: 0)
  env      extra environment lines NAME=VALUE (NAME= alone removes NAME)
  argv0    the name the program is started under (absent: the tool's name)
  copy     fixture paths (relative to tests/fixtures) copied into a scratch
           folder that then becomes the working folder; without it the
           program runs in tests/fixtures itself
  files    after the run, lines "PATH SHA256" that files in the working
           folder must match (for tools that rewrite files in place)

In every text "@FIXTURES@", "@SCRATCH@" and "@BIN@" stand for the fixtures
folder, the working folder and the folder of the built programs.
The locale is pinned to C and POSIXLY_CORRECT/VESKTARGET are cleared unless
the case's env sets them.
"""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile


def read(path, default=b""):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return default


def main():
    if len(sys.argv) != 5:
        print("usage: golden.py PROGRAM NAME CASE_DIR FIXTURES_DIR", file=sys.stderr)
        return 2
    program, name, case, fixtures = sys.argv[1:]
    program = os.path.abspath(program)
    fixtures = os.path.abspath(fixtures)
    bindir = os.path.dirname(program)

    scratch = None
    workdir = fixtures
    copies = read(os.path.join(case, "copy")).decode().split()
    if copies:
        scratch = tempfile.mkdtemp(prefix="golden-")
        workdir = scratch
        for rel in copies:
            dst = os.path.join(scratch, rel)
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            shutil.copyfile(os.path.join(fixtures, rel), dst)

    def subst(data: bytes) -> bytes:
        return (data.replace(b"@FIXTURES@", fixtures.encode())
                .replace(b"@SCRATCH@", workdir.encode())
                .replace(b"@BIN@", bindir.encode()))

    raw_args = read(os.path.join(case, "args"))
    args = [subst(a) for a in raw_args.split(b"\n")] if raw_args else []
    if args and args[-1] == b"":
        args.pop()
    argv0 = read(os.path.join(case, "argv0"), name.encode()).strip()

    env = {k: v for k, v in os.environ.items()
           if k not in ("POSIXLY_CORRECT", "VESKTARGET") and not k.startswith("LC_")}
    env["LC_ALL"] = "C"
    env["LANG"] = "C"
    for line in read(os.path.join(case, "env")).decode().splitlines():
        if not line.strip():
            continue
        key, _, value = line.partition("=")
        if value == "" and line.endswith("="):
            env.pop(key, None)
        else:
            env[key] = subst(value.encode()).decode()

    stdin = read(os.path.join(case, "stdin"))
    proc = subprocess.run([argv0] + args, executable=program, input=stdin,
                          capture_output=True, cwd=workdir, env=env, timeout=120)

    expected_out = subst(read(os.path.join(case, "stdout")))
    expected_err = subst(read(os.path.join(case, "stderr")))
    expected_status = int(read(os.path.join(case, "status"), b"0").strip() or b"0")

    failures = []
    if proc.returncode != expected_status:
        failures.append(f"exit status {proc.returncode}, expected {expected_status}")
    for label, got, want in (("stdout", proc.stdout, expected_out),
                             ("stderr", proc.stderr, expected_err)):
        if got != want:
            failures.append(f"{label} differs\n--- expected\n{want.decode(errors='replace')}"
                            f"--- got\n{got.decode(errors='replace')}---")
    for line in read(os.path.join(case, "files")).decode().splitlines():
        if not line.strip():
            continue
        path, digest = line.split()
        got = hashlib.sha256(read(os.path.join(workdir, path), b"<missing>")).hexdigest()
        if got != digest:
            failures.append(f"{path}: sha256 {got}, expected {digest}")

    if scratch:
        shutil.rmtree(scratch, ignore_errors=True)
    if failures:
        print(f"case {case}:", file=sys.stderr)
        for f in failures:
            print(f, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
