#!/usr/bin/python3
"""Writes a small synthetic diffusion data set: a 4D series, brain mask,
acquisition table, per-volume index, b-vectors and b-values.

The "brain" is an ellipsoid with a fibre-like anisotropic tensor whose main
direction turns with x; two b0 volumes and two shells of directions."""
import os
import sys

import nibabel as nib
import numpy as np


def directions(n, seed):
    rng = np.random.default_rng(seed)
    v = rng.normal(size=(n, 3))
    return v / np.linalg.norm(v, axis=1, keepdims=True)


def main(outdir):
    os.makedirs(outdir, exist_ok=True)
    nx, ny, nz = 24, 24, 12
    vox = (2.5, 2.5, 3.0)
    bvals = [0.0] + [1000.0] * 8 + [0.0] + [2000.0] * 8
    bvecs = np.zeros((len(bvals), 3))
    bvecs[[i for i, b in enumerate(bvals) if b > 0]] = directions(16, 7)

    x, y, z = np.meshgrid(np.arange(nx), np.arange(ny), np.arange(nz), indexing="ij")
    r = ((x - nx / 2 + 0.5) / 10.0) ** 2 + ((y - ny / 2 + 0.5) / 10.0) ** 2 + ((z - nz / 2 + 0.5) / 5.0) ** 2
    mask = (r <= 1.0).astype(np.uint8)
    s0 = 1000.0 * mask * (1.0 - 0.3 * r)

    angle = np.pi * x / nx
    e1 = np.stack([np.cos(angle), np.sin(angle), np.zeros_like(angle)], axis=-1)
    rng = np.random.default_rng(11)
    data = np.zeros((nx, ny, nz, len(bvals)), dtype=np.float32)
    for t, (b, g) in enumerate(zip(bvals, bvecs)):
        c = np.abs(e1 @ g) if b > 0 else np.zeros_like(angle)
        adc = 0.0007 + 0.0010 * c ** 2
        data[..., t] = s0 * np.exp(-b * adc) + rng.normal(scale=5.0, size=s0.shape) * mask

    aff = np.diag([-vox[0], vox[1], vox[2], 1.0])
    aff[:3, 3] = [vox[0] * nx / 2, -vox[1] * ny / 2, -vox[2] * nz / 2]
    img = nib.Nifti1Image(data, aff)
    img.header.set_zooms(vox + (3.0,))
    nib.save(img, os.path.join(outdir, "dwi.nii.gz"))
    nib.save(nib.Nifti1Image(mask, aff), os.path.join(outdir, "mask.nii.gz"))

    with open(os.path.join(outdir, "acqp.txt"), "w") as f:
        f.write("0 1 0 0.05\n0 -1 0 0.05\n")
    with open(os.path.join(outdir, "index.txt"), "w") as f:
        f.write(" ".join("1" for _ in bvals) + "\n")
    with open(os.path.join(outdir, "bvals"), "w") as f:
        f.write(" ".join("%g" % b for b in bvals) + "\n")
    with open(os.path.join(outdir, "bvecs"), "w") as f:
        for row in bvecs.T:
            f.write(" ".join("%.6f" % v for v in row) + "\n")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "demo")
