#!/usr/bin/env bash
# command-schema.sh [BUILD_DIR]
#
# Writes the command schema the program prints (ostrel --print-command-schema) to
# frontend/src/lib/commandSchema.json, the copy the page's checks read. BUILD_DIR (default
# build/) holds a built ostrel; the file is rewritten only when the program succeeds.
set -euo pipefail

repo=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/.." && pwd -P)
build=${1:-$repo/build}
out=$repo/frontend/src/lib/commandSchema.json
tmp=$(mktemp "$out.XXXXXX")
trap 'rm -f "$tmp"' EXIT
"$build/ostrel" --print-command-schema >"$tmp"
chmod 644 "$tmp"
mv "$tmp" "$out"
trap - EXIT
echo "wrote $out"
