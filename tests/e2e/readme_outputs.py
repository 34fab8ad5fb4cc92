#!/usr/bin/env python3
"""A default and a --repol run of dravel_cpu on a small phantom: every file either run
writes under --out must be named, as `<suffix>`, in the README's "Output files" list.

    readme_outputs.py <dravel_cpu> <README.md>
"""
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PHANTOM = os.path.join(HERE, "..", "..", "scripts", "make_phantom.py")


def output_section(readme):
    """The text of the README from its "### Output files" heading to the next heading."""
    with open(readme) as f:
        text = f.read()
    m = re.search(r"^### Output files\n(.*?)(?=^#{1,3} )", text, re.S | re.M)
    if not m:
        sys.exit("README has no '### Output files' section")
    return m.group(1)


def run(exe, p, out, extra):
    """Runs a correction with everything under --out in a directory of its own; returns
    the suffixes of the files written there."""
    os.makedirs(os.path.dirname(out))
    cmd = [exe, "diffusion", f"--imain={p}/dwi.nii.gz", f"--mask={p}/mask.nii.gz", f"--acqp={p}/acqp.txt",
           f"--index={p}/index.txt", f"--bvecs={p}/bvecs", f"--bvals={p}/bvals", f"--out={out}", "--nthr=4"] + extra
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        sys.exit(f"{' '.join(cmd)} exited with {r.returncode}:\n{r.stdout[-3000:]}")
    base = os.path.basename(out)
    suffixes = set()
    for name in os.listdir(os.path.dirname(out)):
        if not name.startswith(base):
            sys.exit(f"a file not under --out: {name}")
        suffixes.add(name[len(base):])
    return suffixes


def main():
    exe, readme = sys.argv[1], sys.argv[2]
    named = output_section(readme)
    with tempfile.TemporaryDirectory() as tmp:
        p = os.path.join(tmp, "p")
        subprocess.run([sys.executable, PHANTOM, p, "--size=24,24,12", "--nb0=2", "--ndir=6", "--n-outliers=2"],
                       check=True, stdout=subprocess.DEVNULL)
        runs = {"default": run(exe, p, os.path.join(tmp, "default", "res"), []),
                "--repol": run(exe, p, os.path.join(tmp, "repol", "res"), ["--repol"])}
    # An empty or identical pair of listings would let the check pass on nothing.
    if ".dravel_parameters" not in runs["default"] or ".nii.gz" not in runs["default"]:
        sys.exit(f"the default run wrote only {sorted(runs['default'])}")
    if not runs["--repol"] - runs["default"]:
        sys.exit("the --repol run wrote no file that the default run does not")
    missing = [(k, s) for k, files in runs.items() for s in sorted(files) if f"`{s}`" not in named]
    for k, s in missing:
        print(f"{k} run: `{s}` is not named in the README's output files")
    if missing:
        sys.exit(1)
    print(f"all {len(runs['default'] | runs['--repol'])} output files are named in the README")


if __name__ == "__main__":
    main()
