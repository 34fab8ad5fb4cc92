#!/usr/bin/env bash
# dravel_gpu against dravel_cpu, one row of options at a time, on small phantoms of
# scripts/make_phantom.py (seeded runs): both exit 0 and write outputs that agree
# (tests/regr/compare_option_row.py, with each row's limits below). Scatter-brain
# predictions, which only dravel_gpu makes, are checked against the phantom's noise-free
# series; fMRI mode must stay refused by both. Each row also prints both programs' errors
# against the phantom's truth (scripts/phantom_errors.py).
#   gpu_cpu_options.sh <dravel_cpu> <dravel_gpu> <python> <row>...      (no row: all)
# Threads: NTHR (default 8) in all, shared out as runs of RUN_THREADS (default 2) threads
# (--nthr for dravel_cpu, HIPCPU_THREADS for dravel_gpu), run side by side, the longest
# first. Rows whose options change no estimate share one pair of runs (the output rows),
# and the debug levels share one dravel_cpu run. FLOOR=1 adds, per row, a dravel_cpu run
# on the same phantom with the series perturbed by +-5e-7 (relative, random signs) and
# prints how far dravel_cpu moves itself: the reproducibility floor of that row.
set -u
cpu=$1; gpu=$2; py=$3; shift 3
case "$cpu" in /*) ;; *) cpu="$PWD/$cpu" ;; esac
case "$gpu" in /*) ;; *) gpu="$PWD/$gpu" ;; esac
src=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
nthr=${NTHR:-8}
rthr=${RUN_THREADS:-2}
[ "$rthr" -gt "$nthr" ] && rthr=$nthr
slots=$((nthr / rthr))
floor=${FLOOR:-0}
# Longest first, so that the short rows fill the gaps.
all_rows="outputs combined lecm_weights lecm_jointweights lecm_tc lecm_jointtc mbs s2v_spline s2v_trilinear lsr scatter
repol_noise b0_bonvo dont_bonvo debug1 debug2 debug3 fmri"
rows=${*:-$all_rows}

# row <name>: sets ph (phantom), opts (both programs' options), cpukey (the dravel_cpu run
# compared, shared between rows with equal estimates), lims and flags (compare_option_row.py's
# limits and flags). Limits above the defaults (0.05 mm, 0.05 deg, weights 0.01, images 1 %)
# are the figures dravel_gpu reaches today with a margin. On these small phantoms the
# diffusion-weighted estimates are weakly determined: a y translation and a constant EC
# field shift a y-encoded scan alike, the two programs split that shift differently from
# the first iteration on, and what is left lands in the shell alignment, whose
# mutual-information cost is nearly flat; dravel_cpu moves by a like amount when its
# input changes by float rounding (FLOOR=1 prints by how much).
row() {
    ph=std; opts=(); cpukey=$1; lims=(); flags=()
    case $1 in
    s2v_spline|s2v_trilinear)
        ph=s2v; opts=(--mporder=1 --slspec=@/slspec.txt --s2v_interp=${1#s2v_} --niter=3)
        lims=(mm=0.17 deg=0.45) ;;
    lecm_*)  # dravel_cpu itself moves by 0.4-2.2 mm on this phantom under float rounding
        ph=lec; opts=(--mb=3 --rep_time=5 --niter=3 --lecm=${1#lecm_})
        case $1 in
        lecm_weights) lims=(mm=2.2 deg=0.6 weights=0.5 images=0.02) ;;
        lecm_jointweights) lims=(mm=1.4 deg=0.6 weights=0.035 images=0.02) ;;
        lecm_tc) lims=(mm=2.0 deg=0.35 weights=9 images=0.02) ;;  # the time constants in the weights' file
        lecm_jointtc) lims=(mm=3.4 deg=0.45 weights=0.95 images=0.02) ;;
        esac ;;
    lsr) ph=pairs; opts=(--resamp=lsr); lims=(mm=0.17 deg=0.25) ;;
    mbs)
        ph=mbs; opts=(--estimate_move_by_susceptibility --niter=1 --mbs_niter=8 --mbs_lambda=1)
        lims=(mm=0.15 deg=0.12 .dravel_mbs_first_order_fields.nii.gz=0.2) ;;
    outputs)  # options that only write more: their estimates are those of a default run
        opts=(--write_predictions --cnr_maps --range_cnr_maps --residuals --fields --dfields --history --wss --pmiv --pmip)
        lims=(mm=0.1 deg=0.45 .dravel_residuals=0.07 .dravel_fields=0.05 .dravel_displacement_fields=0.3
              .dravel_cnr_maps=0.025 .dravel_range_cnr_maps=0.025) ;;
    repol_noise)  # noisy replacements: the series by its moments
        opts=(--repol --rep_noise --with_outliers); flags=(--moments); lims=(mm=0.1 deg=0.45) ;;
    b0_bonvo) ph=b0s; opts=(--b0_bonvo); lims=(mm=0.1) ;;
    dont_bonvo) opts=(--dont_bonvo); lims=(mm=0.25 deg=0.09) ;;
    debug1|debug2|debug3)  # the debug level changes no estimate: one dravel_cpu run
        opts=(--niter=2 --debug=${1#debug} --dbgindx=3); cpukey=debug; lims=(mm=0.1 deg=0.16) ;;
    scatter) ph=s2v; opts=(--mporder=1 --slspec=@/slspec.txt --write_predictions --write_scatter_brain_predictions --niter=3) ;;
    combined)  # slice-to-volume with long-EC weights (least-squares resampling refuses slice-to-volume scans)
        ph=combined; opts=(--mporder=1 --slspec=@/slspec.txt --rep_time=5 --lecm=weights --niter=3)
        lims=(mm=2.2 deg=0.3 weights=0.35 images=0.02) ;;
    fmri) ;;
    *) echo "unknown row $1"; return 1 ;;
    esac
}
phantom_opts() {
    case $1 in
    std) echo "--size=32,32,20 --nb0=2 --ndir=8" ;;
    b0s) echo "--size=32,32,20 --nb0=4 --ndir=8" ;;  # b0 volumes spread enough to align the shells
    s2v) echo "--size=32,32,20 --nb0=2 --ndir=8 --s2v --mporder=1" ;;
    lec) echo "--size=32,32,18 --nb0=2 --ndir=5 --mb=3 --long-ec=2.5,0.5 --tr=5 --n-outliers=0" ;;
    pairs) echo "--size=32,32,20 --nb0=2 --ndir=6 --pe-pairs" ;;
    mbs) echo "--size=32,32,20 --nb0=2 --ndir=8 --mbs-scale=1 --n-outliers=0" ;;
    combined) echo "--size=32,32,18 --nb0=2 --ndir=5 --mb=3 --s2v --mporder=1 --long-ec=2.5,0.5 --tr=5 --n-outliers=0" ;;
    esac
}
make_phantom() {  # make_phantom <name>; <name>_p is the same phantom with its series perturbed
    local d="$tmp/ph/$1"
    "$py" "$src/scripts/make_phantom.py" "$d" $(phantom_opts "$1") > /dev/null || { echo "phantom $1 failed"; return 1; }
    [ "$floor" = 1 ] || return 0
    cp -r "$d" "$d"_p && "$py" - "$d"_p/dwi.nii.gz <<'PY'
import sys
import nibabel as nib
import numpy as np
img = nib.load(sys.argv[1])
data = img.get_fdata(dtype=np.float64)
sign = np.random.default_rng(7).choice([-1.0, 1.0], size=data.shape)
img.set_data_dtype(np.float32)
nib.save(nib.Nifti1Image((data * (1.0 + 5e-7 * sign)).astype(np.float32), img.affine, img.header), sys.argv[1])
PY
}
run() {  # run <exe> <phantom name> <out base> <options...>: in the output's folder (debug files)
    local exe=$1 d="$tmp/ph/$2" out=$3; shift 3
    mkdir -p "$(dirname "$out")"
    local t=(--nthr="$rthr") o=() a
    [ "$exe" = "$gpu" ] && t=()
    for a in "$@"; do o+=("${a//@/$d}"); done  # @ stands for the phantom's folder
    (cd "$(dirname "$out")" && HIPCPU_THREADS=$rthr OPENBLAS_NUM_THREADS=1 "$exe" diffusion "${t[@]}" \
        --imain="$d/dwi.nii.gz" --mask="$d/mask.nii.gz" --acqp="$d/acqp.txt" --index="$d/index.txt" \
        --bvecs="$d/bvecs" --bvals="$d/bvals" --field="$d/field.nii.gz" --out="$out" --initrand "${o[@]}" \
        > "$out.log" 2>&1)
    echo $? > "$out.rc"
}
start_all=$SECONDS
# The phantoms, then every run, at most $slots at a time.
declare -A phantoms=() cpuruns=()
runs=()
for r in $rows; do
    row "$r" || exit 1
    [ "$r" = fmri ] && continue
    phantoms[$ph]=1
    runs+=("$gpu|$ph|$tmp/$r/gpu/o|${opts[*]}")
    if [ "$r" != scatter ] && [ -z "${cpuruns[$cpukey]:-}" ]; then
        cpuruns[$cpukey]=1
        runs+=("$cpu|$ph|$tmp/cpu_$cpukey/o|${opts[*]}")
        [ "$floor" = 1 ] && runs+=("$cpu|${ph}_p|$tmp/cpup_$cpukey/o|${opts[*]}")
    fi
done
for p in "${!phantoms[@]}"; do make_phantom "$p" & done
wait
for spec in "${runs[@]}"; do
    IFS='|' read -r exe p out o <<< "$spec"
    while [ "$(jobs -rp | wc -l)" -ge "$slots" ]; do wait -n; done
    # shellcheck disable=SC2086
    ( s=$SECONDS; run "$exe" "$p" "$out" $o; echo "$((SECONDS - s))" > "$out.time" ) &
done
wait
echo "runs: $((SECONDS - start_all)) s on $nthr threads ($slots runs of $rthr at a time; load $(cut -d' ' -f1-3 /proc/loadavg))"

truth() {  # truth <phantom> <out base> <label>: the run's errors against the phantom's truth
    "$py" "$src/scripts/phantom_errors.py" "$1" "$2" 2>&1 |
        grep -E "RMS error|EC error|over time" | sed "s/^/$3 /"
}
ran() {  # ran <row> <program> <out base>: exit 0, else its log's tail
    [ "$(cat "$3.rc" 2>/dev/null)" = 0 ] && return 0
    echo "$1: $2 failed"; tail -5 "$3.log"; return 1
}
status=0
for r in $rows; do
    row "$r"
    d="$tmp/ph/$ph"; g="$tmp/$r/gpu/o"; c="$tmp/cpu_$cpukey/o"
    case $r in
    fmri)  # both builds refuse fMRI mode
        for exe in "$cpu" "$gpu"; do
            out=$("$exe" fmri 2>&1) && { echo "fmri: $(basename "$exe") ran"; status=1; }
            echo "$out" | grep -q "fMRI functionality is currently disabled" || { echo "fmri: $(basename "$exe"): $out"; status=1; }
        done
        echo "fmri: refused by both"
        continue ;;
    scatter)  # dravel_gpu only: dravel_cpu refuses the option up front
        ran $r dravel_gpu "$g" || { status=1; continue; }
        o=(); for a in "${opts[@]}"; do o+=("${a//@/$d}"); done
        run "$cpu" "$ph" "$tmp/$r/cpu/o" "${o[@]}"
        [ "$(cat "$tmp/$r/cpu/o.rc")" = 0 ] && { echo "$r: dravel_cpu did not refuse"; status=1; }
        grep -q "GetScatterBrainPredictions: Only implemented for GPU" "$tmp/$r/cpu/o.log" || { echo "$r: dravel_cpu's refusal text"; status=1; }
        "$py" - "$d" "$g" <<'PY' || status=1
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
        echo "$r: dravel_gpu $(cat "$g.time") s"
        continue ;;
    esac
    ran $r dravel_cpu "$c" || { status=1; continue; }
    ran $r dravel_gpu "$g" || { status=1; continue; }
    "$py" "$src/tests/regr/compare_option_row.py" "$d" "$c" "$g" "$r" "${flags[@]}" "${lims[@]}" || status=1
    case $r in debug*)
        ls "$tmp/$r/gpu" | grep -q "^DRAVEL_DEBUG_GPU" || { echo "$r: no GPU debug files"; status=1; } ;;
    esac
    truth "$d" "$c" "$r truth dravel_cpu:"
    truth "$d" "$g" "$r truth dravel_gpu:"
    if [ "$floor" = 1 ] && ran $r "dravel_cpu (perturbed)" "$tmp/cpup_$cpukey/o"; then
        "$py" "$src/tests/regr/compare_option_row.py" "$d" "$c" "$tmp/cpup_$cpukey/o" "$r floor (dravel_cpu vs perturbed)" \
            "${flags[@]}" | grep -v "files only"
    fi
    echo "$r: dravel_cpu $(cat "$c.time") s, dravel_gpu $(cat "$g.time") s"
done
echo "table: $((SECONDS - start_all)) s"
exit $status
