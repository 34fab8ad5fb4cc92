#!/usr/bin/python3
"""Checks the prediction, CNR and residual images of a run on a make_phantom.py phantom.

Usage: outputs_check.py PHANTOM_DIR OUT_BASE SIGMA

From the corrected series O (OUT_BASE.nii.gz) and the residuals r, the predictions are
P = O - r; the CNR and range-CNR maps are recomputed from them per shell (volume 0: the
b0 mean over the b0 residuals' standard deviation) and must agree with the program's
within 1e-4 relative inside the output mask. The predictions moved into scan space must
be closer to the noise-free series than the input is (RMS below the noise sigma), the
model-space predictions within 1.5 sigma RMS of O, every file on the input's affine.
Only numpy and nibabel are used.
"""
import sys

import nibabel as nib
import numpy as np


def main(argv):
    pdir, out, sigma = argv[0], argv[1], float(argv[2])
    load = lambda name: nib.load(name)
    inp = load(pdir + "/dwi.nii.gz")
    errors = []
    imgs = {}
    for suffix in ("", ".dravel_residuals", ".dravel_cnr_maps", ".dravel_range_cnr_maps", ".dravel_predictions",
                   ".dravel_predictions_in_scan_space", ".dravel_output_mask"):
        im = load(out + suffix + ".nii.gz")
        if not np.allclose(im.affine, inp.affine, atol=1e-5):
            errors.append("%s: affine differs from the input's" % suffix)
        imgs[suffix] = im.get_fdata(dtype=np.float64)
    O, r = imgs[""], imgs[".dravel_residuals"]
    om = imgs[".dravel_output_mask"]
    mask = (om.min(axis=3) if om.ndim == 4 else om) > 0  # valid in every volume
    bvals = np.loadtxt(pdir + "/bvals").ravel()
    b0 = np.flatnonzero(bvals < 50)
    shells = sorted(set(np.round(bvals[bvals >= 50], -2)))
    nshell = len(shells)
    for name, img in ((".dravel_cnr_maps", imgs[".dravel_cnr_maps"]), (".dravel_range_cnr_maps", imgs[".dravel_range_cnr_maps"])):
        if img.shape[3] != 1 + nshell:
            errors.append("%s: %d volumes, want %d" % (name, img.shape[3], 1 + nshell))
    if r.shape != O.shape:
        errors.append("residuals: shape %s, want %s" % (r.shape, O.shape))
    if errors:
        for e in errors:
            print("outputs_check: " + e, file=sys.stderr)
        return 1
    P = O - r

    def ratio(num, den):
        return np.where(den > 0, num / np.where(den > 0, den, 1.0), 0.0)

    e_b0 = np.sqrt(np.sum(r[..., b0] ** 2, axis=3) / (len(b0) - 1))
    want_cnr = [ratio(P[..., b0[0]], e_b0)]
    want_range = [want_cnr[0]]
    for b in shells:
        idx = np.flatnonzero(np.abs(bvals - b) < 50)
        p = P[..., idx]
        e = np.sqrt(np.sum(r[..., idx] ** 2, axis=3) / (len(idx) - 1))
        want_cnr.append(ratio(np.std(p, axis=3, ddof=1), e))
        want_range.append(ratio(p.max(axis=3) - p.min(axis=3), e))
    for name, want in ((".dravel_cnr_maps", want_cnr), (".dravel_range_cnr_maps", want_range)):
        got = imgs[name]
        for i, w in enumerate(want):
            rel = np.abs(got[..., i] - w)[mask] / np.maximum(np.abs(w[mask]), 1e-6)
            print("%s volume %d: largest relative difference %.2e" % (name, i, rel.max()))
            if rel.max() > 1e-4:
                errors.append("%s volume %d differs from the recomputed map by %.2e relative" % (name, i, rel.max()))
            if not np.all(np.isfinite(got[..., i])):
                errors.append("%s volume %d holds non-finite voxels" % (name, i))

    truth = nib.load(pdir + "/truth_noise_free.nii.gz").get_fdata(dtype=np.float64)
    data = inp.get_fdata(dtype=np.float64)
    olmap = np.loadtxt(pdir + "/truth_outlier_map.txt", ndmin=2)
    keep = np.broadcast_to(mask[..., None], O.shape).copy()
    for v, s in zip(*np.nonzero(olmap)):
        keep[:, :, s, v] = False
    rms = lambda d: np.sqrt(np.mean(d[keep] ** 2))
    pss = rms(imgs[".dravel_predictions_in_scan_space"] - truth)
    raw = rms(data - truth)
    pms = rms(imgs[".dravel_predictions"] - O)
    print("RMS against the noise-free series: predictions in scan space %.3f, input %.3f (sigma %g)" % (pss, raw, sigma))
    print("RMS of the model-space predictions against the corrected series: %.3f" % pms)
    if not (pss < sigma and pss < raw):
        errors.append("predictions in scan space are not closer to the noise-free series than the input")
    if not pms < 1.5 * sigma:
        errors.append("model-space predictions differ from the corrected series by more than the noise")
    for e in errors:
        print("outputs_check: " + e, file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
