#!/usr/bin/python3
"""Compares the outputs of a correction run on a phantom of make_phantom.py with its truth.

Usage: phantom_errors.py PHANTOM_DIR OUT_BASE [--max-trans MM] [--max-rot DEG]
       [--max-ec FRACTION] [--max-extra-outliers N] [--max-mot-trans MM] [--max-mot-rot DEG]
       [--max-shell-trans MM] [--max-shell-rot DEG] [--min-mov-slope S] [--max-mov-slope S]
       [--min-ec-slope S] [--max-mov-rms MM] [--max-pe-shift MM]

Prints the RMS errors of translation (mm) and rotation (degrees) over the volumes, the
largest error of the linear EC terms as a fraction of the largest true linear term, the
planted outlier slices that were found and the other slices flagged, and, for
slice-to-volume runs, the RMS errors of the movement over time. Then, per shell (b0
included), the mean error of each movement parameter; the slope of estimated against
true values (least squares with an intercept) of each movement parameter and each linear
EC term, over the volumes whose truth varies; and the mean movement RMS the run
reported (against the first volume). Over the diffusion-weighted volumes, the RMS error of
the shift along phase encoding (the translation plus the field offset's shift, which the
data fix where they cannot tell the two apart) and of the translation alone. With limits given (a
missed planted slice counts when the outlier limit is given) it
exits 1 when one is exceeded.
"""
import argparse
import os
import sys

import numpy as np


def read_map(fname):
    with open(fname) as f:
        lines = f.read().splitlines()[1:]  # header line first
    return np.array([[int(x) for x in l.split()] for l in lines if l.strip()])


def main(argv):
    p = argparse.ArgumentParser()
    p.add_argument("phantom")
    p.add_argument("out")
    for lim in ("max-trans", "max-rot", "max-ec", "max-extra-outliers", "max-mot-trans", "max-mot-rot",
                "max-shell-trans", "max-shell-rot", "min-mov-slope", "max-mov-slope", "min-ec-slope",
                "max-mov-rms", "max-pe-shift"):
        p.add_argument("--" + lim, type=float, default=None)
    a = p.parse_args(argv)
    truth = np.loadtxt(os.path.join(a.phantom, "truth_parameters.txt"), ndmin=2)
    est = np.loadtxt(a.out + ".dravel_parameters", ndmin=2)
    bvals = np.loadtxt(os.path.join(a.phantom, "bvals")).ravel()
    failed = []

    def check(name, value, limit, unit):
        ok = limit is None or value <= limit
        print("%-38s %10.4f %s%s" % (name, value, unit, "" if ok else "   exceeds %g" % limit))
        if not ok:
            failed.append(name)

    if est.shape[0] != truth.shape[0]:
        print("parameter file has %d rows, the phantom %d volumes" % (est.shape[0], truth.shape[0]))
        return 1
    d = est[:, :6] - truth[:, :6]
    check("translation RMS error", np.sqrt(np.mean(d[:, :3] ** 2)), a.max_trans, "mm")
    check("rotation RMS error", np.rad2deg(np.sqrt(np.mean(d[:, 3:6] ** 2))), a.max_rot, "deg")
    dwi = bvals > 0
    if est.shape[1] >= 9:
        lin_err = np.max(np.abs(est[dwi, 6:9] - truth[dwi, 6:9]))
        check("linear EC error / largest true term", lin_err / np.max(np.abs(truth[dwi, 6:9])),
              a.max_ec, "")

    # A translation along phase encoding and a field offset move a volume alike, by t and
    # by its phase-encode sign x readout x voxel size x offset: their sum is what the data fix.
    acqp_name, dwi_name = os.path.join(a.phantom, "acqp.txt"), os.path.join(a.phantom, "dwi.nii.gz")
    if est.shape[1] >= 10 and os.path.exists(acqp_name) and os.path.exists(dwi_name):
        import nibabel as nib
        acqp = np.loadtxt(acqp_name, ndmin=2)
        rows = np.loadtxt(os.path.join(a.phantom, "index.txt"), ndmin=1).astype(int) - 1
        axis = int(np.argmax(np.abs(acqp[0, :3])))
        mm_per_hz = acqp[rows, axis] * acqp[rows, 3] * float(nib.load(dwi_name).header.get_zooms()[axis])
        shift = lambda par: par[:, axis] + mm_per_hz * par[:, -1]
        check("phase-encode shift RMS error", np.sqrt(np.mean((shift(est) - shift(truth))[dwi] ** 2)),
              a.max_pe_shift, "mm")
        check("phase-encode translation RMS error", np.sqrt(np.mean(d[dwi, axis] ** 2)), None, "mm")

    olname = a.out + ".dravel_outlier_map"
    if os.path.exists(olname):
        found = read_map(olname) > 0
        planted = np.loadtxt(os.path.join(a.phantom, "truth_outlier_map.txt"), ndmin=2) > 0
        missed = int(np.sum(planted & ~found))
        extra = int(np.sum(found & ~planted))
        print("%-38s %10d of %d" % ("planted outlier slices found", int(np.sum(planted & found)),
                                    int(planted.sum())))
        if missed and a.max_extra_outliers is not None:  # outliers are checked when limited
            failed.append("outliers missed")
        check("other slices flagged", extra, a.max_extra_outliers, "")

    motname = a.out + ".dravel_movement_over_time"
    if os.path.exists(motname):
        mot = np.loadtxt(motname, ndmin=2)
        tmot = np.loadtxt(os.path.join(a.phantom, "truth_movement_over_time.txt"), ndmin=2)
        if mot.shape != tmot.shape:
            print("movement over time has %d rows, the truth %d" % (mot.shape[0], tmot.shape[0]))
            return 1
        d = mot - tmot
        check("movement over time translation RMS", np.sqrt(np.mean(d[:, :3] ** 2)), a.max_mot_trans, "mm")
        check("movement over time rotation RMS", np.rad2deg(np.sqrt(np.mean(d[:, 3:] ** 2))),
              a.max_mot_rot, "deg")

    def check_range(name, value, low, high=None):
        ok = (low is None or value >= low) and (high is None or value <= high)
        print("%-38s %10.4f%s" % (name, value, "" if ok else "   outside %s..%s" % (low, high)))
        if not ok:
            failed.append(name)

    names = ("tx", "ty", "tz", "rx", "ry", "rz")
    d = est[:, :6] - truth[:, :6]
    for b in sorted(set(np.round(bvals, -2))):
        sel = np.round(bvals, -2) == b
        m = d[sel].mean(axis=0)
        m[3:] = np.rad2deg(m[3:])
        print("shell b=%-6g mean error  %s" % (b, "  ".join("%s %+.4f" % x for x in zip(names, m))))
        check("  largest mean translation error", np.max(np.abs(m[:3])), a.max_shell_trans, "mm")
        check("  largest mean rotation error", np.max(np.abs(m[3:])), a.max_shell_rot, "deg")

    def slope(e, t):
        tc = t - t.mean()
        return float(np.dot(tc, e - e.mean()) / np.dot(tc, tc))

    for j, n in enumerate(names):
        if np.std(truth[:, j]) > (1e-3 if j < 3 else 1e-5):  # no slope of a parameter kept still
            check_range("movement slope %s" % n, slope(est[:, j], truth[:, j]), a.min_mov_slope, a.max_mov_slope)
    if est.shape[1] >= 9:
        for j, n in enumerate(("x", "y", "z")):
            if np.std(truth[dwi, 6 + j]) > 1e-6:
                check_range("linear EC slope %s" % n, slope(est[dwi, 6 + j], truth[dwi, 6 + j]), a.min_ec_slope)

    rmsname = a.out + ".dravel_movement_rms"
    if os.path.exists(rmsname):
        rms = np.loadtxt(rmsname, ndmin=2)
        check("mean movement RMS reported", float(np.mean(rms[:, 0])), a.max_mov_rms, "mm")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
