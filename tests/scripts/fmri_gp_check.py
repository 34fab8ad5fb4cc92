#!/usr/bin/env python3
"""Independent recomputation of the squared-exponential covariance over time and of
the fMRI predictions made with it.

Usage: fmri_gp_check.py results.json

"kmatrix": one series (n scans one repetition time apart), its hyperparameters
(sigma_s, ell, sigma_n), a data vector y and what the C++ code computed.
"predictions": scans (voxel values, global order) in sessions, the hyperparameters and
the C++ predictions of every scan, leaving it out and not.
Everything is recomputed from its definition with numpy only; leave-one-out
quantities by actually leaving the scan out. Prints one line per mismatch and exits 1
if there is any.
"""
import json
import sys

import numpy as np


class Check:
    def __init__(self):
        self.count = 0
        self.bad = 0

    def __call__(self, what, got, want, rtol):
        got = np.asarray(got, dtype=float)
        want = np.asarray(want, dtype=float)
        self.count += 1
        if got.shape != want.shape:
            print(f"{what}: shape {got.shape}, expected {want.shape}")
            self.bad += 1
            return
        scale = np.maximum(1.0, np.abs(want))
        err = np.max(np.abs(got - want) / scale) if got.size else 0.0
        if not err <= rtol:
            print(f"{what}: relative error {err:.3g} above {rtol:g}")
            self.bad += 1


def distances(n, tr):
    i = np.arange(n, dtype=float)
    return np.abs(i[:, None] - i[None, :]) * tr


def signal(hpar, d):
    return hpar[0] ** 2 * np.exp(-(d ** 2) / (2.0 * hpar[1] ** 2))


def full_k(hpar, d):
    return signal(hpar, d) + hpar[2] ** 2 * np.eye(d.shape[0])


def check_kmatrix(kr, chk):
    n, tr = kr["n"], kr["tr"]
    hpar = np.array(kr["hpar"], dtype=float)
    d = distances(n, tr)
    S = signal(hpar, d)
    K = full_k(hpar, d)
    chk("K", kr["K"], K, 1e-10)
    chk("LogDet", kr["logdet"], np.linalg.slogdet(K)[1], 1e-10)
    chk("iK", kr["iK"], np.linalg.inv(K), 1e-10)
    y = np.array(kr["y"], dtype=float)
    chk("iKy", kr["iKy"], np.linalg.solve(K, y), 1e-10)
    for i in range(n):
        o = [j for j in range(n) if j != i]
        w_ex = np.linalg.solve(K[np.ix_(o, o)], S[i, o])
        w_in = np.linalg.solve(K, S[i, :])
        chk(f"PredVec({i}, excl)", kr["pv_excl"][i], w_ex, 1e-10)
        chk(f"PredVec({i}, all)", kr["pv_incl"][i], w_in, 1e-10)
        chk(f"PredVar({i}, excl)", kr["var_excl"][i], S[i, i] - w_ex @ S[i, o], 1e-10)
        chk(f"PredVar({i}, all)", kr["var_incl"][i], S[i, i] - w_in @ S[i, :], 1e-10)
    # Derivatives by each hyperparameter against central differences of K itself.
    for k in range(3):
        h = 1e-5
        hp, hm = hpar.copy(), hpar.copy()
        hp[k] += h
        hm[k] -= h
        fd = (full_k(hp, d) - full_k(hm, d)) / (2 * h)
        chk(f"GetDeriv({k})", kr["derivs"][k], fd, 1e-7)
        chk(f"GetAllDerivs[{k}]", kr["all_derivs"][k], fd, 1e-7)


def check_predictions(pr, chk):
    hpar = np.array(pr["hpar"], dtype=float)
    tr = pr["tr"]
    scans = np.array(pr["scans"], dtype=float)  # scan x voxel
    sess = pr["sessions"]
    for s in sorted(set(sess)):
        members = [g for g in range(len(sess)) if sess[g] == s]  # acquisition order
        Y = scans[members, :]
        mean = Y.mean(axis=0)
        n = len(members)
        d = distances(n, tr)
        S = signal(hpar, d)
        K = full_k(hpar, d)
        for p, g in enumerate(members):
            o = [q for q in range(n) if q != p]
            w_ex = np.linalg.solve(K[np.ix_(o, o)], S[p, o])
            w_in = np.linalg.solve(K, S[p, :])
            chk(f"prediction of scan {g}, left out", pr["pred_excl"][g], mean + w_ex @ (Y[o, :] - mean), 1e-5)
            chk(f"prediction of scan {g}, all scans", pr["pred_incl"][g], mean + w_in @ (Y - mean), 1e-5)


def main():
    with open(sys.argv[1]) as f:
        res = json.load(f)
    chk = Check()
    if "kmatrix" in res:
        check_kmatrix(res["kmatrix"], chk)
    if "predictions" in res:
        check_predictions(res["predictions"], chk)
    print(f"{chk.count} comparisons, {chk.bad} mismatches")
    sys.exit(1 if chk.bad else 0)


if __name__ == "__main__":
    main()
