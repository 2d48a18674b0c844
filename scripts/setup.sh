#!/usr/bin/env bash
# Installs what the build and the tests need; does nothing that is already done.
#   - the Debian packages of scripts/apt-packages.txt that are missing (nodejs and npm are
#     skipped when `node` is already on PATH); `apt-get update` runs once, only when needed
#   - `npm ci` in frontend/ and tests/e2e/ when they have a package-lock.json and their
#     node_modules is missing or older than the lock file
# With --program, only what building the program needs: tests/e2e/ is left alone.
set -euo pipefail
program_only=0
if [ "${1:-}" = --program ]; then program_only=1; fi

repo=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/.." && pwd -P)
say() { echo "setup: $*" >&2; }

sudo_cmd=()
if [ "$(id -u)" != 0 ]; then
    if command -v sudo >/dev/null; then sudo_cmd=(sudo); fi
fi

missing=()
while IFS= read -r line; do
    pkg=${line%%#*}
    pkg=$(echo "$pkg" | tr -d '[:space:]')
    [ -n "$pkg" ] || continue
    if { [ "$pkg" = nodejs ] || [ "$pkg" = npm ]; } && command -v node >/dev/null; then
        continue
    fi
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    case "$status" in
        *"install ok installed"*) ;;
        *) missing+=("$pkg") ;;
    esac
done <"$repo/scripts/apt-packages.txt"

if [ ${#missing[@]} -gt 0 ]; then
    say "installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    if ! "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"; then
        "${sudo_cmd[@]}" apt-get update
        "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
    fi
fi

npm_install() {  # dir
    local dir=$1
    [ -f "$dir/package-lock.json" ] || return 0
    local stamp=$dir/node_modules/.ostrel-lock.sha256
    local want
    want=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
    if [ -d "$dir/node_modules" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
        return 0
    fi
    say "npm ci in ${dir#"$repo"/}"
    (cd "$dir" && npm ci --no-audit --no-fund)
    mkdir -p "$dir/node_modules"
    echo "$want" >"$stamp"
}
npm_install "$repo/frontend"
if [ "$program_only" = 0 ]; then npm_install "$repo/tests/e2e"; fi
