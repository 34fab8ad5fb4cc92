#!/usr/bin/env bash
# A default run of dravel_cpu on a 96 x 96 x 60 x 100 phantom (8 b0, 2 x 46) on 1 and
# 8 threads: wall time, user CPU time, peak resident memory of the child and the timing
# log by stage. The voxel sample is seeded (--initrand), so that two builds or two thread
# counts can be compared output for output.
#   bench/full_run.sh [build dir] [work dir] [thread counts, default "1 8"]
set -u
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build}
work=${2:-$(mktemp -d)}
py=/usr/bin/python3
[ -x "$py" ] || py=python3
p="$work/phantom"
[ -f "$p/dwi.nii.gz" ] || "$py" "$src/scripts/make_phantom.py" "$p" --size=96,96,60 --nb0=8 --ndir=46 || exit 1
for n in ${3:-1 8}; do
    out="$work/out_nthr$n"
    # getrusage of the child: wall time and peak resident set
    "$py" - "$build/dravel_cpu" "$p" "$out" "$n" <<'PYEOF'
import resource, subprocess, sys, time
exe, p, out, n = sys.argv[1:]
args = [exe, "diffusion", "--imain=%s/dwi.nii.gz" % p, "--mask=%s/mask.nii.gz" % p, "--acqp=%s/acqp.txt" % p,
        "--index=%s/index.txt" % p, "--bvecs=%s/bvecs" % p, "--bvals=%s/bvals" % p, "--field=%s/field.nii.gz" % p,
        "--out=" + out, "--repol", "--nthr=" + n, "--log_timings", "--initrand"]
t0 = time.time()
with open(out + ".log", "w") as log:
    rc = subprocess.call(args, stdout=log, stderr=subprocess.STDOUT)
wall = time.time() - t0
ru = resource.getrusage(resource.RUSAGE_CHILDREN)
print("nthr %s: exit %d, wall %.1f s, user %.1f s, system %.1f s, peak resident %.0f MB"
      % (n, rc, wall, ru.ru_utime, ru.ru_stime, ru.ru_maxrss / 1024.0))
PYEOF
    if [ -f "$out.dravel_timing_log" ]; then
        echo "  stages (seconds):"
        grep "_main_dravel.cpp_main" "$out.dravel_timing_log" | awk -F'\t' '{printf "    %-55s %4d %10.2f\n", $2, $3, $4}'
    fi
done
echo "outputs in $work"
