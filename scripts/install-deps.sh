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
  # HEIC/HEIF pictures (libheif with its libde265 decoder)
  libheif-dev libheif1 libde265-0
  # external programs used at run time and by tests
  curl ca-certificates tmux socat openssl ffmpeg zip unzip p7zip-full 7zip libarchive-tools xz-utils zstd
  # peak memory of a child process (/usr/bin/time -v) in the import's memory test
  time
  # Matroska and Ogg Opus files we write, checked by other readers in the media tests
  mkvtoolnix opus-tools
  # HEIC test pictures made at test time
  libheif-examples libimage-exiftool-perl
  # Markdown tests: MathML validation and the sanitizer checked in a real browser
  libxml2-utils w3c-sgml-lib chromium libxml2-dev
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
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
