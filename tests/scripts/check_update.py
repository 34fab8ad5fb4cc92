#!/usr/bin/env python3
"""Independent check of one movement/EC update from its level-3 debug dump.

  check_update.py DIR PREFIX TAG LAMBDA HFILE LHBFILE

DIR holds the dump, PREFIX is its name prefix (DRAVEL_DEBUG or DRAVEL_DEBUG_S2V), TAG
the iteration and scan part ("02_0005"), LAMBDA the Levenberg lambda of the first step,
HFILE and LHBFILE the regulariser's Hessian and gradient at entry as text matrices.

From the derivative images, the mask and the difference image it recomputes
  X'X and X'y  (single-precision products, double-precision sums, voxels whose mask
               value is not 0)
  the first step  -(X'X/masksum + H + lambda I)^-1 (X'y/masksum + lHb)
and compares them with the dumped text matrices. Sums are compared relative to the
sum of the absolute values of their terms, the step relative to its norm; all to 1e-9.
Prints "OK" and exits 0 when everything agrees, else prints the differences and exits 1.
"""
import os
import sys

import nibabel as nib
import numpy as np

TOL = 1e-9


def image(d, prefix, kind, tag):
    img = nib.load(os.path.join(d, "%s_%s_%s.nii.gz" % (prefix, kind, tag)))
    return np.asanyarray(img.dataobj).astype(np.float32)


def matrix(path):
    return np.atleast_2d(np.loadtxt(path, dtype=np.float64))


def main(argv):
    if len(argv) != 7:
        print(__doc__)
        return 2
    d, prefix, tag, lam, hfile, lhbfile = argv[1], argv[2], argv[3], float(argv[4]), argv[5], argv[6]
    derivs = image(d, prefix, "derivs", tag)
    mask = image(d, prefix, "mask", tag)
    dima = image(d, prefix, "dima", tag)
    if derivs.ndim == 3:
        derivs = derivs[..., np.newaxis]
    n = derivs.shape[3]
    inside = mask != 0  # a NaN counts as inside
    X = derivs.reshape(-1, n, order="F")[inside.reshape(-1, order="F")]
    y = dima.reshape(-1, order="F")[inside.reshape(-1, order="F")]

    xtx = np.empty((n, n))
    xtx_abs = np.empty((n, n))
    for r in range(n):
        for c in range(n):
            p = (X[:, r] * X[:, c]).astype(np.float64)  # float product, double sum
            xtx[r, c] = p.sum()
            xtx_abs[r, c] = np.abs(p).sum()
    py = (X * y[:, np.newaxis]).astype(np.float64)
    xty = py.sum(axis=0)
    xty_abs = np.abs(py).sum(axis=0)

    ok = True
    dumped_xtx = matrix(os.path.join(d, "%s_XtX_%s.txt" % (prefix, tag)))
    dumped_xty = matrix(os.path.join(d, "%s_Xty_%s.txt" % (prefix, tag))).reshape(-1)
    dumped_update = matrix(os.path.join(d, "%s_update_%s.txt" % (prefix, tag))).reshape(-1)
    if dumped_xtx.shape != (n, n) or dumped_xty.shape != (n,) or dumped_update.shape != (n,):
        print("shape mismatch: XtX %s, Xty %s, update %s for %d derivatives"
              % (dumped_xtx.shape, dumped_xty.shape, dumped_update.shape, n))
        return 1
    if not np.array_equal(dumped_xtx, dumped_xtx.T):
        print("XtX is not symmetric")
        ok = False
    bad = np.abs(dumped_xtx - xtx) > TOL * np.maximum(xtx_abs, np.finfo(float).tiny)
    if bad.any():
        print("XtX differs at", np.argwhere(bad).tolist(), "\n", dumped_xtx - xtx)
        ok = False
    bad = np.abs(dumped_xty - xty) > TOL * np.maximum(xty_abs, np.finfo(float).tiny)
    if bad.any():
        print("Xty differs at", np.argwhere(bad).tolist(), dumped_xty, xty)
        ok = False

    masksum = float(mask.astype(np.float64).sum())
    H = matrix(hfile)
    lHb = matrix(lhbfile).reshape(-1)
    A = xtx / masksum + H + lam * np.eye(n)
    b = xty / masksum + lHb
    update = -np.linalg.solve(A, b)
    err = np.linalg.norm(dumped_update - update) / np.linalg.norm(update)
    if not err <= TOL:
        print("update differs: relative %g\n dumped %s\n numpy  %s" % (err, dumped_update, update))
        ok = False
    if ok:
        print("OK")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
