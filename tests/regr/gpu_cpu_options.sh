#!/usr/bin/env bash
# dravel_gpu against dravel_cpu, one row of options at a time, on small phantoms of
# scripts/make_phantom.py (seeded runs): both exit 0 and write outputs that agree
# (tests/regr/compare_option_row.py). Scatter-brain predictions, which only dravel_gpu
# makes, are checked against the phantom's noise-free series; fMRI mode must stay
# refused by both.
#   gpu_cpu_options.sh <dravel_cpu> <dravel_gpu> <python> <row>...      (no row: all)
# Threads: --nthr=${NTHR:-8} for dravel_cpu, HIPCPU_THREADS=${NTHR:-8} for dravel_gpu.
set -u
cpu=$1; gpu=$2; py=$3; shift 3
case "$cpu" in /*) ;; *) cpu="$PWD/$cpu" ;; esac
case "$gpu" in /*) ;; *) gpu="$PWD/$gpu" ;; esac
src=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
nthr=${NTHR:-8}
all_rows="s2v_spline s2v_trilinear lecm_weights lecm_jointweights lecm_tc lecm_jointtc lsr mbs outputs repol_noise
b0_bonvo dont_bonvo pmiv pmip debug1 debug2 debug3 scatter combined fmri"
rows=${*:-$all_rows}

phantom() {  # phantom <name>: the phantom's folder, made on first use
    local d="$tmp/$1" opts
    case $1 in
    std) opts="--size=32,32,20 --nb0=2 --ndir=8" ;;
    b0s) opts="--size=32,32,20 --nb0=4 --ndir=8" ;;  # b0 volumes spread enough to align the shells
    s2v) opts="--size=32,32,20 --nb0=2 --ndir=8 --s2v --mporder=1" ;;
    lec) opts="--size=32,32,18 --nb0=2 --ndir=5 --mb=3 --long-ec=2.5,0.5 --tr=5 --n-outliers=0" ;;
    pairs) opts="--size=32,32,20 --nb0=2 --ndir=6 --pe-pairs" ;;
    mbs) opts="--size=32,32,20 --nb0=2 --ndir=8 --mbs-scale=1 --n-outliers=0" ;;
    combined) opts="--size=32,32,18 --nb0=2 --ndir=5 --mb=3 --s2v --mporder=1 --long-ec=2.5,0.5 --tr=5 --n-outliers=0" ;;
    esac
    [ -d "$d" ] || "$py" "$src/scripts/make_phantom.py" "$d" $opts > /dev/null || { echo "phantom $1 failed" >&2; exit 1; }
    echo "$d"
}
run() {  # run <exe> <phantom dir> <out base> <options...>: in the output's folder (debug files)
    local exe=$1 d=$2 out=$3; shift 3
    mkdir -p "$(dirname "$out")"
    local t=(--nthr="$nthr")
    [ "$exe" = "$gpu" ] && t=()
    (cd "$(dirname "$out")" && HIPCPU_THREADS=$nthr "$exe" diffusion "${t[@]}" --imain="$d/dwi.nii.gz" \
        --mask="$d/mask.nii.gz" --acqp="$d/acqp.txt" --index="$d/index.txt" --bvecs="$d/bvecs" \
        --bvals="$d/bvals" --field="$d/field.nii.gz" --out="$out" --initrand "$@" > "$out.log" 2>&1)
}
both() {  # both <row> <phantom> [--moments] <options...>
    local row=$1 d; d=$(phantom "$2"); shift 2
    local flags=""
    if [ "${1:-}" = --moments ]; then flags=--moments; shift; fi
    local start=$SECONDS
    run "$cpu" "$d" "$tmp/$row/cpu/o" "$@" || { echo "$row: dravel_cpu failed"; tail -5 "$tmp/$row/cpu/o.log"; return 1; }
    run "$gpu" "$d" "$tmp/$row/gpu/o" "$@" || { echo "$row: dravel_gpu failed"; tail -5 "$tmp/$row/gpu/o.log"; return 1; }
    "$py" "$src/tests/regr/compare_option_row.py" "$d" "$tmp/$row/cpu/o" "$tmp/$row/gpu/o" "$row" $flags
    local s=$?
    echo "$row: $((SECONDS - start)) s"
    return $s
}
status=0
for row in $rows; do
    case $row in
    s2v_spline|s2v_trilinear)
        d=$(phantom s2v)
        both $row s2v --mporder=1 --slspec="$d/slspec.txt" --s2v_interp=${row#s2v_} --niter=3 ;;
    lecm_*) both $row lec --mb=3 --rep_time=5 --niter=3 --lecm=${row#lecm_} ;;
    lsr) both $row pairs --resamp=lsr ;;
    mbs) both $row mbs --estimate_move_by_susceptibility --niter=1 --mbs_niter=8 --mbs_lambda=1 ;;
    outputs) both $row std --write_predictions --cnr_maps --range_cnr_maps --residuals --fields --dfields --history --wss ;;
    repol_noise) both $row std --moments --repol --rep_noise --with_outliers ;;
    b0_bonvo) both $row b0s --b0_bonvo ;;
    dont_bonvo) both $row std --dont_bonvo ;;
    pmiv|pmip) both $row std --$row ;;
    debug1|debug2|debug3)
        both $row std --niter=2 --debug=${row#debug} --dbgindx=3 || status=1
        ls "$tmp/$row/gpu" | grep -q "^DRAVEL_DEBUG_GPU" || { echo "$row: no GPU debug files"; status=1; }
        continue ;;
    scatter)  # dravel_gpu only: dravel_cpu refuses the option up front
        d=$(phantom s2v)
        start=$SECONDS
        run "$gpu" "$d" "$tmp/$row/gpu/o" --mporder=1 --slspec="$d/slspec.txt" --write_predictions \
            --write_scatter_brain_predictions --niter=3 || { echo "$row: dravel_gpu failed"; tail -5 "$tmp/$row/gpu/o.log"; status=1; continue; }
        run "$cpu" "$d" "$tmp/$row/cpu/o" --mporder=1 --slspec="$d/slspec.txt" --write_predictions \
            --write_scatter_brain_predictions && { echo "$row: dravel_cpu did not refuse"; status=1; }
        grep -q "GetScatterBrainPredictions: Only implemented for GPU" "$tmp/$row/cpu/o.log" || { echo "$row: dravel_cpu's refusal text"; status=1; }
        "$py" - "$d" "$tmp/$row/gpu/o" <<'PY' || status=1
import sys
import nibabel as nib
import numpy as np
d, o = sys.argv[1:3]
mask = nib.load(d + "/mask.nii.gz").get_fdata() > 0
truth = nib.load(d + "/truth_noise_free.nii.gz").get_fdata()
dw = np.loadtxt(d + "/bvals") > 0
ok = True
for ext in (".dravel_scatter_brain_predictions.nii.gz", ".dravel_volume_scatter_brain_predictions.nii.gz"):
    p = nib.load(o + ext).get_fdata()
    r = np.corrcoef(p[mask][:, dw].ravel(), truth[mask][:, dw].ravel())[0, 1]
    good = p.shape == truth.shape and np.isfinite(p).all() and r >= 0.95
    ok = ok and good
    print("scatter: %s correlation with the noise-free series %.4f (limit 0.95)%s" % (ext, r, "" if good else "  <- out"))
sys.exit(0 if ok else 1)
PY
        echo "$row: $((SECONDS - start)) s"
        continue ;;
    combined)  # slice-to-volume with long-EC weights (least-squares resampling refuses slice-to-volume scans)
        d=$(phantom combined)
        both $row combined --mporder=1 --slspec="$d/slspec.txt" --rep_time=5 --lecm=weights --niter=3 ;;
    fmri)  # both builds refuse fMRI mode
        for exe in "$cpu" "$gpu"; do
            out=$("$exe" fmri 2>&1) && { echo "fmri: $(basename "$exe") ran"; status=1; }
            echo "$out" | grep -q "fMRI functionality is currently disabled" || { echo "fmri: $(basename "$exe"): $out"; status=1; }
        done
        echo "fmri: refused by both"
        continue ;;
    *) echo "unknown row $row"; status=1; continue ;;
    esac
    [ $? -eq 0 ] || status=1
done
exit $status
