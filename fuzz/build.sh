#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer and AddressSanitizer.
# Usage: fuzz/build.sh [out-dir]; then run e.g. out/vflow_decode_fuzz -max_total_time=60
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
out="${1:-$root/build-fuzz}"
mkdir -p "$out"
clang++-14 -std=c++20 -O1 -fsanitize=fuzzer,address,undefined -DASIO_STANDALONE -DASIO_HAS_CO_AWAIT=1 \
  -I"$root/src" "$here/vflow_decode_fuzz.cpp" \
  "$root"/src/cloak/vflow_*.cpp "$root/src/cloak/record_error.cpp" "$root/src/cloak/io_error.cpp" \
  "$root/src/cloak/server_hello.cpp" "$root/src/cloak/veil_tls_error.cpp" \
  -lcrypto -o "$out/vflow_decode_fuzz"
echo "$out/vflow_decode_fuzz"
