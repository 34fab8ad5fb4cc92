#!/usr/bin/python3
"""Compares the EC fields of dravel_cpu runs (--fields) on a phantom of make_phantom.py
--long-ec with the phantom's true fields, and checks the long time-constant EC reports.

    long_ec_errors.py PHANTOM_DIR OUT [OUT ...] [--reference=OUT] [--max-ratio=R] [--tr=TR]
        [--derivs=FILE]

For every OUT (the --out of a run) prints the RMS error (Hz) of OUT.dravel_fields within
the phantom's mask over all volumes, each volume's mean error taken out first: a field
offset shifts the image along phase encoding as a translation does, so the two trade
places in any run. With --reference (a run without --lecm) every OUT
must have at most --max-ratio times the reference's error. A run with --lecm must have
written OUT.dravel_long_ec_parameters and the "Long time-constant EC parameters" object
of OUT.dravel.json; for the time-constant models the reported weights must follow from
the reported half-lives and intercepts: w_prev[k] = I exp(-k (TR / n) ln 2 / T) and
w_curr[k] = 1 - I' exp(-k (TR / n) ln 2 / T'). --derivs names a 4D debug image of one
scan's long-EC derivatives, of which the share of non-zero voxels within the mask is
printed.

Only numpy and nibabel are used; nothing of the program.
"""
import argparse
import json
import os
import sys

import nibabel as nib
import numpy as np


def field_rms(phantom, out, mask):
    truth = nib.load(os.path.join(phantom, "truth_ec_fields.nii.gz")).get_fdata()
    est = nib.load(out + ".dravel_fields.nii.gz").get_fdata()
    if est.shape != truth.shape:
        raise RuntimeError("%s: fields of shape %s, truth %s" % (out, est.shape, truth.shape))
    ss, n = 0.0, 0
    for v in range(truth.shape[3]):
        d = (est[..., v] - truth[..., v])[mask]
        d = d - d.mean()
        ss += float(np.sum(d * d))
        n += d.size
    return float(np.sqrt(ss / n))


def weights(par, tr, n):
    k = np.arange(n)
    return par[1] * np.exp(-k * (tr / n) * np.log(2.0) / par[0])


def check_report(out, tr):
    """Problems of a run's long-EC report, as a list of texts."""
    errors = []
    if not os.path.isfile(out + ".dravel_long_ec_parameters"):
        errors.append("no .dravel_long_ec_parameters")
    with open(out + ".dravel.json") as f:
        run = json.load(f)
    rep = run.get("Long time-constant EC parameters")
    if rep is None:
        return errors + ["no long-EC object in the run JSON"]
    model = rep.get("Model")
    entries = rep.get("Volumes", [rep]) if model == "Individual time-constants" else [rep]
    if model in ("Individual time-constants", "Joint time-constant"):
        for e in entries:
            p = e["Half-life (s) Intercept for previous"]
            c = e["Half-life (s) Intercept for current"]
            wp = np.array(e["Resulting weights for previous"])
            wc = np.array(e["Resulting weights for current"])
            n = len(wp)
            if not (np.allclose(wp, weights(p, tr, n), rtol=1e-12, atol=1e-15)
                    and np.allclose(wc, 1.0 - weights(c, tr, n), rtol=1e-12, atol=1e-15)):
                errors.append("reported weights do not follow from the reported parameters (%s)" % e.get("Volume #", ""))
    elif model not in ("Individual weights", "Joint weights"):
        errors.append("unexpected model %r" % model)
    return errors


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("phantom")
    p.add_argument("outs", nargs="+")
    p.add_argument("--reference")
    p.add_argument("--max-ratio", type=float, default=0.5)
    p.add_argument("--tr", type=float, default=5.0)
    p.add_argument("--derivs")
    a = p.parse_args(argv)
    mask = nib.load(os.path.join(a.phantom, "mask.nii.gz")).get_fdata() > 0
    ok = True
    ref = None
    if a.reference:
        ref = field_rms(a.phantom, a.reference, mask)
        print("%s: field RMS error %.4f Hz (reference)" % (os.path.basename(a.reference), ref))
    for out in a.outs:
        e = field_rms(a.phantom, out, mask)
        line = "%s: field RMS error %.4f Hz" % (os.path.basename(out), e)
        if ref is not None:
            line += ", %.3f of the reference" % (e / ref)
            if e > a.max_ratio * ref:
                line += " - above %.2f" % a.max_ratio
                ok = False
        print(line)
        for problem in check_report(out, a.tr):
            print("%s: %s" % (os.path.basename(out), problem))
            ok = False
    if a.derivs:
        d = nib.load(a.derivs).get_fdata()
        d = d.reshape(d.shape[:3] + (-1,))
        share = np.count_nonzero(d[mask]) / float(d[mask].size)
        print("non-zero derivative voxels within the mask: %.3f" % share)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
