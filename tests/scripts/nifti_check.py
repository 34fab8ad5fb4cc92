#!/usr/bin/env python3
"""Independent NIfTI reader/writer for the image I/O tests.

  nifti_check.py write FILE SPEC_FILE   write an image described by the JSON in SPEC_FILE
  nifti_check.py describe FILE          print a JSON description of an image
  nifti_check.py patch FILE FIELD VALUE [FIELD VALUE ...]
                                        overwrite numeric fields of a NIfTI-1
                                        header in place (scl_slope, scl_inter,
                                        qform_code, sform_code), .nii or .nii.gz
  nifti_check.py compare INPUT OUTPUT   print JSON counts of OUTPUT voxels whose
                                        world position holds another INPUT value

Spec keys: shape, dtype, data (voxels with x fastest), affine (4x4),
sform_code, qform_code, zooms, and optionally slope and inter, and qaffine
(a qform different from the sform).
The description holds shape, zooms, dtype, sform/qform with codes, the header's
scl_slope/scl_inter and the scaled voxel values with x fastest.
"""
import json
import sys

import nibabel as nib
import numpy as np


def write(path, spec):
    shape = tuple(spec["shape"])
    dtype = np.dtype(spec.get("dtype", "float32"))
    data = np.asarray(spec["data"], dtype=np.float64).reshape(shape, order="F")
    affine = np.asarray(spec["affine"], dtype=np.float64)
    hdr = nib.Nifti1Header()
    hdr.set_data_dtype(dtype)
    img = nib.Nifti1Image(data.astype(dtype), affine, hdr)
    img.header.set_sform(affine, code=int(spec.get("sform_code", 1)))
    img.header.set_qform(affine, code=int(spec.get("qform_code", 1)))
    if "zooms" in spec:
        img.header.set_zooms(tuple(spec["zooms"]))
    if "slope" in spec:
        # Stored integers are (value - inter) / slope.
        raw = np.round((data - spec["inter"]) / spec["slope"]).astype(dtype)
        img = nib.Nifti1Image(raw, affine, img.header)
        img.header.set_slope_inter(spec["slope"], spec["inter"])
        img.header.set_sform(affine, code=int(spec.get("sform_code", 1)))
        img.header.set_qform(affine, code=int(spec.get("qform_code", 1)))
    if "qaffine" in spec:
        img.header.set_qform(np.asarray(spec["qaffine"], dtype=np.float64), code=int(spec.get("qform_code", 1)))
        # No image affine, so saving keeps the header's two forms as set.
        img = nib.Nifti1Image(np.asanyarray(img.dataobj), None, img.header)
    nib.save(img, path)


def describe(path):
    img = nib.load(path)
    hdr = img.header
    data = np.asanyarray(img.dataobj).astype(np.float64)
    sform, scode = hdr.get_sform(coded=True)
    qform, qcode = hdr.get_qform(coded=True)
    slope, inter = hdr.get_slope_inter()
    out = {
        "shape": list(img.shape),
        "zooms": [float(z) for z in hdr.get_zooms()],
        "dtype": str(hdr.get_data_dtype()),
        "sform_code": int(scode) if scode is not None else 0,
        "qform_code": int(qcode) if qcode is not None else 0,
        "sform": hdr.get_sform().tolist(),
        "qform": hdr.get_qform().tolist(),
        "slope": None if slope is None else float(slope),
        "inter": None if inter is None else float(inter),
        "descrip": hdr["descrip"].tobytes().rstrip(b"\0").decode("latin-1"),
        "xyzt_units": int(hdr["xyzt_units"]),
        "data": data.flatten(order="F").tolist(),
    }
    json.dump(out, sys.stdout)


def compare(inpath, outpath):
    """Every output voxel is taken to world space by the output's affine (and, when
    coded, by its qform as well) and back into the input's voxels by the input's
    affine. A voxel that lands on an input voxel ("checked") must hold the same
    value as that voxel in every volume; "wrong" counts those that do not,
    "outside" those landing beyond the input grid, "offgrid" those landing between
    input voxels."""
    a = nib.load(inpath)
    b = nib.load(outpath)
    da = np.asanyarray(a.dataobj).astype(np.float64)
    db = np.asanyarray(b.dataobj).astype(np.float64)
    da = da.reshape(da.shape[:3] + (-1,), order="F")
    db = db.reshape(db.shape[:3] + (-1,), order="F")
    to_in = np.linalg.inv(a.affine)
    ii, jj, kk = np.meshgrid(*[np.arange(n) for n in db.shape[:3]], indexing="ij")
    vox = np.stack([ii.ravel(order="F"), jj.ravel(order="F"), kk.ravel(order="F"), np.ones(ii.size)])

    def count(out_affine):
        p = (to_in @ out_affine @ vox)[:3]
        r = np.rint(p)
        on = np.all(np.abs(p - r) < 1e-3, axis=0)
        r = r.astype(np.int64)
        inside = on & np.all((r >= 0) & (r < np.array(da.shape[:3])[:, None]), axis=0)
        got = db.reshape(-1, db.shape[3], order="F")
        wrong = 0
        idx = np.nonzero(inside)[0]
        if db.shape[3] != da.shape[3]:
            wrong = int(idx.size)
        else:
            want = da[r[0, idx], r[1, idx], r[2, idx], :]
            wrong = int(np.count_nonzero(np.any(np.abs(got[idx, :] - want) > 1e-5 * (1 + np.abs(want)), axis=1)))
        return {"checked": int(idx.size), "wrong": wrong, "outside": int(np.count_nonzero(on & ~inside)),
                "offgrid": int(np.count_nonzero(~on))}

    out = count(b.affine)
    qform, qcode = b.header.get_qform(coded=True)
    out["qform"] = count(qform) if qcode else None
    out["axcodes_in"] = list(nib.aff2axcodes(a.affine))
    out["axcodes_out"] = list(nib.aff2axcodes(b.affine))
    out["axcodes_out_qform"] = list(nib.aff2axcodes(qform)) if qcode else None
    json.dump(out, sys.stdout)


# Offsets and struct formats of the NIfTI-1 header fields patch can overwrite.
PATCHABLE = {"scl_slope": (112, "f"), "scl_inter": (116, "f"), "qform_code": (252, "h"), "sform_code": (254, "h")}


def patch(path, pairs):
    import gzip
    import struct

    gz = path.endswith(".gz")
    with (gzip.open(path, "rb") if gz else open(path, "rb")) as f:
        raw = bytearray(f.read())
    endian = "<" if struct.unpack("<i", raw[0:4])[0] == 348 else ">"
    for field, value in pairs:
        offset, fmt = PATCHABLE[field]
        num = float(value) if fmt == "f" else int(value)
        struct.pack_into(endian + fmt, raw, offset, num)
    with (gzip.open(path, "wb") if gz else open(path, "wb")) as f:
        f.write(bytes(raw))


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "write":
        with open(sys.argv[3]) as f:
            write(sys.argv[2], json.load(f))
    elif len(sys.argv) == 3 and sys.argv[1] == "describe":
        describe(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "compare":
        compare(sys.argv[2], sys.argv[3])
    elif len(sys.argv) >= 5 and len(sys.argv) % 2 == 1 and sys.argv[1] == "patch" and all(
            f in PATCHABLE for f in sys.argv[3::2]):
        patch(sys.argv[2], list(zip(sys.argv[3::2], sys.argv[4::2])))
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
