"""Compares a dravel_gpu run with a dravel_cpu run on the same phantom.

compare_runs.py <phantom dir> <cpu out base> <gpu out base> <label> [mm deg ec rms]

Movement parameters within 0.03 mm and 0.03 degrees, EC terms within 2 % of the
largest true EC term, the outlier maps equal (when written), the movement RMS within
0.03 mm, and the corrected series within 0.5 % of the mean brain intensity (RMS of
the difference within the mask). The four optional numbers replace the first four
limits. Prints every figure; exits 1 when one is out.
"""
import os
import sys

import nibabel as nib
import numpy as np

from regr_util import Checks


def main():
    phantom, cpu, gpu, label = sys.argv[1:5]
    lim_mm, lim_deg, lim_ec, lim_rms = [float(x) for x in sys.argv[5:9]] if len(sys.argv) >= 9 else (0.03, 0.03, 0.02, 0.03)

    checks = Checks(label)
    check = checks.check

    pc = np.loadtxt(cpu + ".dravel_parameters", ndmin=2)
    pg = np.loadtxt(gpu + ".dravel_parameters", ndmin=2)
    if pc.shape != pg.shape:
        print("%s: parameter files of %s and %s rows" % (label, pc.shape, pg.shape))
        return 1
    truth = np.loadtxt(os.path.join(phantom, "truth_parameters.txt"), ndmin=2)
    d = np.abs(pg - pc)
    check("translation difference (mm)", d[:, :3].max(), lim_mm)
    check("rotation difference (deg)", np.degrees(d[:, 3:6].max()), lim_deg)
    ncols = min(pc.shape[1], truth.shape[1])
    ec_scale = np.abs(truth[:, 6:ncols]).max() if ncols > 6 else 0.0
    if ec_scale > 0:
        check("EC difference / largest true term", d[:, 6:ncols].max() / ec_scale, lim_ec)

    for ext in (".dravel_outlier_map",):
        if os.path.exists(cpu + ext) or os.path.exists(gpu + ext):
            same = os.path.exists(cpu + ext) and os.path.exists(gpu + ext) and \
                np.array_equal(np.loadtxt(cpu + ext, skiprows=1, ndmin=2), np.loadtxt(gpu + ext, skiprows=1, ndmin=2))
            check("outlier maps differ", 0.0 if same else 1.0, 0.0)

    rc = np.loadtxt(cpu + ".dravel_movement_rms", ndmin=2)
    rg = np.loadtxt(gpu + ".dravel_movement_rms", ndmin=2)
    check("movement RMS difference (mm)", np.abs(rc - rg).max(), lim_rms)

    mask = nib.load(os.path.join(phantom, "mask.nii.gz")).get_fdata() > 0
    sc = nib.load(cpu + ".nii.gz").get_fdata()
    sg = nib.load(gpu + ".nii.gz").get_fdata()
    inside = sc[mask]
    rms = np.sqrt(np.mean((sg[mask] - inside) ** 2))
    check("series RMS difference / mean brain intensity", rms / np.mean(inside), 0.005)
    return 0 if checks.ok else 1


if __name__ == "__main__":
    sys.exit(main())
