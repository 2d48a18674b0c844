#!/usr/bin/env bash
# s3_compare.sh [SIZE_MIB] [SMALL_COUNT]
#
# Runs the S3 client benchmark and the same work with awscli against the local S3 test server, in
# one run, and prints both sets of figures. Needs the S3_TEST_* variables (scripts/with-services.sh
# bench/s3_compare.sh) and the built bench program (BENCH, default build/bench/bench_s3_bench).
set -euo pipefail
size_mib=${1:-1024}
small=${2:-500}
here=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd -P)
bench=${BENCH:-$here/../build/bench/bench_s3_bench}
: "${S3_TEST_ENDPOINT:?run under scripts/with-services.sh}"

echo "== ostrel S3 client"
"$bench" --size-mib "$size_mib" --small "$small"

echo "== awscli ($(aws --version 2>&1))"
export AWS_ACCESS_KEY_ID=$S3_TEST_ACCESS_KEY AWS_SECRET_ACCESS_KEY=$S3_TEST_SECRET_KEY
export AWS_DEFAULT_REGION=${S3_TEST_REGION:-us-east-1} AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null
unset AWS_PROFILE
awsx() { aws --endpoint-url "$S3_TEST_ENDPOINT" "$@"; }
work=$(mktemp -d)
bucket=ostrel-cmp-$$
trap 'awsx s3 rb --force "s3://$bucket" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
awsx s3 mb "s3://$bucket" >/dev/null
mkdir -p "$work/small"
for i in $(seq 1 "$small"); do head -c 1024 /dev/zero | tr '\0' x > "$work/small/$i"; done
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$work/large.bin"

# Runs a command; prints wall seconds, CPU seconds and peak RSS (KiB) on one line.
measure() {
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >/dev/null 2>&1
  read -r wall user sys rss < "$work/time"
  echo "$wall $(echo "$user + $sys" | bc) $rss"
}

read -r w _ _ < <(measure aws --endpoint-url "$S3_TEST_ENDPOINT" s3 cp --recursive --quiet "$work/small" "s3://$bucket/small/")
echo "small objects (1 KiB, awscli's 10 threads): PUT $(echo "scale=1; $small / $w" | bc) req/s"
read -r w _ _ < <(measure aws --endpoint-url "$S3_TEST_ENDPOINT" s3 cp --recursive --quiet "s3://$bucket/small/" "$work/small-back")
echo "small objects: GET $(echo "scale=1; $small / $w" | bc) req/s"
read -r w cpu rss < <(measure aws --endpoint-url "$S3_TEST_ENDPOINT" s3 cp --quiet "$work/large.bin" "s3://$bucket/large.bin")
gib=$(echo "scale=6; $size_mib / 1024" | bc)
echo "multipart upload $size_mib MiB: $(echo "scale=1; $size_mib / $w" | bc) MiB/s, $(echo "scale=2; $cpu / $gib" | bc) CPU s/GiB, peak $((rss / 1024)) MiB"
read -r w cpu rss < <(measure aws --endpoint-url "$S3_TEST_ENDPOINT" s3 cp --quiet "s3://$bucket/large.bin" "$work/large.back")
echo "download $size_mib MiB: $(echo "scale=1; $size_mib / $w" | bc) MiB/s, $(echo "scale=2; $cpu / $gib" | bc) CPU s/GiB, peak $((rss / 1024)) MiB"
cmp -s "$work/large.bin" "$work/large.back" && echo "download matches upload: yes" || echo "download matches upload: NO"
