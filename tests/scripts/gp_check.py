#!/usr/bin/env python3
"""Independent recomputation of the Gaussian-process covariance quantities.

Usage: gp_check.py results.json

The file holds the scans (normalised b-vectors, b-values), data vectors and, per
kernel, its hyperparameters (stored form) and what the C++ code computed. Every
quantity is recomputed here from its definition with numpy only; leave-one-out
quantities are computed by actually leaving the scan out, not through the identities
of the inverse. Prints one line per mismatch and exits 1 if there is any.
"""
import json
import sys

import numpy as np

RTOL = 1e-10


def shells(bvals):
    # Shells are the b-values rounded to thousands, ascending; a shell's b-value is
    # the mean of its scans' b-values.
    keys = sorted(set(int(round(b / 1000.0)) for b in bvals))
    grpi = [keys.index(int(round(b / 1000.0))) for b in bvals]
    grpb = [np.mean([b for b, g in zip(bvals, grpi) if g == s]) for s in range(len(keys))]
    grps = [[i for i, g in enumerate(grpi) if g == s] for s in range(len(keys))]
    return grpi, grpb, grps


def angles(g):
    # acos near 1 turns one rounding of the dot product into an angle of 1.5e-8, so
    # the dot products are summed in the order the C++ code sums them:
    # (x x' + z z') + y y'.
    x, y, z = g[:, 0:1], g[:, 1:2], g[:, 2:3]
    d = np.abs((x * x.T + z * z.T) + y * y.T)
    return np.arccos(np.minimum(1.0, d))


def block(r, c, m):
    """First index of the block of shells (r, c) in the shell-pair layout."""
    r, c = max(r, c), min(r, c)
    p = sum(2 * (m - k) + 1 for k in range(c))
    return p + (2 * (r - c) + 1 if r > c else 0)


def sph(t, a):
    return np.where(t < a, 1.0 - 1.5 * t / a + 0.5 * t**3 / a**3, 0.0)


def covariance(name, hpar, t, grpi, grpb):
    """Noise-free covariance matrix S and noise variances e (per scan)."""
    n = len(grpi)
    m = len(grpb)
    S = np.zeros((n, n))
    e = np.zeros(n)
    if name == "newspherical":
        th = np.exp(hpar)
        S = th[0] * sph(t, th[1])
        for i in range(n):
            for j in range(n):
                if m > 1 and grpi[i] != grpi[j]:
                    d = np.log(grpb[grpi[i]]) - np.log(grpb[grpi[j]])
                    S[i, j] *= np.exp(-d * d / (2 * th[2] ** 2))
            e[i] = th[3 + grpi[i]] if m > 1 else th[2]
        return S, e
    for i in range(n):
        for j in range(n):
            p = block(grpi[i], grpi[j], m)
            sm, a = np.exp(hpar[p]), hpar[p + 1]
            S[i, j] = sm * (sph(t[i, j], a) if name == "spherical" else np.exp(-t[i, j] / a))
        p = block(grpi[i], grpi[i], m)
        e[i] = np.exp(hpar[p + 2])
    return S, e


def full_k(name, hpar, t, grpi, grpb):
    S, e = covariance(name, hpar, t, grpi, grpb)
    return S + np.diag(e)


def deriv(name, hpar, t, grpi, grpb, k, m):
    """Analytic derivative of K with respect to stored hyperparameter k."""
    n = len(grpi)
    pairs = [(r, c) for c in range(m) for r in range(c, m)]
    r, c = [rc for rc in pairs if block(*rc, m) <= k][-1]
    off = k - block(r, c, m)
    p = block(r, c, m)
    sm, a = np.exp(hpar[p]), hpar[p + 1]
    D = np.zeros((n, n))
    for i in range(n):
        for j in range(n):
            if sorted((grpi[i], grpi[j])) != sorted((r, c)):
                continue
            x = t[i, j]
            if name == "spherical":
                f = sph(x, a)
                da = 1.5 * x / a**2 - 1.5 * x**3 / a**4 if x < a else 0.0
            else:
                f = np.exp(-x / a)
                da = x * np.exp(-x / a) / a**2
            if off == 0:
                D[i, j] = sm * f
            elif off == 1:
                D[i, j] = sm * da
            elif off == 2 and i == j:
                D[i, j] = np.exp(hpar[p + 2])
    return D


def is_pd(M):
    try:
        np.linalg.cholesky(M)
        return True
    except np.linalg.LinAlgError:
        return False


def guess(name, data, grpi, grpb, grps, t):
    m = len(grps)
    vars_ = [np.mean([np.var(y[g], ddof=1) for y in data]) for g in grps]
    if name == "newspherical":
        v = np.mean(vars_)
        h = [0.9 * np.log(v / 3), 0.45]
        if m == 1:
            h.append(np.log(v / 3))
        else:
            h.append(0.0)
            delta = 0.2 / (m - 1)
            h += [(1.1 - g * delta) * np.log(v / 3) for g in range(m)]
        return np.array(h)
    npar = m * (m + 2)
    div = 2.7 if name == "spherical" else 2.0
    a = 1.5 if name == "spherical" else 1.2
    sn = 0.25
    for _ in range(100 if name == "spherical" else 1):
        h = np.zeros(npar)
        for c in range(m):
            for r in range(c, m):
                p = block(r, c, m)
                if r == c:
                    h[p:p + 3] = [np.log(vars_[c] / div), a,
                                  np.log(sn * vars_[c]) if name == "spherical" else np.log(vars_[c] / 4)]
                else:
                    h[p:p + 2] = [np.log(0.8 * min(vars_[r], vars_[c]) / div), a]
        if name != "spherical":
            return h
        S, e = covariance(name, h, t, grpi, grpb)
        if is_pd(S + np.diag(e)):
            return h
        sn *= 1.1
    raise RuntimeError("no valid guess")


def loo(K, S, y, i):
    """Leave-one-out prediction of element i of y (noisy) and its variance."""
    o = [j for j in range(len(y)) if j != i]
    w = np.linalg.solve(K[np.ix_(o, o)], S[i, o])
    return w @ y[o], K[i, i] - w @ K[o, i]


class Checker:
    def __init__(self):
        self.bad = 0
        self.count = 0

    def __call__(self, what, got, want):
        got = np.asarray(got, dtype=float)
        want = np.asarray(want, dtype=float)
        self.count += 1
        if got.shape != want.shape:
            print(f"{what}: shape {got.shape} != {want.shape}")
            self.bad += 1
            return
        scale = max(np.max(np.abs(want)) if want.size else 0.0, 1e-300)
        err = np.max(np.abs(got - want)) / scale if want.size else 0.0
        if not err <= RTOL:
            print(f"{what}: relative difference {err:.3g}")
            self.bad += 1


def main():
    with open(sys.argv[1]) as f:
        res = json.load(f)
    g = np.array(res["bvecs"], dtype=float)
    bvals = res["bvals"]
    data = [np.array(y, dtype=float) for y in res["data"]]
    grpi, grpb, grps = shells(bvals)
    m = len(grps)
    n = len(bvals)
    t = angles(g)
    chk = Checker()
    for kr in res["kernels"]:
        name = kr["name"]
        hpar = np.array(kr["hpar"], dtype=float)
        chk(f"{name} angles", kr["angle"], t)
        S, e = covariance(name, hpar, t, grpi, grpb)
        K = S + np.diag(e)
        chk(f"{name} K", kr["K"], K)
        chk(f"{name} LogDet", kr["logdet"], np.linalg.slogdet(K)[1])
        chk(f"{name} ErrVar", kr["errvar"], e)
        for i in range(n):
            o = [j for j in range(n) if j != i]
            Ko = K[np.ix_(o, o)]
            w_ex = np.linalg.solve(Ko, S[i, o])
            w_in = np.linalg.solve(K, S[i, :])
            chk(f"{name} PredVec({i}, excl)", kr["pv_excl"][i], w_ex)
            chk(f"{name} PredVec({i}, all)", kr["pv_incl"][i], w_in)
            chk(f"{name} PredVar({i}, excl)", kr["var_excl"][i], S[i, i] - w_ex @ S[i, o])
            chk(f"{name} PredVar({i}, all)", kr["var_incl"][i], S[i, i] - w_in @ S[i, :])
        if name != "newspherical":
            for k in range(len(hpar)):
                D = deriv(name, hpar, t, grpi, grpb, k, m)
                chk(f"{name} dK/dp{k}", kr["derivs"][k], D)
                # The analytic form against central differences of K itself.
                h = 1e-6
                hp, hm = hpar.copy(), hpar.copy()
                hp[k] += h
                hm[k] -= h
                fd = (full_k(name, hp, t, grpi, grpb) - full_k(name, hm, t, grpi, grpb)) / (2 * h)
                if np.max(np.abs(fd - D)) > 1e-6 * max(1.0, np.max(np.abs(D))):
                    print(f"{name} dK/dp{k}: analytic form disagrees with central differences")
                    chk.bad += 1
        chk(f"{name} guess", kr["guess"], guess(name, data, grpi, grpb, grps, t))
        ny = len(data)
        mml = 0.5 * (ny * np.linalg.slogdet(K)[1] + sum(y @ np.linalg.solve(K, y) for y in data))
        chk(f"{name} MML", kr["mml"], mml)
        cv = 0.0
        gpp = 0.0
        for i in range(n):
            for y in data:
                mu, var = loo(K, S, y, i)
                cv += (y[i] - mu) ** 2
                gpp += 0.5 * ((y[i] - mu) ** 2 / var + np.log(var))
        chk(f"{name} CV", kr["cv"], cv / n)
        chk(f"{name} GPP", kr["gpp"], gpp / n)
    print(f"{chk.count} comparisons, {chk.bad} mismatches")
    sys.exit(1 if chk.bad else 0)


if __name__ == "__main__":
    main()
