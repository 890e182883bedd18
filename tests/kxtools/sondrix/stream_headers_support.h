// Small files whose codec headers or container headers carry a stream property, written
// here from each format's public layout with Debian's codec libraries doing the coding.
#pragma once

#include <filesystem>

// An Ogg Theora file of `frames` 32x32 pictures in the given libtheora pixel format
// (TH_PF_420, TH_PF_422 or TH_PF_444), framed with libogg.
void write_theora_ogg(const std::filesystem::path &path, int theora_pixel_fmt, int frames);

// An IVF file of `frames` VP9 profile 3 pictures (12-bit 4:4:4, 32x32) coded by libvpx, at
// 1/30 s each; the header's frame count says `frames`. False when libvpx cannot code
// 12-bit pictures (a build without high bit depth).
bool write_vp9_444_12bit_ivf(const std::filesystem::path &path, int frames);

// An ADTS file of `frames` AAC LC frames (44100 Hz, stereo), each `frame_bytes` long
// (header included): a stream of constant rate, what a duration estimate reads.
void write_adts(const std::filesystem::path &path, int frames, int frame_bytes);
