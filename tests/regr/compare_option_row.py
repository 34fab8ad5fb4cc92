"""Compares the outputs of a dravel_gpu run with those of a dravel_cpu run of the same
options on the same phantom, for one row of the option table.

compare_option_row.py <phantom dir> <cpu out base> <gpu out base> <label> [--moments] [name=limit...]

Both runs must write the same files. Movement (parameters, and movement over time when
written) within 0.05 mm and 0.05 degrees; long time-constant EC weights within 0.01;
outlier maps equal; every other image within 1 % of the mean absolute CPU value (RMS of
the difference in the mask), but the CNR maps, ratios that are huge where a b0 volume's
error is nearly 0, by the median absolute difference in the mask of each volume within
1 % of its median absolute CPU value. With --moments the corrected series (noisy replacements)
is compared by the mean and standard deviation in the mask, each within 1 %. A name=limit
argument replaces a limit: mm, deg, weights, images (every image), moments, or a file
suffix (".dravel_fields.nii.gz=0.05") for the files whose suffix begins with it. Prints every figure; exits 1
when one is out.
"""
import glob
import os
import sys

import nibabel as nib
import numpy as np

from regr_util import Checks


def numeric_rows(path):
    rows = []
    with open(path) as f:
        for line in f:
            try:
                rows.append([float(x) for x in line.split()])
            except ValueError:
                continue
    return [r for r in rows if r]


def main():
    phantom, cpu, gpu, label = sys.argv[1:5]
    moments = "--moments" in sys.argv[5:]
    limits = {"mm": 0.05, "deg": 0.05, "weights": 0.01, "images": 0.01, "moments": 0.01}
    for arg in sys.argv[5:]:
        if "=" in arg:
            name, value = arg.split("=", 1)
            limits[name] = float(value)

    def image_limit(ext):
        # The longest file-suffix key that begins ext: ".dravel_displacement_fields" covers every volume's file.
        keys = [k for k in limits if k.startswith(".") and ext.startswith(k)]
        return limits[max(keys, key=len)] if keys else limits["images"]

    checks = Checks(label)
    check = checks.check

    def suffixes(base):
        return sorted(p[len(base):] for p in glob.glob(base + ".*") if not p.endswith(".log"))

    sc, sg = suffixes(cpu), suffixes(gpu)
    if sc != sg:
        print("%s: files only from dravel_cpu %s, only from dravel_gpu %s" %
              (label, sorted(set(sc) - set(sg)), sorted(set(sg) - set(sc))))
        checks.ok = False

    for ext in (".dravel_parameters", ".dravel_movement_over_time"):
        if os.path.exists(cpu + ext) and os.path.exists(gpu + ext):
            d = np.abs(np.loadtxt(gpu + ext, ndmin=2)[:, :6] - np.loadtxt(cpu + ext, ndmin=2)[:, :6])
            check(ext + " translation (mm)", d[:, :3].max(), limits["mm"])
            check(ext + " rotation (deg)", np.degrees(d[:, 3:6].max()), limits["deg"])
    ext = ".dravel_long_ec_parameters"
    if os.path.exists(cpu + ext) and os.path.exists(gpu + ext):
        c, g = numeric_rows(cpu + ext), numeric_rows(gpu + ext)
        same = len(c) == len(g) and all(len(a) == len(b) for a, b in zip(c, g))
        check(ext + " weights", max(abs(x - y) for a, b in zip(c, g) for x, y in zip(a, b)) if same else 1e9,
              limits["weights"])
    ext = ".dravel_outlier_map"
    if os.path.exists(cpu + ext) and os.path.exists(gpu + ext):
        same = np.array_equal(np.loadtxt(cpu + ext, skiprows=1, ndmin=2), np.loadtxt(gpu + ext, skiprows=1, ndmin=2))
        check("outlier maps differ", 0.0 if same else 1.0, 0.0)

    mask = nib.load(os.path.join(phantom, "mask.nii.gz")).get_fdata() > 0
    for ext in sc:
        if not ext.endswith(".nii.gz") or ext not in sg:
            continue
        a = nib.load(cpu + ext).get_fdata()
        b = nib.load(gpu + ext).get_fdata()
        if a.shape != b.shape:
            check(ext + " shape differs", 1.0, 0.0)
            continue
        if a.shape[:3] != mask.shape:
            continue
        inside_a, inside_b = a[mask], b[mask]
        scale = np.mean(np.abs(inside_a))
        if "cnr_maps" in ext:
            worst = 0.0
            for k in range(a.shape[3]):
                ak, bk = a[..., k][mask], b[..., k][mask]
                worst = max(worst, np.median(np.abs(bk - ak)) / max(np.median(np.abs(ak)), 1e-30))
            check(ext + " median difference / median |cpu| (worst volume)", worst, image_limit(ext))
            continue
        if ext == ".nii.gz" and moments:
            check("series mean difference / mean", abs(np.mean(inside_b) - np.mean(inside_a)) / scale, limits["moments"])
            check("series std difference / std", abs(np.std(inside_b) - np.std(inside_a)) / np.std(inside_a),
                  limits["moments"])
            continue
        if scale == 0.0:
            check(ext + " max |difference| (cpu all 0)", np.abs(inside_b).max(), 0.0)
            continue
        check(ext + " RMS difference / mean |cpu|", np.sqrt(np.mean((inside_b - inside_a) ** 2)) / scale,
              image_limit(ext))
    return 0 if checks.ok else 1


if __name__ == "__main__":
    sys.exit(main())
