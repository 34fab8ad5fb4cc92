#!/usr/bin/python3
"""Writes a synthetic diffusion series with known movement, EC fields, susceptibility
field and outlier slices, together with the truth in the program's conventions.

The head is analytic with smooth edges (scalp, grey and white matter, two ventricles,
white-matter fibre directions turning through space) and is evaluated exactly at the
model-space position that every acquired voxel sees:

    image_v = O(A^-1 S u) * du/dv,   u + pe * T * f(u) = v  along the phase-encode axis,

with S the voxel-to-mm matrix of the grid, A the rigid movement (per volume or per slice
group), T the total readout time and f = EC field + susceptibility field moved with the
head, both in Hz and evaluated at u. The EC field of a volume is linear and quadratic in
the mm coordinates about the grid centre with coefficients linear in its gradient vector
scaled by b / (largest b) (no offset; none for b0 volumes). The tissues carry a faint
texture and the white matter a folded surface, so that every movement parameter changes
the image; the fibre anisotropy is moderate, as in voxels of a few millimetres.

Variants for data unlike that head, one property each: --half-sphere (each shell's
directions on one half sphere), --single-fibre (white matter one coherent bundle of FA
0.8), --snr (noise set from the highest shell's signal), --smooth-head (soft-edged
compartments only: no texture, folds or nuclei), --move-scale=0 (no movement) and
--noise=none; --free-pe-movement keeps in the truth the movement along phase encoding
that no run can tell from a field offset. With --pe-pairs the series is acquired twice,
first along --pe and then the opposite way (row 1 and row 2 of acqp.txt), volume i of the
second half with the b-value and direction of volume i of the first: pairs for
least-squares resampling.

Outputs in OUTDIR: dwi.nii.gz, mask.nii.gz, field.nii.gz (Hz, model space), acqp.txt,
index.txt, bvecs (voxel frame), bvals, slspec.txt (slice-to-volume only) and the truth:
truth_parameters.txt (one row per volume: tx ty tz mm, rx ry rz rad - the zero-order
movement coefficients - then x y z Hz/mm, x^2 y^2 z^2 xy xz yz Hz/mm^2 and the offset,
as in .dravel_parameters), truth_movement_over_time.txt (one row per volume and slice
group in acquisition order, six movement parameters), truth_outlier_map.txt (one row per
volume, one column per slice, 1 where a slice was scaled down) and truth_noise_free.nii.gz
(the series before noise and before the outlier slices were scaled), and noise_sigma.txt
(the sigma of the noise added, 0 without noise); with --mbs-scale also truth_mbs_fields.nii.gz
(how the susceptibility field changes with the rotations about x and y, Hz per radian, in
the head frame: f = static + rx F3 + ry F4).

With --long-ec=HALFLIFE,INTERCEPT the EC field that a volume's gradient induces decays
slowly: while slice group k of a volume is acquired (k TR / ngroups seconds into the
volume, groups of --mb in acquisition order: those of slspec.txt with --s2v, else slices
k, k + n/mb, ... at time k) it sees wc[k] times its own field plus wp[k] times the field
of the volume before it, wp[k] = INTERCEPT * 2^(-k (TR / ngroups) / HALFLIFE) and
wc[k] = 1 - wp[k] (TR from --tr). The truth then also holds truth_long_ec_weights.txt
(row 1 wp, row 2 wc, one column per group) and truth_ec_fields.nii.gz (per volume the
EC field in Hz that every voxel sees, on the acquired grid).

Only numpy and nibabel are used; nothing of the program.
"""
import argparse
import os
import sys

import nibabel as nib
import numpy as np

FOV = np.array([192.0, 192.0, 120.0])  # mm, the field of view for the default sizes


def rot_matrix(r):
    """R = Rz(rz) Ry(ry) Rx(rx): rotation about x first, then y, then z."""
    cx, sx = np.cos(r[0]), np.sin(r[0])
    cy, sy = np.cos(r[1]), np.sin(r[1])
    cz, sz = np.cos(r[2]), np.sin(r[2])
    rx = np.array([[1, 0, 0], [0, cx, -sx], [0, sx, cx]])
    ry = np.array([[cy, 0, sy], [0, 1, 0], [-sy, 0, cy]])
    rz = np.array([[cz, -sz, 0], [sz, cz, 0], [0, 0, 1]])
    return rz @ ry @ rx


def movpar_to_matrix(p, centre):
    """4x4 movement in the mm grid, rotating about the grid centre: [R, t + c - R c]."""
    a = np.eye(4)
    r = rot_matrix(p[3:6])
    a[:3, :3] = r
    a[:3, 3] = p[:3] + centre - r @ centre
    return a


def dct_weights(order, ngrp):
    """DCT-II design without scale factors: row g, column j = cos(pi j (2g+1) / (2 ngrp))."""
    g = np.arange(ngrp)[:, None]
    j = np.arange(order + 1)[None, :]
    return np.cos(np.pi * j * (2 * g + 1) / (2 * ngrp))


def smooth_inside(r, scale, width):
    """1 inside the unit (normalised) radius, 0 outside, with a tanh edge width mm wide."""
    return 0.5 * (1.0 - np.tanh((r - 1.0) * scale / width))


class Head:
    """Analytic head in mm about the grid centre."""

    def __init__(self, fov, width, smooth=False, single_fibre=False):
        self.smooth = smooth
        self.single_fibre = single_fibre
        self.rh = np.array([0.36, 0.44, 0.42]) * fov      # outer scalp surface
        self.rb = self.rh * 0.88                          # brain
        self.rw = self.rh * 0.62                          # white matter
        self.vent = [(np.array([-0.06, 0.02, 0.04]) * fov, np.array([0.035, 0.11, 0.06]) * fov),
                     (np.array([0.06, 0.02, 0.04]) * fov, np.array([0.035, 0.11, 0.06]) * fov)]
        # deep grey nuclei, placed without symmetry so that every rotation changes the image
        self.nuclei = [(np.array(c) * fov, np.array(r) * fov) for c, r in (
            ((-0.10, 0.05, -0.02), (0.030, 0.040, 0.030)), ((0.12, 0.03, -0.04), (0.025, 0.035, 0.030)),
            ((-0.05, -0.16, 0.08), (0.035, 0.025, 0.030)), ((0.16, -0.10, 0.10), (0.030, 0.030, 0.025)),
            ((0.01, 0.21, 0.12), (0.040, 0.025, 0.030)), ((-0.18, 0.13, -0.10), (0.025, 0.030, 0.035)),
            ((0.07, -0.23, -0.09), (0.030, 0.035, 0.025)))]
        # tissue texture: a few plane waves 16-32 mm long in fixed directions
        tr = np.random.default_rng(12345)
        kdir = tr.normal(size=(12, 3))
        kdir /= np.linalg.norm(kdir, axis=1)[:, None]
        self.tex_k = kdir * (2.0 * np.pi / tr.uniform(16.0, 32.0, (12, 1)))
        self.tex_phase = tr.uniform(0.0, 2.0 * np.pi, 12)
        self.width = width

    def texture(self, x):
        """1 plus a zero-mean ripple of about 10 % that gives the tissue structure everywhere."""
        if self.smooth:
            return 1.0
        return 1.0 + 0.1 * np.sum(np.sin(x @ self.tex_k.T + self.tex_phase), axis=-1) / np.sqrt(6.0)

    def _member(self, x, centre, radii, fold=0.0):
        """Smooth ellipsoid; fold > 0 ripples its surface like gyri (relative depth fold)."""
        d = (x - centre) / radii
        r = np.sqrt(np.sum(d * d, axis=-1))
        if fold:
            az = np.arctan2(d[..., 1], d[..., 0])
            el = np.arcsin(np.clip(d[..., 2] / np.maximum(r, 1e-12), -1.0, 1.0))
            r = r / (1.0 + fold * np.sin(7.0 * az + 1.0) * np.cos(6.0 * el))
        return smooth_inside(r, np.mean(radii), self.width)

    def parts(self, x):
        zero = np.zeros(3)
        head = self._member(x, zero, self.rh)
        fold = 0.0 if self.smooth else 1.0
        brain = self._member(x, zero, self.rb, 0.04 * fold)
        wm = self._member(x, zero, self.rw, 0.12 * fold)
        vent = np.maximum(self._member(x, *self.vent[0]), self._member(x, *self.vent[1]))
        nuc = np.zeros_like(head)
        for c, r in ([] if self.smooth else self.nuclei):
            nuc = np.maximum(nuc, self._member(x, c, r))
        return head, brain, wm, vent, nuc

    def fibre(self, x):
        """White-matter fibre direction turning smoothly with x and z."""
        th = np.pi * 0.5 * (1.0 + np.tanh(x[..., 0] / (0.5 * self.rw[0])))
        ph = 0.6 * np.pi * x[..., 2] / self.rw[2]
        e = np.stack([np.cos(th), np.sin(th) * np.cos(ph), np.sin(th) * np.sin(ph)], axis=-1)
        return e

    def signal(self, x, b, g):
        """Signal at positions x (..., 3) for b-value b and unit direction g in the head frame."""
        head, brain, wm, vent, nuc = self.parts(x)
        w_scalp = head - brain
        w_vent = brain * vent
        w_nuc = brain * nuc * (1.0 - vent)
        w_wm = brain * wm * (1.0 - vent) * (1.0 - nuc)
        w_gm = brain * (1.0 - wm) * (1.0 - vent) * (1.0 - nuc)
        s = w_scalp * 500.0 * np.exp(-b * 1.0e-3)
        s = s + w_gm * 900.0 * np.exp(-b * 0.8e-3)
        s = s + w_vent * 1500.0 * np.exp(-b * 3.0e-3)
        s = s + w_nuc * 1150.0 * np.exp(-b * 0.7e-3)
        if b > 0:
            c = self.fibre(x) @ g
            if self.single_fibre:
                # one coherent bundle: axial 1.7e-3, radial 0.3e-3 mm^2/s, FA 0.80
                adc = 0.3e-3 + 1.4e-3 * c * c
            else:
                adc = 0.8e-3 + 0.3e-3 * (c * c - 1.0 / 3.0)
        else:
            adc = 0.0
        s = s + w_wm * 700.0 * np.exp(-b * adc)
        return s * self.texture(x)


def susceptibility(x, fov):
    """Susceptibility off-resonance field (Hz) in the head frame: two smooth blobs."""
    c1 = np.array([0.0, 0.30, -0.18]) * fov
    c2 = np.array([0.25, -0.05, -0.22]) * fov
    s1 = 0.09 * fov.mean()
    s2 = 0.07 * fov.mean()
    d1 = np.sum((x - c1) ** 2, axis=-1)
    d2 = np.sum((x - c2) ** 2, axis=-1)
    return 40.0 * np.exp(-0.5 * d1 / s1 ** 2) - 25.0 * np.exp(-0.5 * d2 / s2 ** 2)


def mbs_fields(x, fov):
    """How the susceptibility field changes with the rotations about x and about y (Hz per
    radian) in the head frame: F3 and F4 of a field static + rx * F3 + ry * F4."""
    c3 = np.array([0.0, 0.22, -0.12]) * fov
    s3 = 0.16 * fov.mean()
    f3 = 300.0 * np.exp(-0.5 * np.sum((x - c3) ** 2, axis=-1) / s3 ** 2)
    s4 = 0.2 * fov.mean()
    f4 = 250.0 * (x[..., 0] / (0.25 * fov[0])) * np.exp(-0.5 * np.sum(x ** 2, axis=-1) / s4 ** 2)
    return f3, f4


def directions(n, seed, half=False):
    """Near-uniform unit vectors over the whole sphere (golden spiral), turned by a seeded
    rotation. Their mean is close to 0: the EC fields, linear in the gradient, then average
    out over a shell as with any acquisition scheme that uses the whole sphere. With half,
    the spiral covers one half sphere (z >= 0 before the turn), as schemes that store
    each direction with one sign: the shell's mean gradient is then about 0.5 long."""
    k = np.arange(n) + 0.5
    z = 1.0 - (1.0 if half else 2.0) * k / n
    phi = np.pi * (1 + 5 ** 0.5) * k
    v = np.stack([np.sqrt(1 - z * z) * np.cos(phi), np.sqrt(1 - z * z) * np.sin(phi), z], axis=1)
    rng = np.random.default_rng(seed)
    return v @ rot_matrix(rng.uniform(-np.pi, np.pi, 3)).T


def slice_groups(nz, mb):
    """Interleaved acquisition: even slices first, then odd ones; mb slices at a time."""
    if nz % mb:
        raise ValueError("the number of slices must be a multiple of --mb")
    npg = nz // mb
    order = list(range(0, npg, 2)) + list(range(1, npg, 2))
    return [[s + m * npg for m in range(mb)] for s in order]


class Phantom:
    def __init__(self, a):
        self.a = a
        self.n = np.array(a.size)
        self.vox = FOV / self.n if a.voxel is None else np.array(a.voxel)
        self.centre = (self.n - 1) / 2.0 * self.vox
        self.head = Head(self.n * self.vox, 0.8 * self.vox.max(), a.smooth_head, a.single_fibre)
        self.pe_axis = {"x": 0, "y": 1}[a.pe[-1]]
        self.pe_sign = -1.0 if a.pe.startswith("-") else 1.0
        self.rng = np.random.default_rng(a.seed)
        self._volumes()
        self._ec()
        self._movement()
        self._long_ec()

    def _volumes(self):
        a = self.a
        ndwi = a.ndir * len(a.shells)
        dirs = [directions(a.ndir, a.seed + 10 + i, a.half_sphere) for i in range(len(a.shells))]
        dwis = []
        for d in range(a.ndir):  # shells interleaved
            for s, b in enumerate(a.shells):
                dwis.append((b, dirs[s][d]))
        nvol = ndwi + a.nb0
        # from the first volume to the last, as interspersed b0s are acquired
        b0pos = set(int(round(x)) for x in np.linspace(0, nvol - 1, a.nb0))
        self.bvals, self.bvecs = [], []
        it = iter(dwis)
        for t in range(nvol):
            if t in b0pos:
                self.bvals.append(0.0)
                self.bvecs.append(np.zeros(3))
            else:
                b, g = next(it)
                self.bvals.append(float(b))
                self.bvecs.append(g)
        self.bvals = np.array(self.bvals)
        self.bvecs = np.array(self.bvecs)
        # the series again, phase encoded the opposite way
        self.pe_row = np.zeros(nvol, dtype=int)
        if a.pe_pairs:
            self.bvals = np.tile(self.bvals, 2)
            self.bvecs = np.tile(self.bvecs, (2, 1))
            self.pe_row = np.repeat([0, 1], nvol)
            nvol *= 2
        self.nvol = nvol
        self.first_dwi = int(np.argmax(self.bvals > 0))

    def _ec(self):
        """Linear (Hz/mm) and quadratic (Hz/mm^2) coefficients = matrices times gradient vector."""
        lin = self.rng.uniform(-1.0, 1.0, (3, 3)) * 0.25 * (96.0 / (0.5 * FOV.mean())) * self.a.ec_scale
        quad = self.rng.uniform(-1.0, 1.0, (6, 3)) * 1.0e-3 * self.a.ec_scale
        bmax = max(self.bvals)
        self.ec = np.zeros((self.nvol, 10))
        for t in range(self.nvol):
            if self.bvals[t] > 0:
                gv = self.bvals[t] / bmax * self.bvecs[t]
                self.ec[t, :3] = lin @ gv
                self.ec[t, 3:9] = quad @ gv
        # ec[:, 9] is the offset, always 0

    def _movement(self):
        a = self.a
        self.groups = slice_groups(self.n[2], a.mb) if a.s2v else [list(range(self.n[2]))]
        ng = len(self.groups)
        order = min(a.mporder, 2) if a.s2v else 0
        lim = np.array([1.5] * 3 + [np.deg2rad(1.5)] * 3) * min(1.0, a.move_scale)
        if a.mbs_scale:
            lim[3:5] = np.deg2rad(a.mbs_rot)  # the rotation-dependent field needs turns
        self.coef = np.zeros((self.nvol, 6, order + 1))
        for t in range(self.nvol):
            if t in (0, self.first_dwi):
                continue  # the run's location references stay where they are
            zero = lim * (0.7 if order else 0.95) * self.rng.uniform(-1.0, 1.0, 6)
            self.coef[t, :, 0] = zero
            for j in range(1, order + 1):
                self.coef[t, :, j] = lim * 0.12 * self.rng.uniform(-1.0, 1.0, 6)
        if not a.free_pe_movement:
            self._orthogonalise_pe_translations(0.7 * lim[self.pe_axis] if order else 0.95 * lim[self.pe_axis])
        w = dct_weights(order, ng)
        # per volume and group (acquisition order): six movement parameters
        self.mot = np.einsum("gj,tpj->tgp", w, self.coef)
        assert np.all(np.abs(self.mot) <= lim + 1e-12)

    def _orthogonalise_pe_translations(self, bound):
        """Removes from the diffusion-weighted volumes' phase-encode translations what a field
        offset linear in the volume's scaled gradient and in that of the volume before it could
        explain. The program assigns such a component to the field offset (a shift along phase
        encoding is either), so a truth holding it could not be recovered by any run; the first
        diffusion-weighted volume stays unmoved. An offset shifts a volume phase encoded the
        opposite way by the opposite amount, so what it can explain is a translation times the
        volume's phase-encode sign: that product is what is made orthogonal to the design."""
        dwi = [t for t in range(self.nvol) if self.bvals[t] > 0]
        s = [self.bvals[t] / 1000.0 * self.bvecs[t] for t in range(self.nvol)]
        rows = []
        for t in dwi:
            lag = s[t - 1] if t > 0 and self.bvals[t - 1] > 0 else np.zeros(3)
            rows.append(np.concatenate([s[t], lag]))
        d = np.array(rows)
        d = d - d.mean(axis=0)
        e0 = np.zeros((len(dwi), 1))
        e0[dwi.index(self.first_dwi)] = 1.0
        a = np.hstack([d, e0])
        sign = np.where(self.pe_row[dwi] == 1, -1.0, 1.0)
        y = sign * self.coef[dwi, self.pe_axis, 0]
        y = y - a @ np.linalg.lstsq(a, y, rcond=None)[0]
        y[dwi.index(self.first_dwi)] = 0.0  # zero already, up to rounding
        big = np.max(np.abs(y))
        if big > bound:
            y *= bound / big
        self.coef[dwi, self.pe_axis, 0] = sign * y

    def _long_ec(self):
        """Per slice the weights of the volume's own EC field and of the previous one's."""
        a = self.a
        nz = self.n[2]
        self.w_prev_slice = np.zeros(nz)
        self.w_curr_slice = np.ones(nz)
        self.lec_w = None
        if a.long_ec is None:
            return
        if a.mb < 2:
            raise ValueError("--long-ec needs --mb of 2 or more")
        if a.s2v:
            groups = self.groups
        else:
            npg = nz // a.mb
            if nz % a.mb:
                raise ValueError("the number of slices must be a multiple of --mb")
            groups = [[g + m * npg for m in range(a.mb)] for g in range(npg)]
        ng = len(groups)
        thl, icpt = a.long_ec
        k = np.arange(ng)
        wp = icpt * np.exp(-k * (a.tr / ng) * np.log(2.0) / thl)
        self.lec_w = np.vstack([wp, 1.0 - wp])
        for g, sl in enumerate(groups):
            for s in sl:
                self.w_prev_slice[s] = wp[g]
                self.w_curr_slice[s] = 1.0 - wp[g]

    def slice_ec(self, t, s):
        """EC coefficients that slice s of volume t sees (the fields are linear in them)."""
        ec = self.w_curr_slice[s] * self.ec[t]
        if t > 0:
            ec = ec + self.w_prev_slice[s] * self.ec[t - 1]
        return ec

    def ec_field(self, t):
        """EC field (Hz) of volume t at every voxel of the acquired grid."""
        grid = np.stack(np.meshgrid(*[np.arange(m) for m in self.n], indexing="ij"), axis=-1) * self.vox - self.centre
        out = np.zeros(tuple(self.n))
        for s in range(self.n[2]):
            e = self.slice_ec(t, s)
            x, y, z = grid[:, :, s, 0], grid[:, :, s, 1], grid[:, :, s, 2]
            out[:, :, s] = (e[0] * x + e[1] * y + e[2] * z + e[3] * x * x + e[4] * y * y + e[5] * z * z
                            + e[6] * x * y + e[7] * x * z + e[8] * y * z)
        return out

    def field_at(self, u_mm, ainv, ec, rot=(0.0, 0.0)):
        """EC field at the scan position plus the susceptibility field moved with the head
        (with its rotation-dependent part for the zero-order rotations rot about x and y)."""
        xc = u_mm - self.centre
        x, y, z = xc[..., 0], xc[..., 1], xc[..., 2]
        f = ec[0] * x + ec[1] * y + ec[2] * z
        f = f + ec[3] * x * x + ec[4] * y * y + ec[5] * z * z + ec[6] * x * y + ec[7] * x * z + ec[8] * y * z
        q = u_mm @ ainv[:3, :3].T + ainv[:3, 3]
        f = f + self.a.susc_scale * susceptibility(q - self.centre, self.n * self.vox)
        if self.a.mbs_scale:
            f3, f4 = mbs_fields(q - self.centre, self.n * self.vox)
            f = f + self.a.mbs_scale * (rot[0] * f3 + rot[1] * f4)
        return f

    def volume(self, t):
        """Noise-free volume t: every voxel solved for its undistorted position and sampled."""
        n, vox, ax = self.n, self.vox, self.pe_axis
        k = self.pe_sign * (-1.0 if self.pe_row[t] else 1.0) * self.a.readout  # voxels of displacement per Hz
        out = np.zeros(tuple(n))
        ii, jj = np.meshgrid(np.arange(n[0]), np.arange(n[1]), indexing="ij")
        for g, slices in enumerate(self.groups):
            amat = movpar_to_matrix(self.mot[t, g], self.centre)
            ainv = np.linalg.inv(amat)
            rot_t = amat[:3, :3].T  # directions into the head frame
            gdir = rot_t @ self.bvecs[t]
            # zero-order rotations about x and y, for the rotation-dependent field only
            rot = ((self.coef[t, 3, 0], self.coef[t, 4, 0]),) if self.a.mbs_scale else ()
            for s in slices:
                ec_s = self.slice_ec(t, s)
                v = np.stack([ii, jj, np.full_like(ii, s)], axis=-1).astype(float)
                u = v.copy()
                h = 1e-4
                for _ in range(30):
                    f = self.field_at(u * vox, ainv, ec_s, *rot)
                    up, um = u.copy(), u.copy()
                    up[..., ax] += h
                    um[..., ax] -= h
                    dfdu = (self.field_at(up * vox, ainv, ec_s, *rot) - self.field_at(um * vox, ainv, ec_s, *rot)) / (2 * h)
                    res = u[..., ax] + k * f - v[..., ax]
                    u[..., ax] -= res / (1.0 + k * dfdu)
                    if np.max(np.abs(res)) < 1e-9:
                        break
                jac = 1.0 + k * dfdu
                if np.any(jac <= 0.0):
                    raise RuntimeError("field folds the image: lower the field or the readout time")
                q = (u * vox) @ ainv[:3, :3].T + ainv[:3, 3]
                out[:, :, s] = self.head.signal(q - self.centre, self.bvals[t], gdir) / jac
        return out

    def write(self, outdir):
        a = self.a
        os.makedirs(outdir, exist_ok=True)
        n, vox = self.n, self.vox
        aff = np.diag([-vox[0], vox[1], vox[2], 1.0])  # radiological: negative determinant
        aff[:3, 3] = [vox[0] * (n[0] - 1) / 2, -vox[1] * (n[1] - 1) / 2, -vox[2] * (n[2] - 1) / 2]

        grid = np.stack(np.meshgrid(*[np.arange(m) for m in n], indexing="ij"), axis=-1) * vox - self.centre
        head = self.head.parts(grid)[0]
        mask = (head > 0.05).astype(np.uint8)
        clean = np.zeros(tuple(n) + (self.nvol,), dtype=np.float32)
        for t in range(self.nvol):
            clean[..., t] = self.volume(t)
            if a.verbose:
                print("volume %d of %d" % (t + 1, self.nvol), flush=True)

        # outlier slices: diffusion-weighted, not the reference, enough brain voxels
        olmap = np.zeros((self.nvol, n[2]), dtype=int)
        candidates = [t for t in range(self.nvol) if self.bvals[t] > 0 and t != self.first_dwi]
        good_slices = [s for s in range(n[2]) if mask[:, :, s].sum() >= 250]
        if a.n_outliers and not good_slices:
            raise RuntimeError("no slice has 250 brain voxels; make the image larger")
        picks = self.rng.choice(len(candidates), size=min(a.n_outliers, len(candidates)), replace=False)
        data = clean.astype(float)
        for p in sorted(picks):
            t = candidates[p]
            s = good_slices[self.rng.integers(len(good_slices))]
            olmap[t, s] = 1
            data[:, :, s, t] *= 0.3

        sigma = a.sigma
        if a.snr is not None:
            # signal-to-noise ratio of the highest shell: its mean noise-free signal in the mask
            top = self.bvals == self.bvals.max()
            sigma = float(np.mean(clean[..., top][mask > 0])) / a.snr
            if a.verbose:
                print("noise sigma %.4g for SNR %g at b = %g" % (sigma, a.snr, self.bvals.max()))
        with open(os.path.join(outdir, "noise_sigma.txt"), "w") as f:
            f.write("%.10g\n" % (sigma if a.noise != "none" else 0.0))
        if a.noise == "gaussian":
            data = data + self.rng.normal(scale=sigma, size=data.shape)
        elif a.noise == "rician":
            data = np.sqrt((data + self.rng.normal(scale=sigma, size=data.shape)) ** 2
                           + self.rng.normal(scale=sigma, size=data.shape) ** 2)

        def save(img, name):
            im = nib.Nifti1Image(img, aff)
            im.set_qform(aff, code=1)
            im.set_sform(aff, code=1)
            nib.save(im, os.path.join(outdir, name))

        save(data.astype(np.float32), "dwi.nii.gz")
        save(clean, "truth_noise_free.nii.gz")
        save(mask, "mask.nii.gz")
        save((a.susc_scale * susceptibility(grid, n * vox)).astype(np.float32), "field.nii.gz")
        if a.mbs_scale:
            f3, f4 = mbs_fields(grid, n * vox)
            save((a.mbs_scale * np.stack([f3, f4], axis=-1)).astype(np.float32), "truth_mbs_fields.nii.gz")

        def text(name, rows, fmt="%.10g"):
            with open(os.path.join(outdir, name), "w") as f:
                for r in rows:
                    f.write(" ".join(fmt % x for x in np.atleast_1d(r)) + "\n")

        pe = np.zeros(3)
        pe[self.pe_axis] = self.pe_sign
        text("acqp.txt", [np.append(pe, a.readout)] + ([np.append(np.where(pe != 0, -pe, 0.0), a.readout)] if a.pe_pairs else []))
        text("index.txt", [self.pe_row + 1], "%d")
        text("bvals", [self.bvals], "%g")
        text("bvecs", self.bvecs.T, "%.8f")
        if a.s2v:
            text("slspec.txt", self.groups, "%d")
        params = np.hstack([self.coef[:, :, 0], self.ec])
        text("truth_parameters.txt", params)
        text("truth_movement_over_time.txt", self.mot.reshape(-1, 6))
        text("truth_outlier_map.txt", olmap, "%d")
        if self.lec_w is not None:
            text("truth_long_ec_weights.txt", self.lec_w)
            fields = np.stack([self.ec_field(t) for t in range(self.nvol)], axis=-1)
            save(fields.astype(np.float32), "truth_ec_fields.nii.gz")


def self_check(outdir):
    """Checks what the generator promises, from the written files alone."""
    t = lambda name: np.loadtxt(os.path.join(outdir, name), ndmin=2)
    img = nib.load(os.path.join(outdir, "dwi.nii.gz"))
    clean = nib.load(os.path.join(outdir, "truth_noise_free.nii.gz")).get_fdata()
    mask = nib.load(os.path.join(outdir, "mask.nii.gz")).get_fdata() > 0
    bvals = t("bvals").ravel()
    par = t("truth_parameters.txt")
    mot = t("truth_movement_over_time.txt")
    olmap = t("truth_outlier_map.txt")
    errors = []
    if np.linalg.det(img.affine[:3, :3]) >= 0:
        errors.append("affine is not radiological")
    if img.shape[3] != len(bvals) or par.shape != (len(bvals), 16):
        errors.append("sizes of series, b-values and truth differ")
    b0 = bvals == 0
    if np.any(par[b0, 6:] != 0) or np.any(par[:, 15] != 0):
        errors.append("b0 volumes carry EC terms or an offset was planted")
    first_dwi = int(np.argmax(~b0))
    ngrp = mot.shape[0] // len(bvals)
    m = mot.reshape(len(bvals), ngrp, 6)
    if np.any(m[0] != 0) or np.any(m[first_dwi] != 0):
        errors.append("location references moved")
    rlim = np.full(3, np.deg2rad(1.5))
    if os.path.exists(os.path.join(outdir, "truth_mbs_fields.nii.gz")):
        rlim[:2] = np.deg2rad(3.0)  # the largest --mbs-rot the help allows
    if np.any(np.abs(m[..., :3]) > 1.5) or np.any(np.abs(m[..., 3:]) > rlim + 1e-12):
        errors.append("movement beyond 1.5 mm / 1.5 degrees (3 about x and y with the rotation-dependent field)")
    if not (np.any(b0[1:]) and len(set(bvals[~b0])) >= 2):
        errors.append("need interspersed b0 volumes and two shells")
    data = img.get_fdata()
    for v, s in zip(*np.nonzero(olmap)):
        if bvals[v] == 0 or mask[:, :, s].sum() < 250:
            errors.append("outlier slice %d of volume %d is not a brain-rich DW slice" % (s, v))
    if not np.all(np.isfinite(clean)) or clean[..., 0][mask].mean() < 100:
        errors.append("noise-free series is not a head")
    # volume 0 is unmoved and unwarped by EC: only susceptibility displaces it, so the
    # head's centre of mass along x and z stays at the grid centre within a voxel
    w = clean[..., 0]
    com = np.array([np.sum(w * np.arange(n).reshape([-1 if a == i else 1 for a in range(3)]))
                    for i, n in enumerate(w.shape)]) / w.sum()
    centre = (np.array(w.shape) - 1) / 2.0
    if np.any(np.abs(com[[0, 2]] - centre[[0, 2]]) > 1.0):
        errors.append("volume 0 is not centred")
    if not np.isfinite(data).all():
        errors.append("series holds non-finite values")
    for e in errors:
        print("make_phantom self-check: " + e, file=sys.stderr)
    return not errors


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("outdir")
    p.add_argument("--size", type=lambda s: [int(x) for x in s.split(",")], default=[48, 48, 30])
    p.add_argument("--voxel", type=lambda s: [float(x) for x in s.split(",")], default=None,
                   help="voxel size in mm (default: a 192 x 192 x 120 mm field of view)")
    p.add_argument("--nb0", type=int, default=4)
    p.add_argument("--shells", type=lambda s: [float(x) for x in s.split(",")], default=[1000.0, 2000.0])
    p.add_argument("--ndir", type=int, default=20, help="directions per shell")
    p.add_argument("--s2v", action="store_true", help="movement per slice group (writes slspec.txt)")
    p.add_argument("--mporder", type=int, default=2, help="highest DCT order of the within-volume movement")
    p.add_argument("--mb", type=int, default=1, help="multiband factor of the slice groups")
    p.add_argument("--pe", default="y", choices=["x", "-x", "y", "-y"])
    p.add_argument("--pe-pairs", action="store_true",
                   help="the series twice, along --pe and then the opposite way (acqp rows 1 and 2)")
    p.add_argument("--free-pe-movement", action="store_true",
                   help="keep the drawn translations along phase encoding whole, the part that a field "
                        "offset linear in the gradients explains included: real movement holds some, and no "
                        "run can tell it from an offset")
    p.add_argument("--readout", type=float, default=0.05, help="total readout time in s")
    p.add_argument("--noise", default="rician", choices=["rician", "gaussian", "none"])
    p.add_argument("--sigma", type=float, default=10.0)
    p.add_argument("--snr", type=float, default=None,
                   help="sets the noise sigma from the highest shell's mean signal in the mask")
    p.add_argument("--half-sphere", action="store_true", help="each shell's directions on one half sphere")
    p.add_argument("--single-fibre", action="store_true", help="white matter one bundle of FA 0.8")
    p.add_argument("--smooth-head", action="store_true",
                   help="no texture, folds or deep grey nuclei: soft-edged compartments only")
    p.add_argument("--n-outliers", type=int, default=4)
    p.add_argument("--ec-scale", type=float, default=1.0, help="factor on the EC fields")
    p.add_argument("--susc-scale", type=float, default=1.0, help="factor on the susceptibility field")
    p.add_argument("--move-scale", type=float, default=1.0, help="factor on the movement (0: none)")
    p.add_argument("--long-ec", type=lambda s: [float(x) for x in s.split(",")], default=None,
                   metavar="HALFLIFE,INTERCEPT", help="slowly decaying EC fields (see above)")
    p.add_argument("--tr", type=float, default=5.0, help="repetition time in s (with --long-ec)")
    p.add_argument("--mbs-scale", type=float, default=0.0,
                   help="factor on a susceptibility field that changes with the rotations about x and y "
                        "(writes truth_mbs_fields.nii.gz, Hz per radian; default 0: none)")
    p.add_argument("--mbs-rot", type=float, default=3.0,
                   help="with --mbs-scale: largest rotation about x and y in degrees (at most 3)")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--check", action="store_true", help="check the written files afterwards")
    p.add_argument("-v", "--verbose", action="store_true")
    a = p.parse_args(argv)
    if len(a.size) != 3 or min(a.size) < 4 or a.nb0 < 1 or a.ndir < 1 or len(a.shells) < 2:
        p.error("need a 3D size of at least 4 voxels, one b0 and two shells")
    if a.long_ec is not None and (len(a.long_ec) != 2 or a.long_ec[0] <= 0 or a.mb < 2):
        p.error("--long-ec needs a positive half-life, an intercept and --mb of 2 or more")
    if not 0.0 < a.mbs_rot <= 3.0:
        p.error("--mbs-rot must lie in (0, 3] degrees")
    return a


def main(argv):
    a = parse_args(argv)
    Phantom(a).write(a.outdir)
    if a.check and not self_check(a.outdir):
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
