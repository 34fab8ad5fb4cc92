#!/usr/bin/env bash
# The real-HIP check is only worth something if the device compiler refuses what a
# device cannot run: the device probe with a kernel that calls a host function must
# fail to compile, and for that reason.
# usage: hipcc_refuses_host_call.sh HIPCC SRC_DIR PROBE [FLAGS...]
set -u
hipcc=$1 src=$2 probe=$3
shift 3
# hipcc leaves a temporary folder behind per compilation: keep it out of /tmp.
TMPDIR=$(mktemp -d)
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT
out=$("$hipcc" -x hip --offload-arch=gfx906 --offload-device-only -fsyntax-only "$@" -I"$src" \
      -DDEVICE_PROBE_HOST_CALL "$probe" 2>&1)
status=$?
if [ $status -eq 0 ]; then
  echo "hipcc accepted a kernel that calls a host function"
  exit 1
fi
if ! grep -q "call to __host__ function from __global__ function" <<<"$out"; then
  echo "hipcc failed, but not on the host call:"
  echo "$out"
  exit 1
fi
echo "hipcc refuses the host call in a kernel"
