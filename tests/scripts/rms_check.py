#!/usr/bin/env python3
"""Reference RMS displacement of a rigid movement inside a mask.

  rms_check.py IN_JSON   prints the RMS (mm) as a JSON number

IN_JSON: {"shape": [nx, ny, nz], "zooms": [dx, dy, dz], "mask": voxels x fastest,
"matrix": 4x4 movement (mm)}. A voxel at mm position x moves to M x; the RMS is
sqrt(mean |M x - x|^2) over the voxels where the mask is not 0.
"""
import json
import sys

import numpy as np

spec = json.load(open(sys.argv[1]))
nx, ny, nz = spec["shape"]
dx, dy, dz = spec["zooms"]
M = np.asarray(spec["matrix"], dtype=np.float64)
mask = np.asarray(spec["mask"], dtype=np.float64).reshape((nx, ny, nz), order="F")
i, j, k = np.nonzero(mask)
x = np.stack([i * dx, j * dy, k * dz, np.ones(i.size)])
d = (M @ x - x)[:3]
json.dump(float(np.sqrt(np.mean(np.sum(d * d, axis=0)))), sys.stdout)
