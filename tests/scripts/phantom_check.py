#!/usr/bin/python3
"""Checks the phantom generator's forward model on tiny phantoms: the displacement
direction of a field, intensity conservation through the Jacobian, the direction of a
translation, and a written data set that passes the generator's own self-check."""
import importlib.util
import os
import sys
import tempfile

import numpy as np

from check_util import expect, finish

spec = importlib.util.spec_from_file_location(
    "make_phantom", os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "make_phantom.py"))
mp = importlib.util.module_from_spec(spec)
spec.loader.exec_module(mp)



def phantom(extra=()):
    return mp.Phantom(mp.parse_args(["unused", "--size=24,24,12", "--nb0=1", "--ndir=2", "--noise=none",
                                     "--n-outliers=0"] + list(extra)))


def com(vol, axis):
    idx = np.arange(vol.shape[axis]).reshape([-1 if a == axis else 1 for a in range(3)])
    return float(np.sum(vol * idx) / np.sum(vol))


def without_susceptibility(p):
    p_field = mp.susceptibility
    mp.susceptibility = lambda x, fov: np.zeros(x.shape[:-1])
    return p_field


# (--pe, sign of the shift, which half of a --pe-pairs series): the second half is
# phase encoded the opposite way, so the same field shifts it back
for pe, sign, half in (("y", 1.0, None), ("-y", -1.0, None), ("x", 1.0, None), ("y", 1.0, 0), ("y", -1.0, 1),
                       ("-x", 1.0, 1)):
    p = phantom(["--pe=" + pe, "--readout=0.05"] + ([] if half is None else ["--pe-pairs"]))
    saved = without_susceptibility(p)
    p.mot[:] = 0.0
    t = p.first_dwi + (half or 0) * p.nvol // 2
    pe = pe + ("" if half is None else " (half %d of pairs)" % half)
    p.ec[t] = 0.0
    ref = p.volume(t)
    f0 = 20.0  # a constant field added to the generator's own
    p.field_at_orig = p.field_at
    p.field_at = lambda u_mm, ainv, ec, f=p.field_at_orig: f(u_mm, ainv, ec) + f0
    shifted = p.volume(t)
    ax = p.pe_axis
    expected = sign * p.a.readout * f0  # voxels
    expect(abs((com(shifted, ax) - com(ref, ax)) - expected) < 0.05,
           "constant field along %s shifts by pe*T*f voxels" % pe)
    # a linear field stretches the image; the Jacobian keeps every PE line's sum
    p.field_at = p.field_at_orig
    p.ec[t, ax] = 0.12
    p.ec[t, 4] = 5e-4
    warped = p.volume(t)
    lines_ref = ref.sum(axis=ax)
    lines_w = warped.sum(axis=ax)
    big = lines_ref > 0.2 * lines_ref.max()
    expect(np.max(np.abs(lines_w[big] / lines_ref[big] - 1.0)) < 0.01,
           "Jacobian conserves intensity along %s" % pe)
    expect(np.max(np.abs(warped - ref)) > 50.0, "EC field along %s changes the image" % pe)
    mp.susceptibility = saved

# A field offset shifts a volume by its phase-encode sign times T times the offset, so
# what a (zero-mean) offset linear in the scaled gradients of the volume and of the one
# before could explain is sign * translation: the truth must hold none of it, or no run
# can tell that part of the movement from an offset. --free-pe-movement keeps that part
# (and changes nothing else of the movement).
args = ["unused", "--size=24,24,12", "--nb0=2", "--ndir=12"]
for extra in ([], ["--pe-pairs"], ["--pe-pairs", "--pe=-x"], ["--free-pe-movement"],
              ["--pe-pairs", "--free-pe-movement"]):
    p = mp.Phantom(mp.parse_args(args + extra))
    dwi = [t for t in range(p.nvol) if p.bvals[t] > 0]
    s = [p.bvals[t] / 1000.0 * p.bvecs[t] for t in range(p.nvol)]
    design = np.array([np.concatenate([s[t], s[t - 1] if t > 0 and p.bvals[t - 1] > 0 else np.zeros(3)])
                       for t in dwi])
    design -= design.mean(axis=0)
    sign = p.pe_sign * np.where(p.pe_row[dwi] == 1, -1.0, 1.0)
    hz = sign * p.coef[dwi, p.pe_axis, 0] / (p.vox[p.pe_axis] * p.a.readout)
    explained = design @ np.linalg.lstsq(design, hz, rcond=None)[0]
    if "--free-pe-movement" in extra:
        q = mp.Phantom(mp.parse_args(args + [e for e in extra if e != "--free-pe-movement"]))
        others = [j for j in range(6) if j != p.pe_axis]
        expect(np.max(np.abs(explained)) > 0.1 and np.array_equal(p.coef[:, others], q.coef[:, others]),
               "an offset explains part of the drawn phase-encode translations %s (%.3g Hz), nothing else moves"
               % (" ".join(extra), np.max(np.abs(explained))))
        continue
    expect(np.max(np.abs(explained)) < 1e-9 and np.std(hz) > 0.5,
           "no offset explains the phase-encode translations %s (%.3g of %.3g Hz)"
           % (" ".join(extra), np.max(np.abs(explained)), np.std(hz)))

p = phantom()
saved = without_susceptibility(p)
p.mot[:] = 0.0
t = p.first_dwi
ref = p.volume(t)
for axis, name in ((0, "x"), (1, "y"), (2, "z")):
    p.mot[t, 0, :] = 0.0
    p.mot[t, 0, axis] = 1.2
    moved = p.volume(t)
    expect(abs(com(moved, axis) - com(ref, axis) - 1.2 / p.vox[axis]) < 0.03,
           "translation along %s moves the head by +t" % name)
p.mot[t, 0, :] = 0.0
p.mot[t, 0, 5] = np.deg2rad(1.5)
rotated = p.volume(t)
expect(np.max(np.abs(rotated - ref)) > 10.0, "a rotation changes the image")
mp.susceptibility = saved

with tempfile.TemporaryDirectory() as d:
    for extra in ([], ["--s2v", "--mb=2", "--noise=gaussian"]):
        rc = mp.main([d, "--size=32,32,16", "--nb0=2", "--ndir=3", "--check"] + extra)
        expect(rc == 0, "written phantom %s passes its self-check" % " ".join(extra))
        if "--s2v" in extra:
            groups = np.loadtxt(os.path.join(d, "slspec.txt"), ndmin=2)
            mot = np.loadtxt(os.path.join(d, "truth_movement_over_time.txt"), ndmin=2)
            expect(groups.shape == (8, 2) and sorted(groups.ravel()) == list(range(16)),
                   "slspec holds every slice once, mb at a time")
            expect(mot.shape == (8 * 8, 6), "movement over time has one row per volume and group")

# Variants: each option changes what it promises and nothing it does not.
whole = mp.directions(30, 11)
half = mp.directions(30, 11, half=True)
expect(np.linalg.norm(whole.mean(axis=0)) < 0.05, "whole-sphere directions average out")
expect(abs(np.linalg.norm(half.mean(axis=0)) - 0.5) < 0.05, "half-sphere directions average to about 0.5")
expect(np.allclose(np.linalg.norm(half, axis=1), 1.0), "half-sphere directions are unit vectors")
pair = np.abs(half @ half.T) - np.eye(30)
expect(pair.max() < 0.99, "no half-sphere direction repeats another up to its sign")


def adc(head, e, g):
    """Apparent diffusion coefficient of white matter along g at a voxel of fibre direction e."""
    x = np.zeros((1, 3))
    head.fibre = lambda x, e=e: e[None, :]
    head.parts = lambda x: tuple(np.array([v]) for v in (1.0, 1.0, 1.0, 0.0, 0.0))
    s0 = head.signal(x, 0.0, g)[0]
    return -np.log(head.signal(x, 1000.0, g)[0] / s0) / 1000.0


e = np.array([0.0, 0.6, 0.8])
perp = np.array([1.0, 0.0, 0.0])
for single, fa_expected in ((False, None), (True, 0.80)):
    h = mp.Head(mp.FOV, 2.0, single_fibre=single)
    h.texture = lambda x: 1.0
    l1, l2 = adc(h, e, e), adc(h, e, perp)
    fa = (l1 - l2) / np.sqrt(l1 * l1 + 2 * l2 * l2)
    oblique = 0.5 * e + np.sqrt(0.75) * perp  # 60 degrees from the fibre: a tensor gives l2 + (l1 - l2) / 4
    expect(abs(adc(h, e, oblique) - (l2 + 0.25 * (l1 - l2))) < 1e-8, "ADC follows a tensor (single fibre %s)" % single)
    if single:
        expect(abs(fa - fa_expected) < 0.01 and abs(l1 - 1.7e-3) < 1e-6, "single fibre has FA 0.8 (%.3f)" % fa)
    else:
        expect(0.1 < fa < 0.3, "default white matter is moderately anisotropic (%.3f)" % fa)

pts = np.random.default_rng(3).uniform(-60.0, 60.0, (500, 3))
smooth, textured = mp.Head(mp.FOV, 2.0, smooth=True), mp.Head(mp.FOV, 2.0)
expect(np.all(smooth.texture(pts) == 1.0) and np.std(textured.texture(pts)) > 0.03,
       "smooth head has no texture, the default has")
r = np.linalg.norm(pts / smooth.rw, axis=1)
inside, outside = pts[r < 0.7], pts[r > 1.3]
expect(np.all(smooth.parts(inside)[2] > 0.99) and np.all(smooth.parts(outside)[2] < 0.01),
       "smooth head's white matter is an unfolded ellipsoid")
expect(np.all(smooth.parts(pts)[4] == 0.0), "smooth head has no deep grey nuclei")

with tempfile.TemporaryDirectory() as d:
    rc = mp.main([d, "--size=24,24,12", "--nb0=1", "--ndir=3", "--n-outliers=0", "--snr=8", "--noise=gaussian"])
    clean = mp.nib.load(os.path.join(d, "truth_noise_free.nii.gz")).get_fdata()
    noisy = mp.nib.load(os.path.join(d, "dwi.nii.gz")).get_fdata()
    mask = mp.nib.load(os.path.join(d, "mask.nii.gz")).get_fdata() > 0
    bvals = np.loadtxt(os.path.join(d, "bvals"))
    top = bvals == bvals.max()
    sigma = float(np.loadtxt(os.path.join(d, "noise_sigma.txt")))
    signal = clean[..., top][mask].mean()
    expect(rc == 0 and abs(signal / sigma - 8.0) < 1e-6, "--snr sets sigma from the highest shell")
    expect(abs(np.std((noisy - clean)[mask]) / sigma - 1.0) < 0.05, "noise has the sigma written")
    rc = mp.main([d, "--size=24,24,12", "--nb0=1", "--ndir=3", "--n-outliers=0", "--move-scale=0"])
    par = np.loadtxt(os.path.join(d, "truth_parameters.txt"), ndmin=2)
    expect(rc == 0 and np.all(par[:, :6] == 0.0), "--move-scale=0 leaves every volume unmoved")

finish()
