#!/usr/bin/env python3
"""Independent mutual information of two images within a weighting mask.

  mi_check.py CASE.json   print {"soft": ..., "hard": ...} as JSON on standard output

CASE.json holds "nbins", "limits" ([min1, max1, min2, max2]) and the names of three raw
float32 files "ima1", "ima2", "mask" of equal length. Voxels with mask value 0 are left
out; the others carry their mask value as weight (soft) or count once (hard).

Soft binning: u = (v - min) nbins / (max - min) in float32; u <= 0.5 goes to bin 0,
u >= nbins - 0.5 to the last bin, otherwise the value is split between bin floor(u - 0.5)
and the next one, the next one getting the fraction (u - 0.5) - floor(u - 0.5). The
joint histogram receives the products of the two splits. Hard binning: bin =
trunc(t + 0.5) with t = (v - min)(nbins - 1)/(max - min) in float32, clamped to the
bins. The result is H1 + H2 - H12 in nats, with p = histogram / total weight.
"""
import json
import sys

import numpy as np


def entropy(h, total):
    p = h[h != 0] / total
    return float(-np.sum(p * np.log(p)))


def soft_bins(v, lo, hi, nb):
    f32 = np.float32
    u = ((v - f32(lo)) * f32(nb)) / (f32(hi) - f32(lo))
    b = np.zeros(v.shape, dtype=np.int64)
    r = np.zeros(v.shape, dtype=np.float32)
    mid = (u > f32(0.5)) & (u < f32(nb) - f32(0.5))
    top = ~(u <= f32(0.5)) & (u >= f32(nb) - f32(0.5))
    t = u[mid] - f32(0.5)
    fb = np.floor(t)
    b[mid] = fb.astype(np.int64)
    r[mid] = t - fb
    b[top] = nb - 1
    return b, r


def soft_mi(i1, i2, w, lim, nb):
    b1, r1 = soft_bins(i1, lim[0], lim[1], nb)
    b2, r2 = soft_bins(i2, lim[2], lim[3], nb)
    wd = w.astype(np.float64)
    o1 = 1.0 - r1.astype(np.float64)
    o2 = 1.0 - r2.astype(np.float64)
    wr1 = (w * r1).astype(np.float64)   # products of floats stay float32
    wr2 = (w * r2).astype(np.float64)
    wr12 = (w * r1 * r2).astype(np.float64)
    h1 = np.zeros(nb + 1)
    h2 = np.zeros(nb + 1)
    j = np.zeros((nb + 1, nb + 1))
    np.add.at(h1, b1, wd * o1)
    np.add.at(h1, b1 + 1, wr1)
    np.add.at(h2, b2, wd * o2)
    np.add.at(h2, b2 + 1, wr2)
    np.add.at(j, (b2, b1), wd * o1 * o2)
    np.add.at(j, (b2, b1 + 1), wr1 * o2)
    np.add.at(j, (b2 + 1, b1), wd * o1 * r2.astype(np.float64))
    np.add.at(j, (b2 + 1, b1 + 1), wr12)
    # Spill-overs past the last bin only ever carry weight 0.
    assert h1[nb] == 0 and h2[nb] == 0 and not j[nb, :].any() and not j[:, nb].any()
    total = float(np.sum(wd))
    return entropy(h1[:nb], total) + entropy(h2[:nb], total) - entropy(j[:nb, :nb], total)


def hard_bins(v, lo, hi, nb):
    f32 = np.float32
    t = ((v - f32(lo)) * f32(nb - 1)) / (f32(hi) - f32(lo))
    b = np.trunc(t.astype(np.float64) + 0.5).astype(np.int64)
    return np.clip(b, 0, nb - 1)


def hard_mi(i1, i2, lim, nb):
    b1 = hard_bins(i1, lim[0], lim[1], nb)
    b2 = hard_bins(i2, lim[2], lim[3], nb)
    h1 = np.bincount(b1, minlength=nb).astype(np.float64)
    h2 = np.bincount(b2, minlength=nb).astype(np.float64)
    j = np.zeros((nb, nb))
    np.add.at(j, (b2, b1), 1.0)
    total = float(len(i1))
    return entropy(h1, total) + entropy(h2, total) - entropy(j, total)


def main(case_file):
    with open(case_file) as f:
        case = json.load(f)
    nb = int(case["nbins"])
    lim = case["limits"]
    i1 = np.fromfile(case["ima1"], dtype=np.float32)
    i2 = np.fromfile(case["ima2"], dtype=np.float32)
    w = np.fromfile(case["mask"], dtype=np.float32)
    keep = w != 0
    print(json.dumps({"soft": soft_mi(i1[keep], i2[keep], w[keep], lim, nb),
                      "hard": hard_mi(i1[keep], i2[keep], lim, nb)}))


if __name__ == "__main__":
    main(sys.argv[1])
