#!/usr/bin/env python3
"""Independent recomputation of one outlier detection from its slice statistics.

  check_outliers.py BASE ETC OLTYPE NSTDEV MINVOX POS SQR SHELLS GROUPS

BASE names the slice-statistics files (BASE.MeanDifference, .MeanSquaredDifference,
.NoOfVoxels: one line of slice values per scan, then an empty line) and the map dumps of
the first detection of a fresh manager (BASE.SliceWiseOutlierMap, .SliceWiseNoOfStdevMap,
.GroupWiseOutlierMap, .GroupWiseNoOfStdevMap: a header, then one line per scan).
ETC is 1 (constant voxel error: cell means weighted by voxels, errors scaled by
1/sqrt(voxels)) or 2 (constant error of a cell mean). OLTYPE is sw, gw or both. POS and
SQR are 0 or 1. SHELLS and GROUPS are lists like "0,2;1,3": scans per shell, slices per
group. Prints "OK <cells compared>" and exits 0 when the dumps agree, else prints the
first disagreement and exits 1.
"""
import sys

import numpy as np


def read_rows(path):
    """The non-empty lines of a statistics file as rows of floats."""
    with open(path) as f:
        return np.array([[float(w) for w in line.split()] for line in f if line.strip()])


def read_map(path):
    with open(path) as f:
        lines = f.read().split("\n")
    return np.array([[float(w) for w in line.split()] for line in lines[1:] if line.strip()])


def lists(text):
    return [[int(i) for i in part.split(",")] for part in text.split(";")]


def summaries(n, d, q, shells, minvox, etc):
    """Per shell: mean and spread of d and q over the cells with enough voxels."""
    out = []
    for sh in shells:
        cols = np.zeros(n.shape[1], dtype=bool)
        cols[sh] = True
        use = (n >= minvox) & cols[np.newaxis, :]
        w = n[use] if etc == 1 else np.ones(use.sum())
        k = use.sum()
        with np.errstate(invalid="ignore", divide="ignore"):
            md = np.sum(w * d[use]) / np.sum(w)
            mq = np.sum(w * q[use]) / np.sum(w)
            sd = 0.0 if k == 0 else np.sqrt(np.sum(w * (d[use] - md) ** 2) / (k - 1))
            sq = 0.0 if k == 0 else np.sqrt(np.sum(w * (q[use] - mq) ** 2) / (k - 1))
        out.append((md, sd, mq, sq))
    return out


def deviations(n, d, q, shells, summ, etc):
    nsv = np.zeros(n.shape)
    nsq = np.zeros(n.shape)
    with np.errstate(invalid="ignore", divide="ignore"):
        f = 1.0 / np.sqrt(n) if etc == 1 else np.ones(n.shape)
        for sh, (md, sd, mq, sq) in zip(shells, summ):
            nsv[:, sh] = (d[:, sh] - md) / (f[:, sh] * sd)
            nsq[:, sh] = (q[:, sh] - mq) / (f[:, sh] * sq)
    return nsv, nsq


def flags(nsv, nsq, thr, pos, sqr):
    with np.errstate(invalid="ignore"):
        f = -nsv > thr
        if pos:
            f |= nsv > thr
        if sqr:
            f |= nsq > thr
    return f


def near(x, t, tol):
    with np.errstate(invalid="ignore"):
        return np.abs(x - t) < tol


def main(argv):
    base, etc, olt = argv[1], int(argv[2]), argv[3]
    thr, minvox, pos, sqr = float(argv[4]), int(argv[5]), argv[6] == "1", argv[7] == "1"
    shells, groups = lists(argv[8]), lists(argv[9])
    # [slice or group, scan], as the manager holds them.
    d = read_rows(base + ".MeanDifference").T
    q = read_rows(base + ".MeanSquaredDifference").T
    n = read_rows(base + ".NoOfVoxels").T
    nsl, nscan = d.shape
    tol = 1e-3

    gn = np.array([n[g].sum(axis=0) for g in groups])
    with np.errstate(invalid="ignore", divide="ignore"):
        gd = np.array([(n[g] * d[g]).sum(axis=0) for g in groups]) / gn
        gq = np.array([(n[g] * q[g]).sum(axis=0) for g in groups]) / gn
    gsv, gsq = deviations(gn, gd, gq, shells, summaries(gn, gd, gq, shells, minvox, etc), etc)
    gtested = gn >= minvox
    gsv[~gtested] = 0.0
    gsq[~gtested] = 0.0
    gflag = flags(gsv, gsq, thr, pos, sqr) & gtested
    # Cells whose flag hangs on rounding of the text files are not compared.
    gunsure = near(-gsv, thr, tol) | (pos & near(gsv, thr, tol)) | (sqr & near(gsq, thr, tol))

    ssv, ssq = deviations(n, d, q, shells, summaries(n, d, q, shells, minvox, etc), etc)
    tested = n >= minvox
    unsure = np.zeros(n.shape, dtype=bool)
    if olt == "sw":
        sv = np.where(tested, ssv, 0.0)
        sq = np.where(tested, ssq, 0.0)
        sflag = flags(sv, sq, thr, pos, sqr) & tested
        unsure = near(-sv, thr, tol) | (pos & near(sv, thr, tol)) | (sqr & near(sq, thr, tol))
    else:
        sv = np.zeros(n.shape)
        sq = np.zeros(n.shape)
        sflag = np.zeros(n.shape, dtype=bool)
        for gi, g in enumerate(groups):
            sv[g] = gsv[gi]
            sq[g] = gsq[gi]
            sflag[g] = gflag[gi]
            unsure[g] |= gunsure[gi]
        if olt == "both":
            t = thr - 1.0
            for gi, g in enumerate(groups):
                for s in range(nscan):
                    ok = True
                    for sl in g:
                        if not tested[sl, s]:
                            continue
                        c = -ssv[sl, s] > t
                        if pos and ssv[sl, s] > t and gsv[gi, s] > 0.0:
                            c = True
                        if sqr and ssq[sl, s] > t:
                            c = True
                        if abs(-ssv[sl, s] - t) < tol or abs(ssv[sl, s] - t) < tol or abs(ssq[sl, s] - t) < tol:
                            unsure[g, s] = True
                        if not c:
                            ok = False
                            break
                    if not ok:
                        sv[g, s] = 0.0
                        sq[g, s] = 0.0
                        sflag[g, s] = False
            with np.errstate(invalid="ignore"):
                sv = np.where(tested & (np.abs(ssv) > np.abs(sv)), ssv, sv)
                sq = np.where(tested & (np.abs(ssq) > np.abs(sq)), ssq, sq)
            sflag = np.where(tested, flags(sv, sq, thr, pos, sqr), sflag)
            unsure |= tested & (near(-sv, thr, tol) | (pos & near(sv, thr, tol)) | (sqr & near(sq, thr, tol)))

    compared = 0
    checks = [
        ("SliceWiseNoOfStdevMap", read_map(base + ".SliceWiseNoOfStdevMap"), sv.T, None),
        ("SliceWiseOutlierMap", read_map(base + ".SliceWiseOutlierMap"), sflag.T.astype(float), unsure.T),
        ("GroupWiseNoOfStdevMap", read_map(base + ".GroupWiseNoOfStdevMap"), gsv.T, None),
        ("GroupWiseOutlierMap", read_map(base + ".GroupWiseOutlierMap"), gflag.T.astype(float), gunsure.T),
    ]
    for name, got, want, skip in checks:
        if got.shape != want.shape:
            print(f"{name}: shape {got.shape}, expected {want.shape}")
            return 1
        for s in range(want.shape[0]):
            for c in range(want.shape[1]):
                if skip is not None and skip[s, c]:
                    continue
                g, w = got[s, c], want[s, c]
                if np.isnan(w) and np.isnan(g):
                    continue
                if not abs(g - w) <= tol * max(1.0, abs(w)):
                    print(f"{name}: scan {s}, column {c}: {g}, expected {w}")
                    return 1
                compared += 1
    print(f"OK {compared}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
