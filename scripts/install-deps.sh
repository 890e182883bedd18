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
    # container tests: an outside reader and writer of Matroska files (which reads MP4 too)
    mkvtoolnix
    # compressed codecs of the codec library (each one optional at build time)
    libx264-dev libopenh264-dev libvpx-dev libopus-dev libvorbis-dev libogg-dev libflac-dev
    libmpg123-dev libmp3lame-dev libfaad-dev libtheora-dev libpng-dev libjpeg62-turbo-dev
    libde265-dev libx265-dev libdav1d-dev libaom-dev
    # codec and container tests: outside encoders, muxers and decoders that check the suite's
    # files (never linked), and an outside reader of MP4 files
    gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly
    mediainfo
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
