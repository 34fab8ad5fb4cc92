#!/usr/bin/env bash
# scripts/demo must exit with the status of the program it runs.
set -u
src=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for want in 0 3; do
    printf '#!/bin/sh\nexit %s\n' "$want" > "$tmp/dravel_cpu"
    chmod +x "$tmp/dravel_cpu"
    "$src/scripts/demo" "$tmp" > "$tmp/log" 2>&1
    got=$?
    if [ "$got" -ne "$want" ]; then
        echo "demo exited with $got for a program status of $want"; cat "$tmp/log"; exit 1
    fi
done
