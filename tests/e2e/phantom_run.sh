#!/usr/bin/env bash
# Whole runs of dravel_cpu on phantoms of scripts/make_phantom.py, checked against the
# phantom's truth.   phantom_run.sh <dravel_cpu> <python> v2v|s2v|threads|outputs|lecm|lecm_tc|half|still|fibre|snr|smooth|mbs|pairs|pairs_free
set -u
exe=$1; py=$2; mode=$3
src=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
run() {  # run <phantom dir> <out base> <options...>
    local d=$1 out=$2; shift 2
    "$exe" diffusion --imain="$d/dwi.nii.gz" --mask="$d/mask.nii.gz" --acqp="$d/acqp.txt" \
        --index="$d/index.txt" --bvecs="$d/bvecs" --bvals="$d/bvals" --field="$d/field.nii.gz" \
        --out="$out" "$@" > "$out.log" 2>&1 || { tail -20 "$out.log"; exit 1; }
}
case "$mode" in
v2v)
    "$py" "$src/scripts/make_phantom.py" "$tmp/p" --size=48,48,30 --nb0=4 --ndir=20 || exit 1
    run "$tmp/p" "$tmp/o" --repol --nthr=8 --slm=linear
    # unseeded: the bounds leave room for the scatter between runs
    "$py" "$src/scripts/phantom_errors.py" "$tmp/p" "$tmp/o" --max-trans=0.04 --max-rot=0.07 --max-ec=0.05 \
        --max-extra-outliers=1 --max-shell-trans=0.04 --max-shell-rot=0.075 --min-mov-slope=0.97 \
        --max-mov-slope=1.04 --min-ec-slope=0.98
    ;;
s2v)
    "$py" "$src/scripts/make_phantom.py" "$tmp/p" --size=48,48,30 --nb0=4 --ndir=20 --s2v --mporder=2 || exit 1
    run "$tmp/p" "$tmp/o" --repol --nthr=8 --mporder=2 --slspec="$tmp/p/slspec.txt"
    "$py" "$src/scripts/phantom_errors.py" "$tmp/p" "$tmp/o" --max-mot-trans=0.2 --max-mot-rot=0.2
    ;;
threads)  # seeded voxel sample: unseeded, two runs differ whatever the thread count
    "$py" "$src/scripts/make_phantom.py" "$tmp/p" --size=32,32,20 --nb0=2 --ndir=8 || exit 1
    # Parameters and every image (decompressed: the compressed bytes may differ) the
    # same on 1, 3 and 8 threads, with one smoothing and with one per iteration.
    for opts in "--niter=2" "--niter=3 --fwhm=4,2,0"; do
        for n in 1 3 8; do run "$tmp/p" "$tmp/o$n" --repol --nthr=$n --initrand $opts; done
        for n in 3 8; do
            cmp "$tmp/o1.dravel_parameters" "$tmp/o$n.dravel_parameters" ||
                { echo "parameters differ with the thread count ($n, $opts)"; exit 1; }
            for f in "$tmp"/o1*.nii.gz; do
                g="$tmp/o$n${f#"$tmp"/o1}"
                cmp <(zcat "$f") <(zcat "$g") || { echo "$(basename "$g") differs with the thread count ($opts)"; exit 1; }
            done
        done
    done
    ;;
outputs)  # prediction, CNR and residual images against numpy and the noise-free series
    "$py" "$src/scripts/make_phantom.py" "$tmp/p" --size=32,32,20 --nb0=3 --ndir=12 --noise=gaussian --sigma=10 || exit 1
    run "$tmp/p" "$tmp/o" --repol --nthr=4 --dont_mask_output --write_predictions --cnr_maps --residuals
    "$py" "$src/tests/scripts/outputs_check.py" "$tmp/p" "$tmp/o" 10 || exit 1
    ;;
lecm|lecm_tc)  # slowly decaying EC fields over 6 groups of 3 slices
    "$py" "$src/scripts/make_phantom.py" "$tmp/p" --size=32,32,18 --nb0=2 --ndir=5 --mb=3 --long-ec=2.5,0.5 \
        --tr=5 --n-outliers=0 || exit 1
    lec="--mb=3 --rep_time=5 --nthr=8 --niter=3 --fields --initrand"
    if [ "$mode" = lecm ]; then
        run "$tmp/p" "$tmp/none" $lec
        run "$tmp/p" "$tmp/weights" $lec --lecm=weights
        run "$tmp/p" "$tmp/jointweights" $lec --lecm=jointweights
        "$py" "$src/scripts/long_ec_errors.py" "$tmp/p" "$tmp/weights" "$tmp/jointweights" --reference="$tmp/none" \
            --max-ratio=0.8 --tr=5 || exit 1
    else
        case "$exe" in /*) ;; *) exe="$PWD/$exe" ;; esac  # the debug run works in $tmp
        run "$tmp/p" "$tmp/tc" $lec --lecm=tc
        # the derivatives of scan 3 of the last pass, to see how many voxels a step of 1e-5 s moves
        (cd "$tmp" && run "$tmp/p" "$tmp/jointtc" $lec --lecm=jointtc --debug=3 --dbgindx=3) || exit 1
        "$py" "$src/scripts/long_ec_errors.py" "$tmp/p" "$tmp/tc" "$tmp/jointtc" --tr=5 \
            --derivs="$(ls "$tmp"/DRAVEL_DEBUG_LONG_EC_derivs_04_0003* | head -1)" || exit 1
    fi
    ;;
half)  # directions on one half sphere: each shell carries a mean EC field
    "$py" "$src/scripts/make_phantom.py" "$tmp/p" --size=48,48,30 --nb0=4 --ndir=20 --half-sphere || exit 1
    run "$tmp/p" "$tmp/o" --repol --nthr=8 --slm=linear --initrand
    "$py" "$src/scripts/phantom_errors.py" "$tmp/p" "$tmp/o" --max-trans=0.05 --max-rot=0.07 --max-ec=0.08 \
        --max-shell-trans=0.05 --max-shell-rot=0.075 --min-mov-slope=0.97 --max-mov-slope=1.04 --min-ec-slope=0.97
    ;;
still)  # no movement at all: the run must not report any
    "$py" "$src/scripts/make_phantom.py" "$tmp/p" --size=48,48,30 --nb0=4 --ndir=20 --move-scale=0 || exit 1
    run "$tmp/p" "$tmp/o" --repol --nthr=8 --slm=linear --initrand
    "$py" "$src/scripts/phantom_errors.py" "$tmp/p" "$tmp/o" --max-mov-rms=0.065 --max-shell-trans=0.03 --max-shell-rot=0.045 \
        --max-trans=0.03 --max-rot=0.06 --max-ec=0.02 --min-ec-slope=0.98
    ;;
fibre)  # white matter one bundle of FA 0.8: the scans predict each other poorly
    "$py" "$src/scripts/make_phantom.py" "$tmp/p" --size=48,48,30 --nb0=4 --ndir=20 --single-fibre || exit 1
    run "$tmp/p" "$tmp/o" --repol --nthr=8 --slm=linear --initrand
    "$py" "$src/scripts/phantom_errors.py" "$tmp/p" "$tmp/o" --max-shell-trans=0.03 --max-shell-rot=0.06 \
        --min-mov-slope=0.88 --max-mov-slope=1.04 --min-ec-slope=0.97 --max-ec=0.02 --max-trans=0.17 --max-rot=0.34
    ;;
snr)  # SNR 8 at b = 2000: the shell means must still sit where the b0s sit
    "$py" "$src/scripts/make_phantom.py" "$tmp/p" --size=48,48,30 --nb0=4 --ndir=20 --snr=8 || exit 1
    run "$tmp/p" "$tmp/o" --repol --nthr=8 --slm=linear --initrand
    "$py" "$src/scripts/phantom_errors.py" "$tmp/p" "$tmp/o" --max-shell-trans=0.05 --max-shell-rot=0.03 \
        --min-mov-slope=0.98 --max-mov-slope=1.04 --min-ec-slope=0.98 --max-ec=0.02 --max-trans=0.045 --max-rot=0.065
    ;;
smooth)  # soft-edged compartments only: rotations are seen at the tissue edges alone
    "$py" "$src/scripts/make_phantom.py" "$tmp/p" --size=48,48,30 --nb0=4 --ndir=20 --smooth-head || exit 1
    run "$tmp/p" "$tmp/o" --repol --nthr=8 --slm=linear --initrand
    "$py" "$src/scripts/phantom_errors.py" "$tmp/p" "$tmp/o" --max-shell-trans=0.025 --max-shell-rot=0.1 \
        --min-mov-slope=0.91 --max-mov-slope=1.04 --min-ec-slope=0.92 --max-ec=0.1 --max-trans=0.035 --max-rot=0.25
    ;;
pairs)  # the series twice, phase encoded both ways, joined by least-squares resampling
    "$py" "$src/scripts/make_phantom.py" "$tmp/p" --size=40,40,24 --nb0=3 --ndir=12 --pe-pairs || exit 1
    run "$tmp/p" "$tmp/o" --repol --nthr=8 --slm=linear --initrand --resamp=lsr
    # As accurate as the scheme acquired once: the phase-encode translations 0.038 mm RMS
    # (0.043 once), the field offsets scattering by 0.06 Hz (0.09 once).
    "$py" "$src/scripts/phantom_errors.py" "$tmp/p" "$tmp/o" --max-trans=0.04 --max-rot=0.08 --max-ec=0.015 \
        --max-extra-outliers=1 --max-shell-trans=0.035 --max-shell-rot=0.055 --min-mov-slope=0.97 \
        --max-mov-slope=1.04 --min-ec-slope=0.98 || exit 1
    # one corrected volume per pair
    "$py" -c "import nibabel as nib, sys; n = nib.load(sys.argv[1]).shape[3]; print('corrected volumes', n); sys.exit(n != 27)" \
        "$tmp/o.nii.gz"
    ;;
pairs_free)  # the same, the movement along phase encoding kept whole as drawn
    "$py" "$src/scripts/make_phantom.py" "$tmp/p" --size=40,40,24 --nb0=3 --ndir=12 --pe-pairs --free-pe-movement ||
        exit 1
    run "$tmp/p" "$tmp/o" --repol --nthr=8 --slm=linear --initrand --resamp=lsr
    # The part of the movement that follows the gradients as an offset would is reported as
    # an offset: the phase-encode translations come out 0.23 mm RMS from the truth, while
    # the shift they make together with the offsets, which the data fix, stays at 0.046 mm.
    "$py" "$src/scripts/phantom_errors.py" "$tmp/p" "$tmp/o" --max-trans=0.16 --max-rot=0.08 --max-ec=0.015 \
        --max-pe-shift=0.06 --max-extra-outliers=1 || exit 1
    ;;
mbs)  # a susceptibility field that changes with the rotations about x and y
    "$py" "$src/scripts/make_phantom.py" "$tmp/p" --size=32,32,20 --nb0=2 --ndir=8 --mbs-scale=1 --n-outliers=0 || exit 1
    # The sum of squares of 18 volumes of this intensity weighs little against the bending
    # energy: the smallest --mbs_lambda (the default 10 halves the fields here). The thread
    # count and --init_mbs are checked on the stage itself (test_mbs_stage).
    run "$tmp/p" "$tmp/o" --nthr=4 --estimate_move_by_susceptibility --niter=1 --mbs_niter=8 --mbs_lambda=1 --initrand
    "$py" - "$tmp" <<'PY' || exit 1
import sys
import nibabel as nib
import numpy as np
d = sys.argv[1]
load = lambda n: nib.load(d + "/" + n).get_fdata()
est, truth = load("o.dravel_mbs_first_order_fields.nii.gz"), load("p/truth_mbs_fields.nii.gz") * np.pi / 180
mask = load("p/mask.nii.gz") > 0
ok = est.shape[3] == 2
for k in range(2):
    e, t = est[..., k][mask], truth[..., k][mask]
    r = np.corrcoef(e, t)[0, 1]
    slope = np.dot(e - e.mean(), t - t.mean()) / np.dot(t - t.mean(), t - t.mean())
    print("field %d: correlation %.3f, slope %.3f" % (k, r, slope))
    ok = ok and r >= 0.8 and 0.7 <= slope <= 1.3
sys.exit(0 if ok else 1)
PY
    ;;
*) echo "unknown mode $mode"; exit 2 ;;
esac
