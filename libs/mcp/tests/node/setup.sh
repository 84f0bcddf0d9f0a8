#!/bin/sh
# Installs the pinned SDK (package-lock.json) into a directory of the build tree.
# Usage: setup.sh <this folder> <destination>
set -eu
mkdir -p "$2"
cp "$1/package.json" "$1/package-lock.json" "$1"/*.mjs "$2/"
cd "$2"
if [ -d node_modules/@modelcontextprotocol/sdk ] && cmp -s package-lock.json node_modules/.package-lock.json.pinned; then
  exit 0
fi
# Packages already in npm's cache are taken from it without asking the registry again (the lock
# file's integrity hashes still check them); only missing ones are fetched.
npm ci --no-audit --no-fund --loglevel=error --prefer-offline
cp package-lock.json node_modules/.package-lock.json.pinned
