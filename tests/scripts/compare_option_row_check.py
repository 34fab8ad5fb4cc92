#!/usr/bin/python3
"""Checks compare_option_row.py on hand-made outputs of two runs: each default limit fails
the row when exceeded, a name=limit argument replaces the limit it names (a file suffix
only for that file), and the moments and CNR measures."""
import os
import subprocess
import sys
import tempfile

import nibabel as nib
import numpy as np

from check_util import expect, finish

script = os.path.join(os.path.dirname(__file__), "..", "regr", "compare_option_row.py")


rng = np.random.default_rng(3)
shape = (6, 5, 4)
mask = np.zeros(shape, dtype=np.float32)
mask[1:5, 1:4, 1:3] = 1
params = np.zeros((3, 12))
params[:, :3] = rng.uniform(-1.0, 1.0, (3, 3))
params[:, 3:6] = np.deg2rad(rng.uniform(-1.0, 1.0, (3, 3)))
series = rng.uniform(50.0, 150.0, shape + (3,)).astype(np.float32)
field = rng.uniform(1.0, 2.0, shape + (3,)).astype(np.float32)


def save(a, name):
    nib.save(nib.Nifti1Image(a.astype(np.float32), np.eye(4)), name)


def run(gpu_params=params, gpu_series=series, gpu_field=field, args=()):
    """The row's figures and exit status for a dravel_gpu run that differs as given."""
    with tempfile.TemporaryDirectory() as d:
        save(mask, os.path.join(d, "mask.nii.gz"))
        for who, p, s, f in (("cpu", params, series, field), ("gpu", gpu_params, gpu_series, gpu_field)):
            base = os.path.join(d, who)
            np.savetxt(base + ".dravel_parameters", p)
            save(s, base + ".nii.gz")
            save(f, base + ".dravel_field.nii.gz")
        r = subprocess.run([sys.executable, script, d, os.path.join(d, "cpu"), os.path.join(d, "gpu"), "row"] +
                           list(args), capture_output=True, text=True)
        return r.returncode, r.stdout


def shifted(col, by):
    p = params.copy()
    p[1, col] += by
    return p


rc, out = run()
expect(rc == 0, "equal runs pass: " + out)

# Each default limit and its replacement: (what differs, failing args, passing args).
cases = [
    ("translation 0.06 mm", dict(gpu_params=shifted(1, 0.06)), [], ["mm=0.07"]),
    ("rotation 0.06 deg", dict(gpu_params=shifted(5, np.deg2rad(0.06))), [], ["deg=0.07"]),
    ("field 2 % off", dict(gpu_field=field * 1.02), [], [".dravel_field.nii.gz=0.03"]),
    ("series 2 % off", dict(gpu_series=series * 1.02), [], ["images=0.03"]),
]
for what, diff, failing, passing in cases:
    rc, out = run(args=failing, **diff)
    expect(rc == 1, what + ": fails the default limit: " + out)
    rc, out = run(args=passing, **diff)
    expect(rc == 0, what + ": passes under " + " ".join(passing) + ": " + out)

# A suffix key covers the files it begins (numbered per-volume files), the longest key wins.
rc, out = run(gpu_field=field * 1.02, args=[".dravel_f=0.03"])
expect(rc == 0, "a key covers the files it begins: " + out)
rc, out = run(gpu_field=field * 1.02, args=[".dravel_f=0.03", ".dravel_field=0.015"])
expect(rc == 1, "the longest key holds: " + out)

# A rotation limit is no translation limit, a file's limit no other file's.
rc, out = run(gpu_params=shifted(1, 0.06), args=["deg=0.07"])
expect(rc == 1, "a rotation limit leaves the translation limit: " + out)
rc, out = run(gpu_series=series * 1.02, args=[".dravel_field.nii.gz=0.03"])
expect(rc == 1, "a file's limit leaves the series limit: " + out)

# Moments: a shuffled series has the same mean and spread (passes), a scaled one not.
inside = mask > 0
shuffled = series.copy()
shuffled[inside] = rng.permutation(series[inside])
rc, out = run(gpu_series=shuffled, args=["--moments"])
expect(rc == 0, "moments of a shuffled series pass: " + out)
rc, out = run(gpu_series=shuffled, args=[])
expect(rc == 1, "a shuffled series fails voxel by voxel: " + out)
rc, out = run(gpu_series=series * 1.02, args=["--moments", "moments=0.03"])
expect(rc == 0, "a moments limit replaces 1 %: " + out)

finish("compare_option_row.py")
