#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: does nothing when all are present. Works as root or through sudo.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config git clang ccache
  # general libraries
  libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev libssl-dev libcurl4-openssl-dev
  libutf8proc-dev libicu-dev
  zlib1g-dev libzstd-dev libbz2-dev liblzma-dev
  libpng-dev libjpeg62-turbo-dev libgif-dev libdav1d-dev
  libtomlplusplus-dev
  # external programs used at run time and by tests
  nodejs
  ffmpeg zip unzip p7zip-full 7zip libarchive-tools xz-utils zstd
  # references the benchmarks compare against
  libspdlog-dev rapidjson-dev nlohmann-json3-dev libyuv-dev libavif-bin libjpeg-turbo-progs
  wrk nginx-light
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# npm (MCP SDK test fixtures): Debian's package, unless a nodejs that bundles it is installed.
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
