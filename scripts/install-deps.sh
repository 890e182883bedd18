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
    libsndfile1-dev libvorbis-dev libogg-dev libsoxr-dev libpocketsphinx-dev libsphinxbase-dev pocketsphinx-en-us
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
    libmpg123-dev libmp3lame-dev libfaad-dev libtheora-dev libpng-dev libturbojpeg0-dev
    libde265-dev libx265-dev libdav1d-dev libaom-dev
    # codec and container tests: outside encoders, muxers and decoders that check the suite's
    # files (never linked), and an outside reader of MP4 files
    gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
    # (plugins-bad also brings the outside AAC encoder that makes the AAC decoder's fixture)
    gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly
    mediainfo
    # outside readers of the Ogg, FLAC and MP3 files the suite writes (oggdec/ogginfo,
    # flac -t/metaflac, exiftool)
    vorbis-tools flac libimage-exiftool-perl
    # graph diagram page test: a headless browser
    chromium
    # player tests: a real X server for the window, and its screenshot tool
    xvfb xauth x11-apps
    # framework tool window tests: keys sent to the window
    xdotool
)

# The page of `korvex -print_graphs_format mermaidhtml` loads this diagram script; its test
# serves this copy in place of the page's pinned address. Keep the version in step with
# kxtools/korvex/resources/graph.html.
diagram_script_version=11.12.2
diagram_script_dir="$(cd "$(dirname "$0")/.." && pwd)/build/npm/mermaid"

# Debian's npm, unless some npm is on PATH already (it may come with Node.js itself).
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
    echo "install-deps: all packages present"
else
    sudo_cmd=()
    [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
    export DEBIAN_FRONTEND=noninteractive
    "${sudo_cmd[@]}" apt-get update -qq
    "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
    echo "install-deps: installed ${missing[*]}"
fi

# Only the package's own files are needed (its bundle holds everything), so it is unpacked
# from the registry's archive instead of installed with its dependencies.
# Without it the browser test of the page says so and skips.
if [ "$(cat "$diagram_script_dir/package/VERSION" 2>/dev/null)" != "$diagram_script_version" ]; then
    tmp="$(mktemp -d)"
    if (cd "$tmp" && npm pack --silent "mermaid@$diagram_script_version" >/dev/null); then
        rm -rf "$diagram_script_dir"
        mkdir -p "$diagram_script_dir"
        tar -xzf "$tmp"/mermaid-"$diagram_script_version".tgz -C "$diagram_script_dir" \
            package/dist/mermaid.min.js package/package.json package/LICENSE
        echo "$diagram_script_version" > "$diagram_script_dir/package/VERSION"
        echo "install-deps: diagram script $diagram_script_version in $diagram_script_dir"
    else
        echo "install-deps: WARNING: could not fetch the diagram script mermaid@$diagram_script_version" >&2
    fi
    rm -rf "$tmp"
fi
