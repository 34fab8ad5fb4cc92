#!/usr/bin/env python3
"""Independent least-squares fit of the field offsets of one scan type.

  offset_separation_fit.py CASE_FILE

CASE_FILE holds JSON with, per volume of the series in acquisition order, "bvals",
"bvecs" (three numbers each), "sessions" and "is_dwi"; "type" ("DWI" or "b0"),
"model" (linear, linear_lag, quadratic, quadratic_linear_lag, quadratic_lag) and
"hz" (one value per scan of the type). The design has one row per scan of the type:
the scaled gradient s = (b / 1000) g, for the lag models that of the volume acquired
just before (zeros for the first volume, after a b0 volume and at a new session), and
for the quadratic models the products xx, yy, zz, xy, xz, yz of each. The columns are
demeaned and hz is projected onto them. Prints the fitted offsets, one per line.
"""
import json
import sys

import numpy as np


def quad(r):
    x, y, z = r
    return [x * x, y * y, z * z, x * y, x * z, y * z]


def main():
    data = json.load(open(sys.argv[1]))
    b = np.asarray(data["bvals"], dtype=float)
    g = np.asarray(data["bvecs"], dtype=float)
    g = g / np.maximum(np.linalg.norm(g, axis=1, keepdims=True), 1e-300)
    s = (b / 1000.0)[:, None] * g
    sess = data["sessions"]
    dwi = data["is_dwi"]
    want_dwi = data["type"] == "DWI"
    rows = []
    for k in range(len(b)):
        if dwi[k] != want_dwi:
            continue
        lin = list(s[k])
        if k > 0 and dwi[k - 1] and sess[k - 1] == sess[k]:
            lag = list(s[k - 1])
        else:
            lag = [0.0, 0.0, 0.0]
        m = data["model"]
        if m == "linear":
            row = lin
        elif m == "linear_lag":
            row = lin + lag
        elif m == "quadratic":
            row = lin + quad(lin)
        elif m == "quadratic_linear_lag":
            row = lin + lag + quad(lin)
        else:
            row = lin + lag + quad(lin) + quad(lag)
        rows.append(row)
    X = np.asarray(rows)
    X = X - X.mean(axis=0)
    hz = np.asarray(data["hz"], dtype=float)
    beta, *_ = np.linalg.lstsq(X, hz, rcond=None)
    for v in X @ beta:
        print(repr(float(v)))


if __name__ == "__main__":
    main()
