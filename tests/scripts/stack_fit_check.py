#!/usr/bin/env python3
"""Independent solution of the prediction-weighted spline fit of one slice-stack column.

  stack_fit_check.py CASE.json   print the fitted column, as JSON, on standard output

CASE.json holds "z" (sample positions, in plane units), "y" (sample values),
"p" (the predicted value of every regular plane) and "lambda". With n planes and a cubic
B-spline with coefficients c (the coefficients beyond either end equal to the end one),
the fit minimises

    sum_k (s(z_k) - y_k)^2  +  sum_k w_k^2 (s(k) - p_k)^2  +  lambda |D c|^2

over samples with 0 <= z_k <= n-1, where s is the spline, D the circular second
difference (1, -2, 1) and w_k the weight of plane k: 0 next to samples closer than 1,
growing with the distance to the nearer sample (at most 1), and gap - 1 when a gap
between 1 and 2 lies within 1 of both samples; w is stored as its square root.
The problem is solved as one stacked least-squares system in double precision, and the
spline evaluated at the n planes is printed.
"""
import json
import sys

import numpy as np


def bspline3(x):
    a = abs(x)
    if a < 1.0:
        return 2.0 / 3.0 - a * a + a ** 3 / 2.0
    if a < 2.0:
        return (2.0 - a) ** 3 / 6.0
    return 0.0


def evaluation_row(z, n):
    """Spline value at z as a linear form in the n coefficients."""
    row = np.zeros(n)
    for c in range(-4, n + 4):
        row[min(max(c, 0), n - 1)] += bspline3(z - c)
    return row


def plane_weight(k, z):
    above = [v for v in z if v > k]
    below = [v for v in z if v <= k]
    if not below:
        w = min(min(z) - k, 1.0)
    elif not above:
        w = min(k - max(z), 1.0)
    else:
        lo, hi = max(below), min(above)
        gap = hi - lo
        if gap < 1.0:
            w = 0.0
        elif gap < 2.0 and max(k - lo, hi - k) < 1.0:
            w = gap - 1.0
        else:
            w = min(1.0, k - lo, hi - k)
    return np.sqrt(w) if w > 1e-12 else w


def main():
    case = json.load(open(sys.argv[1]))
    z = np.asarray(case["z"], dtype=np.float64)
    y = np.asarray(case["y"], dtype=np.float64)
    p = np.asarray(case["p"], dtype=np.float64)
    lam = float(case["lambda"])
    n = len(z)
    rows, rhs = [], []
    for zk, yk in zip(z, y):
        if 0.0 <= zk <= n - 1:
            rows.append(evaluation_row(zk, n))
            rhs.append(yk)
    W = np.array([evaluation_row(float(k), n) for k in range(n)])
    for k in range(n):
        w = plane_weight(float(k), list(z))
        rows.append(w * W[k])
        rhs.append(w * p[k])
    D = np.zeros((n, n))
    for r in range(n):
        D[r, (r - 1) % n] += 1.0
        D[r, r] -= 2.0
        D[r, (r + 1) % n] += 1.0
    A = np.vstack([np.array(rows), np.sqrt(lam) * D])
    b = np.concatenate([np.array(rhs), np.zeros(n)])
    c = np.linalg.lstsq(A, b, rcond=None)[0]
    json.dump({"fit": (W @ c).tolist(),
               "weights": [float(plane_weight(float(k), list(z))) for k in range(n)]}, sys.stdout)


if __name__ == "__main__":
    main()
