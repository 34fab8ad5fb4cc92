#!/usr/bin/env bash
# Whole runs of dravel_cpu on phantoms of scripts/make_phantom.py, checked against the
# phantom's truth.   phantom_run.sh <dravel_cpu> <python> v2v|s2v|threads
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
    "$py" "$src/scripts/phantom_errors.py" "$tmp/p" "$tmp/o" --max-trans=0.1 --max-rot=0.1 --max-ec=0.05 \
        --max-extra-outliers=1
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
*) echo "unknown mode $mode"; exit 2 ;;
esac
