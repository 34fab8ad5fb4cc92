#!/usr/bin/env python3
"""Reference solution of the least-squares line reconstruction.

  lsr_line_check.py IN_JSON   prints a JSON list with one rebuilt line per input line

IN_JSON: {"sf1", "sf2", "lambda", "lines": [{"d1", "d2", "y1", "y2"}, ...]}, d in mm.
K maps an undistorted line f to the line observed under displacements d: voxel i of f
lands at p = i + sf * d_i and is shared by linear weights between floor(p) and
floor(p) + 1 (weight outside the line lost). S is the second-difference matrix with
first differences in its end rows. The line is (K'K + lambda S'S)^-1 K'y, K and y
stacked over the two observations.
"""
import json
import sys

import numpy as np


def kmat(d, sf):
    n = len(d)
    K = np.zeros((n, n))
    for i in range(n):
        p = i + sf * d[i]
        lo = int(np.floor(p))
        w = p - lo
        if 0 <= lo < n:
            K[lo, i] += 1.0 - w
        if 0 <= lo + 1 < n and w > 0:
            K[lo + 1, i] += w
    return K


def smat(n):
    S = np.zeros((n, n))
    S[0, 0], S[0, 1] = -1.0, 1.0
    S[n - 1, n - 1], S[n - 1, n - 2] = -1.0, 1.0
    for i in range(1, n - 1):
        S[i, i - 1], S[i, i], S[i, i + 1] = 1.0, -2.0, 1.0
    return S


def main():
    spec = json.load(open(sys.argv[1]))
    out = []
    for ln in spec["lines"]:
        n = len(ln["d1"])
        K = np.vstack([kmat(ln["d1"], spec["sf1"]), kmat(ln["d2"], spec["sf2"])])
        y = np.concatenate([ln["y1"], ln["y2"]])
        S = smat(n)
        A = K.T @ K + spec["lambda"] * S.T @ S
        out.append(np.linalg.solve(A, K.T @ y).tolist())
    json.dump(out, sys.stdout)


main()
