#!/usr/bin/env python3
"""Independent recomputation of the Gaussian-process predictions of diffusion data.

  predict_check.py DIR

DIR holds what the C++ test wrote:
  scans.nii.gz          the scans as loaded (4D, one volume per scan)
  bvals.txt, bvecs.txt  one b-value per scan; 3 rows of directions
  hypar.txt             the fixed hyperparameters (stored form: logarithms of
                        signal variance, range, length scale in log b, and one
                        error variance per shell)
  x_NNN, x_mean_NNN     the predictor's corrected scans and shell means
  x.pv.txt              its weights without exclusion (one row per scan)
  pred_incl, pred_excl  every prediction with all scans and with the scan left out

It recomputes, in float32 where the predictor works in float32, the shell means,
the corrected scans, the covariance matrix and weights (with numpy's own solver),
and every prediction: mean + float32(sum over the used scans, in scan order, of
weight * value, in double), 0 in a voxel where a used scan that shares its mean
with others holds exactly 0. Prints the largest relative differences; exits 1
when one is above 2e-6.
"""
import os
import sys

import nibabel as nib
import numpy as np

TOL = 2e-6


def load(path):
    return np.asarray(nib.load(path).dataobj, dtype=np.float32)


def shells(bvals, brange=100.0):
    """Groups of scan indices with b-values within brange, ascending b."""
    reps = []
    for b in bvals:
        if not any(abs(b - r) < brange for r in reps):
            reps.append(b)
    means = sorted(np.mean([c for c in bvals if abs(c - r) < brange]) for r in reps)
    groups = [[i for i, b in enumerate(bvals) if abs(b - m) <= brange] for m in means]
    return groups, means


def covariance(bvecs, grpi, grpb, hpar):
    sm, a, l = np.exp(hpar[0]), np.exp(hpar[1]), np.exp(hpar[2])
    err = np.exp(hpar[3:]) if len(grpb) > 1 else np.exp(hpar[2:3])
    g = bvecs / np.linalg.norm(bvecs, axis=0)
    t = np.arccos(np.minimum(1.0, np.abs(g.T @ g)))
    k = np.where(t < a, sm * (1.0 - 1.5 * t / a + 0.5 * t ** 3 / a ** 3), 0.0)
    if len(grpb) > 1:
        lb = np.log(np.asarray(grpb))[grpi]
        k = k * np.exp(-((lb[:, None] - lb[None, :]) ** 2) / (2.0 * l * l))
    return k, k + np.diag(err[grpi])


def rel(a, b, floor):
    """Largest |a - b| / |b| over the elements, |b| taken at least floor."""
    a = a.astype(np.float64)
    b = b.astype(np.float64)
    return float(np.max(np.abs(a - b) / np.maximum(np.abs(b), floor)))


def main():
    d = sys.argv[1]
    scans = load(os.path.join(d, "scans.nii.gz"))
    n = scans.shape[3]
    bvals = np.loadtxt(os.path.join(d, "bvals.txt")).reshape(-1)
    bvecs = np.loadtxt(os.path.join(d, "bvecs.txt")).reshape(3, -1)
    hpar = np.loadtxt(os.path.join(d, "hypar.txt")).reshape(-1)
    groups, grpb = shells(list(bvals))
    grpi = np.zeros(n, dtype=int)
    for gi, grp in enumerate(groups):
        grpi[grp] = gi

    means = []
    corr = scans.copy()
    for grp in groups:
        m = np.zeros(scans.shape[:3], dtype=np.float32)
        for s in grp:
            m = m + scans[..., s]
        means.append(m / np.float32(len(grp)))
    for gi, grp in enumerate(groups):
        for s in grp:
            corr[..., s] = scans[..., s] - means[gi]
    alone = np.zeros(n, dtype=bool)
    for grp in groups:
        if len(grp) == 1:
            alone[grp[0]] = True

    k, K = covariance(bvecs, grpi, grpb, hpar)
    w_incl = np.array([np.linalg.solve(K, k[i]) for i in range(n)])
    w_excl = []
    for i in range(n):
        keep = [s for s in range(n) if s != i]
        w_excl.append(np.linalg.solve(K[np.ix_(keep, keep)], k[i, keep]))

    def predict(i, exclude):
        used = [s for s in range(n) if not (exclude and s == i)]
        w = w_excl[i] if exclude else w_incl[i]
        acc = np.zeros(scans.shape[:3], dtype=np.float64)
        zero = np.zeros(scans.shape[:3], dtype=bool)
        for u, s in enumerate(used):
            acc = acc + w[u] * corr[..., s].astype(np.float64)
            if not alone[s]:
                zero |= corr[..., s] == 0.0
        p = means[grpi[i]] + acc.astype(np.float32)
        return np.where(zero, np.float32(0.0), p)

    # Relative to each voxel's own value; near 0, to a thousandth of the data's scale.
    scale = 1e-3 * max(1.0, float(np.max(np.abs(scans))))
    worst = {}
    worst["means"] = max(rel(load(os.path.join(d, "x_mean_%03d.nii.gz" % g)), means[g], scale)
                         for g in range(len(groups)))
    worst["corrected"] = max(rel(load(os.path.join(d, "x_%03d.nii.gz" % s)), corr[..., s], scale) for s in range(n))
    pv = np.loadtxt(os.path.join(d, "x.pv.txt")).reshape(n, n)
    worst["weights"] = rel(pv, w_incl, float(np.max(np.abs(w_incl))))
    pred_incl = load(os.path.join(d, "pred_incl.nii.gz"))
    pred_excl = load(os.path.join(d, "pred_excl.nii.gz"))
    worst["pred_incl"] = max(rel(pred_incl[..., i], predict(i, False), scale) for i in range(n))
    worst["pred_excl"] = max(rel(pred_excl[..., i], predict(i, True), scale) for i in range(n))
    zeros = sum(int(np.sum(predict(i, e) == 0.0)) for i in range(n) for e in (False, True))
    print(" ".join("%s=%.3g" % (key, val) for key, val in worst.items()), "zero_voxels=%d" % zeros)
    bad = [key for key, val in worst.items() if not val <= TOL]
    if bad:
        print("above tolerance:", ", ".join(bad))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
