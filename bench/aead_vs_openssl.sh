#!/usr/bin/env bash
# Prints each record-layer and native-UDP figure of cloak_bench as a ratio to
# `openssl speed -evp <cipher>` for the same AEAD and size, both measured in
# this run. A protect+open pair is compared with one encrypt plus one decrypt.
# A 16 KiB record seals 16385 bytes (content and type byte); the last column
# compares with OpenSSL at that exact length, which costs ChaCha20 its fast
# whole-block path.
# Usage: bench/aead_vs_openssl.sh [build-dir] [seconds-per-figure]
set -euo pipefail
build="${1:-build}"
secs="${2:-1}"
bench="$build/bench/cloak_bench"
[[ -x "$bench" ]] || { echo "missing $bench (build the cloak_bench target first)" >&2; exit 1; }

ours="$(mktemp)"
trap 'rm -f "$ours"' EXIT
"$bench" --benchmark_format=json --benchmark_min_time="$secs" >"$ours" 2>/dev/null

# openssl speed prints "+F:<n>:<name>:<bytes per second>" in -mr mode.
speed() {  # cipher bytes [-decrypt]
  openssl speed -evp "$1" ${3:-} -bytes "$2" -seconds "$secs" -mr 2>/dev/null | awk -F: '/^\+F:/ {print $4}'
}

declare -A ref
for c in aes-128-gcm aes-256-gcm chacha20-poly1305; do
  for n in 16384 16385; do
    ref["$c/$n/enc"]="$(speed "$c" "$n")"
    ref["$c/$n/dec"]="$(speed "$c" "$n" -decrypt)"
  done
done
ref["aes-256-gcm/1200/enc"]="$(speed aes-256-gcm 1200)"
ref["aes-256-gcm/1200/dec"]="$(speed aes-256-gcm 1200 -decrypt)"

refs=""
for k in "${!ref[@]}"; do refs+="$k=${ref[$k]} "; done

python3 - "$ours" $refs <<'PY'
import json, sys
ours = {b["name"]: b["bytes_per_second"] for b in json.load(open(sys.argv[1]))["benchmarks"]}
ref = dict(a.split("=", 1) for a in sys.argv[2:])
ref = {k: float(v) for k, v in ref.items() if v}
suite = {4865: "aes-128-gcm", 4866: "aes-256-gcm", 4867: "chacha20-poly1305"}
rows = []
def pair(c, size):  # one encrypt followed by one decrypt of the same bytes
    e, d = ref.get(f"{c}/{size}/enc"), ref.get(f"{c}/{size}/dec")
    return 1 / (1 / e + 1 / d) if e and d else None
for s, c in suite.items():
    rows.append((f"record protect 16 KiB ({c})", ours.get(f"BM_RecordProtect/suite:{s}"),
                 ref.get(f"{c}/16384/enc"), ref.get(f"{c}/16385/enc")))
    rows.append((f"record protect+open 16 KiB ({c})", ours.get(f"BM_RecordProtectOpen/suite:{s}"),
                 pair(c, 16384), pair(c, 16385)))
rows.append(("native UDP seal 1200 B (aes-256-gcm)", ours.get("BM_NativeUdpSeal"), ref.get("aes-256-gcm/1200/enc"), None))
rows.append(("native UDP open 1200 B (aes-256-gcm)", ours.get("BM_NativeUdpOpen"), ref.get("aes-256-gcm/1200/dec"), None))
print(f"{'figure':46} {'ours MB/s':>10} {'openssl MB/s':>13} {'ratio':>6} {'ratio@16385':>12}")
for name, o, r, r_exact in rows:
    if o is None or r is None:
        print(f"{name:46} {'n/a':>10} {'n/a':>13} {'n/a':>6}")
        continue
    exact = f"{o / r_exact:12.2f}" if r_exact else f"{'-':>12}"
    print(f"{name:46} {o / 1e6:10.0f} {r / 1e6:13.0f} {o / r:6.2f} {exact}")
PY
