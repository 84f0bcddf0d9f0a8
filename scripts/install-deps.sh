#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: does nothing when all are present. Works as root or through sudo.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config git clang ccache
  # the fuzz targets (scripts/fuzz.sh, run by test.sh): clang 16 and its libFuzzer runtime
  clang-16 libclang-rt-16-dev
  # general libraries
  libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev libssl-dev libcurl4-openssl-dev libargon2-dev
  libutf8proc-dev libicu-dev
  zlib1g-dev libzstd-dev libbz2-dev liblzma-dev
  libpng-dev libjpeg62-turbo-dev libgif-dev libdav1d-dev
  libtomlplusplus-dev
  # HEIC/HEIF pictures (libheif with its libde265 decoder)
  libheif-dev libheif1 libde265-0
  # glyph outlines of the math renderer, and the fonts its tests walk
  libharfbuzz-dev fonts-dejavu-core fonts-texgyre-math python3-fonttools
  # external programs used at run time and by tests
  curl ca-certificates tmux socat openssl ffmpeg zip unzip p7zip-full 7zip libarchive-tools xz-utils zstd
  # peak memory of a child process (/usr/bin/time -v) in the import's memory test
  time
  # HEIC test pictures made at test time
  libheif-examples libimage-exiftool-perl
  # Markdown tests: MathML validation and the sanitizer checked in a real browser
  libxml2-utils w3c-sgml-lib chromium libxml2-dev
  # the MCP SDK peer in the MCP tests
  nodejs
  # references the benchmarks compare against
  sqlite3
  libspdlog-dev rapidjson-dev libsimdjson-dev nlohmann-json3-dev libyuv-dev libavif-bin libjpeg-turbo-progs
  libcairo2-dev libpixman-1-dev
  wrk nginx-light
  libcmark-dev libmd4c-dev libmd4c-html0-dev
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
