#!/usr/bin/env python3
"""Installs the launcher layout into a scratch prefix and runs one tool
through its redirected name bin/xtb<tool>, once by its path and once by its
bare name found through PATH from another folder (as a user's shell starts
it).

The same arguments are given, in a third scratch folder, straight to the
installed tool under the path the launcher builds; all runs must agree in
standard output, standard error, exit status (which must be 0) and in the
bytes of every copied input afterwards.

usage: install_check.py CMAKE BUILD_DIR TOOL FIXTURES CHANGED -- ARGS...
  CHANGED: "changed" when the tool must rewrite its first copied input,
           "same" when every input must stay as it was.
  ARGS:    the tool's arguments; "copy:PATH" copies PATH (relative to
           FIXTURES) into the working folder and passes its base name.
"""
import os
import shutil
import subprocess
import sys
import tempfile


def main():
    cmake, build, tool, fixtures, changed = sys.argv[1:6]
    assert sys.argv[6] == "--"
    raw_args = sys.argv[7:]
    failures = []
    root = tempfile.mkdtemp(prefix="toolhop-install-")
    try:
        prefix = os.path.join(root, "prefix")
        subprocess.run([cmake, "--install", build, "--prefix", prefix,
                        "--component", "toolhop"], check=True,
                       stdout=subprocess.DEVNULL)
        link = os.path.join(prefix, "bin", "xtb" + tool)
        target = os.path.join(prefix, "ia16-elf", "bin", tool + ".exe")
        if not os.path.islink(link) or os.readlink(link) != "toolhop":
            failures.append(f"{link} is not a link to toolhop")
        if not os.access(os.path.join(prefix, "bin", "toolhop"), os.X_OK):
            failures.append("bin/toolhop is not installed")
        if not os.access(target, os.X_OK):
            failures.append(f"{target} is not installed")

        results = []
        for label in ("launched", "through_path", "direct"):
            work = os.path.join(root, label)
            os.makedirs(work)
            args, copies = [], []
            for a in raw_args:
                if a.startswith("copy:"):
                    rel = a[5:]
                    name = os.path.basename(rel)
                    shutil.copyfile(os.path.join(fixtures, rel), os.path.join(work, name))
                    copies.append((rel, name))
                    args.append(name)
                else:
                    args.append(a)
            # The launcher gets the link's path; the direct run gets the
            # path the launcher builds, as its program name.
            tool_path = os.path.join(prefix, "bin") + "/../ia16-elf/bin/" + tool + ".exe"
            env = {k: v for k, v in os.environ.items() if not k.startswith("LC_")}
            env["LC_ALL"] = "C"
            if label == "launched":
                argv, exe = [link] + args, link
            elif label == "through_path":
                # The bare name, looked up in PATH by the caller; the
                # launcher must find its own directory the same way.
                argv, exe = ["xtb" + tool] + args, link
                env["PATH"] = os.path.join(root, "elsewhere") + ":" + os.path.join(prefix, "bin") + ":" + env.get("PATH", "")
            else:
                argv, exe = [tool_path] + args, target
            proc = subprocess.run(argv, executable=exe, cwd=work, env=env,
                                  capture_output=True, timeout=120)
            files = {}
            for rel, name in copies:
                with open(os.path.join(work, name), "rb") as f:
                    files[rel] = f.read()
            results.append((proc.returncode, proc.stdout, proc.stderr, files))

        launched, through_path, direct = results
        for label, run in (("launched", launched), ("through PATH", through_path)):
            if run[0] != 0:
                failures.append(f"{label}: status {run[0]}; stderr: {run[2]!r}")
            for i, what in ((0, "status"), (1, "stdout"), (2, "stderr"), (3, "files")):
                if run[i] != direct[i]:
                    failures.append(f"{label}: {what} differs: {run[i]!r}, direct {direct[i]!r}")
            if run[3]:
                rel, data = next(iter(run[3].items()))
                with open(os.path.join(fixtures, rel), "rb") as f:
                    original = f.read()
                if (data != original) != (changed == "changed"):
                    failures.append(f"{label}: {rel}: expected the input {changed}")
    finally:
        shutil.rmtree(root, ignore_errors=True)
    for f in failures:
        print(f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
