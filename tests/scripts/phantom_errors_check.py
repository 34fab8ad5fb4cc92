#!/usr/bin/python3
"""Checks the per-shell mean errors, slopes and movement RMS of phantom_errors.py on
hand-made truth and estimate files, and that each limit fails the run when exceeded."""
import os
import subprocess
import sys
import tempfile

import nibabel as nib
import numpy as np

from check_util import expect, finish

script = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "phantom_errors.py")


rng = np.random.default_rng(7)
bvals = np.array([0, 1000, 2000, 1000, 2000, 0, 1000, 2000, 1000, 2000, 0, 2000])
n = len(bvals)
truth = np.zeros((n, 16))
truth[:, :3] = rng.uniform(-1.0, 1.0, (n, 3))
truth[:, 3:6] = np.deg2rad(rng.uniform(-1.0, 1.0, (n, 3)))
truth[bvals > 0, 6:9] = rng.uniform(-0.1, 0.1, (np.sum(bvals > 0), 3))
est = truth.copy()
est[:, 1] = 0.8 * truth[:, 1] + 0.3          # ty slope 0.8 (the offset does not count)
est[bvals == 2000, 5] += np.deg2rad(0.25)    # the b = 2000 shell rotated by 0.25 deg about z
est[bvals > 0, 8] = 0.5 * truth[bvals > 0, 8]  # z EC term halved
rms = np.full((n, 2), 0.04)


def run(limits, est=est, truth=truth, pe_rows=None):
    with tempfile.TemporaryDirectory() as d:
        if pe_rows is not None:  # phase encoded along y, +y (row 1) or -y (row 2); 2.5 mm voxels
            np.savetxt(os.path.join(d, "acqp.txt"), [[0, 1, 0, 0.05], [0, -1, 0, 0.05]], fmt="%g")
            np.savetxt(os.path.join(d, "index.txt"), pe_rows[None, :] + 1, fmt="%d")
            nib.save(nib.Nifti1Image(np.zeros((2, 2, 2, n), np.float32), np.diag([2.0, 2.5, 3.0, 1.0])),
                     os.path.join(d, "dwi.nii.gz"))
        np.savetxt(os.path.join(d, "truth_parameters.txt"), truth)
        np.savetxt(os.path.join(d, "bvals"), bvals[None, :], fmt="%g")
        np.savetxt(os.path.join(d, "o.dravel_parameters"), est)
        np.savetxt(os.path.join(d, "o.dravel_movement_rms"), rms)
        p = subprocess.run([sys.executable, script, d, os.path.join(d, "o")] + limits,
                           capture_output=True, text=True)
        return p.returncode, p.stdout


def value(out, start):
    for line in out.splitlines():
        if line.startswith(start):
            return float(line[len(start):].split()[0])
    return None


rc, out = run([])
expect(rc == 0, "no limits: exit 0")
expect(abs(value(out, "movement slope ty") - 0.8) < 1e-3, "slope of a scaled parameter, offset ignored")
expect(abs(value(out, "movement slope tx") - 1.0) < 1e-9, "slope of an exact parameter")
expect(abs(value(out, "linear EC slope z") - 0.5) < 1e-3, "slope of a halved EC term over DW volumes")
lines = out.splitlines()
b2000 = [l for l in lines if l.startswith("shell b=2000")][0]
b1000 = [l for l in lines if l.startswith("shell b=1000")][0]
expect("rz +0.2500" in b2000 and "rz +0.0000" in b1000, "the shell's mean rotation lands on its own shell")
expect(abs(value(out, "mean movement RMS reported") - 0.04) < 1e-9, "mean of the reported movement RMS")

for limits, fails in ((["--max-shell-rot=0.3"], False), (["--max-shell-rot=0.2"], True),
                      (["--min-mov-slope=0.75"], False), (["--min-mov-slope=0.85"], True),
                      (["--max-mov-slope=1.05"], False), (["--min-ec-slope=0.45"], False),
                      (["--min-ec-slope=0.6"], True), (["--max-mov-rms=0.05"], False),
                      (["--max-mov-rms=0.03"], True), (["--max-shell-trans=0.5"], False),
                      (["--max-shell-trans=0.2"], True)):
    rc, out = run(limits)
    expect((rc == 1) == fails, "%s %s" % (" ".join(limits), "fails" if fails else "passes"))

# A translation along phase encoding traded for an offset (mm = sign x 0.05 s x 2.5 mm x Hz)
# leaves the shift the two make together: only the translation alone is wrong.
pe_rows = np.arange(n) % 2
mm_per_hz = np.where(pe_rows == 1, -1.0, 1.0) * 0.05 * 2.5
hz = rng.uniform(-2.0, 2.0, n)
traded = truth.copy()
traded[:, 1] += mm_per_hz * hz
traded[:, 15] -= hz
dw = bvals > 0
for case, e, shift, trans in (("traded", traded, 0.0, np.sqrt(np.mean((mm_per_hz * hz)[dw] ** 2))),
                              ("offset alone", np.where(np.arange(16) == 15, traded, truth),
                               np.sqrt(np.mean((mm_per_hz * hz)[dw] ** 2)), 0.0)):
    rc, out = run([], est=e, pe_rows=pe_rows)
    expect(abs(value(out, "phase-encode shift RMS error") - shift) < 1e-4 and
           abs(value(out, "phase-encode translation RMS error") - trans) < 1e-4,
           "%s: shift and translation errors along phase encoding" % case)
for limit, fails in (("--max-pe-shift=0.01", False), ("--max-pe-shift=1e-9", True)):
    rc, out = run([limit], est=truth + 0.001 * (np.arange(16) == 1), pe_rows=pe_rows)
    expect((rc == 1) == fails, "%s %s" % (limit, "fails" if fails else "passes"))

still = truth.copy()
still[:, :6] = 0.0
rc, out = run([], est=still, truth=still)
expect(rc == 0 and "movement slope" not in out and "linear EC slope x" in out,
       "no movement slope when the truth holds still")

finish()
