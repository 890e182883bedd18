#!/usr/bin/env bash
# Installs every Debian package the suite needs to build and test. Safe to run again.
set -euo pipefail

packages=(
    # build
    build-essential cmake ninja-build pkg-config git
    # tests and benchmarks
    libgtest-dev libgmock-dev libbenchmark-dev
    # media tools and the framework tool
    zlib1g-dev libsdl2-dev
    # speech tool: audio reading, resampling, recogniser and its English model
    libsndfile1-dev libsoxr-dev libpocketsphinx-dev libsphinxbase-dev pocketsphinx-en-us
    # speech tool tests: synthetic speech and audio conversion
    flite sox jq
    # scaling and text rendering of the filter library
    libzimg-dev libyuv-dev libfreetype-dev fonts-dejavu-core
    # structured text output tests: xml well-formedness and json/csv parsing
    libxml2-utils python3
    # container tests: an outside reader and writer of Matroska files
    mkvtoolnix
    # player tests: a real X server for the window, and its screenshot tool
    xvfb xauth x11-apps
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && { echo "install-deps: all packages present"; exit 0; }

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
echo "install-deps: installed ${missing[*]}"
