#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Packages already installed are
# skipped; the package index is refreshed only when something has to be installed.
# With --fuzz it also installs the clang toolchain that the fuzz build (scripts/fuzz.sh) needs, with
# --lint clang-tidy for the name check (scripts/lint.sh). A new package goes here and into the
# README's dependency table (CONTRIBUTING.md, Layers and packages).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git python3
  nlohmann-json3-dev libsimdjson-dev libcurl4-openssl-dev libcpp-httplib-dev libboost1.81-dev
  libtomlplusplus-dev libarchive-dev libssl-dev libre2-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev clang-format
)
# libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer for clang; llvm-16 symbolizes reports.
fuzz_packages=(clang-16 libclang-rt-16-dev llvm-16)
# The name check (scripts/lint.sh) reads the sources as clang 16 compiles them.
lint_packages=(clang-16 clang-tidy-16 python3-yaml)
case "${1:-}" in
  --fuzz) packages+=("${fuzz_packages[@]}") ;;
  --lint) packages+=("${lint_packages[@]}") ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
echo "installing: ${missing[*]}" >&2
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
