/*
 * Builds small media files as byte strings and has outside programs make the FLAC and Matroska
 * ones. The byte-order helpers feed the chunk, box and descriptor builders, which wrap finished
 * bodies from the inside out, so each length is known when its header is written. The MP3 frames
 * serve both as a bare stream after an ID3 tag and as the media data of the MP4, whose tables rely
 * on their fixed size. write_fixtures puts the pictures and the tone on disk first, because flac,
 * metaflac and mkvmerge read them from there.
 */
#include "cover_files_support.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <sstream>

namespace fs = std::filesystem;

namespace cover_files {

namespace {

// The braces list single characters, so zero bytes are kept: 417 (0x1A1) gives 00 00 01 A1.
std::string be32(uint32_t v) { return {(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v}; }
std::string be16(uint32_t v) { return {(char)(v >> 8), (char)v}; }
std::string le32(uint32_t v) { return {(char)v, (char)(v >> 8), (char)(v >> 16), (char)(v >> 24)}; }
std::string le16(uint32_t v) { return {(char)v, (char)(v >> 8)}; }

// The CRC-32 that PNG asks for, one bit at a time. 0u - (crc & 1) is all ones when the low bit is
// set and zero otherwise, so the polynomial is applied without a branch. The all-ones start and
// the final complement are part of the definition.
uint32_t crc32(const std::string &bytes)
{
    uint32_t crc = 0xFFFFFFFF;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int k = 0; k < 8; k++)
            crc = (crc >> 1) ^ (0xEDB88320 & (0u - (crc & 1)));
    }
    return ~crc;
}

// The checksum that ends a zlib stream. Reducing both sums at each byte keeps them below 65521, so
// they fit the two 16-bit halves of the result; empty input gives 1.
uint32_t adler32(const std::string &bytes)
{
    uint32_t a = 1, b = 0;
    for (unsigned char c : bytes) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    return b << 16 | a;
}

std::string png_chunk(const char *type, const std::string &body)
{
    // The CRC covers the type and the body but not the length, so these two are joined first.
    std::string typed = std::string(type, 4) + body;
    return be32((uint32_t)body.size()) + typed + be32(crc32(typed));
}

// An 8-bit RGB PNG whose image data is one stored (uncompressed) deflate block.
std::string rgb_png(int width, int height, uint32_t (*colour)(int x, int y))
{
    std::string raw;
    for (int y = 0; y < height; y++) {
        raw += '\0';  // filter: none
        for (int x = 0; x < width; x++) {
            uint32_t c = colour(x, y);
            raw += {(char)(c >> 16), (char)(c >> 8), (char)c};
        }
    }
    std::string zlib = "\x78\x01";
    // One final stored block: its length, the complement of the length, then the bytes as they
    // are. The length has 16 bits, so raw may hold at most 65535 bytes; 64x36 needs 36 * (1 + 64 *
    // 3) = 6948. The Adler sum is taken over the uncompressed bytes.
    zlib += '\x01' + le16((uint32_t)raw.size()) + le16(~(uint32_t)raw.size() & 0xFFFF) + raw + be32(adler32(raw));
    // The explicit length 5 keeps the zero bytes, at which a plain C string would end.
    std::string ihdr = be32((uint32_t)width) + be32((uint32_t)height) + std::string("\x08\x02\x00\x00\x00", 5);
    return "\x89PNG\r\n\x1a\n" + png_chunk("IHDR", ihdr) + png_chunk("IDAT", zlib) + png_chunk("IEND", "");
}

std::string box(const char *type, const std::string &body)
{
    // A box's size includes its own 8-byte header, so an empty body gives 8.
    return be32((uint32_t)body.size() + 8) + std::string(type, 4) + body;
}
// The top byte of version_flags is the version, the lower 24 bits are the flags.
std::string full_box(const char *type, uint32_t version_flags, const std::string &body)
{
    return box(type, be32(version_flags) + body);
}
// The length is written as a single byte, which holds for bodies under 128 bytes; the longest one
// here has 21.
std::string descriptor(int tag, const std::string &body) { return std::string(1, (char)tag) + (char)body.size() + body; }

const std::string kMatrix = be32(0x10000) + be32(0) + be32(0) + be32(0) + be32(0x10000) + be32(0) + be32(0) +
                            be32(0) + be32(0x40000000);
constexpr int kFrameSize = 417;  // 144 * 128000 / 44100, without padding
constexpr int kFrameSamples = 1152;

std::string sample_table(int frames, uint32_t data_offset)
{
    std::string esds = full_box(
        "esds", 0,
        descriptor(3, be16(1) + std::string(1, '\0') +
                          descriptor(4, std::string("\x6B\x15", 2) + std::string(3, '\0') + be32(128000) +
                                            be32(128000)) +
                          descriptor(6, std::string(1, '\x02'))));
    // The sample rate is 16.16 fixed point. The u suffix matters: 44100 << 16 is 2890137600, too
    // large for a signed int.
    std::string mp4a = box("mp4a", std::string(6, '\0') + be16(1) + std::string(8, '\0') + be16(2) + be16(16) +
                                       be32(0) + be32(44100u << 16) + esds);
    // All frames lie in one chunk, so one stsc entry and one stco offset are enough. A nonzero
    // common size in stsz stands for every frame, so no size table follows.
    return box("stbl", full_box("stsd", 0, be32(1) + mp4a) +
                           full_box("stts", 0, be32(1) + be32((uint32_t)frames) + be32(kFrameSamples)) +
                           full_box("stsc", 0, be32(1) + be32(1) + be32((uint32_t)frames) + be32(1)) +
                           full_box("stsz", 0, be32(kFrameSize) + be32((uint32_t)frames)) +
                           full_box("stco", 0, be32(1) + be32(data_offset)));
}

std::string audio_track(int frames, uint32_t data_offset)
{
    // Counted in samples. The movie and the track both use a timescale of 44100, so the same
    // number fits each header: 40 frames give 46080, about 1.04 s.
    uint32_t duration = (uint32_t)(frames * kFrameSamples);
    std::string tkhd = full_box("tkhd", 3, be32(0) + be32(0) + be32(1) + be32(0) + be32(duration) +
                                               std::string(8, '\0') + be16(0) + be16(0) + be16(0x100) + be16(0) +
                                               kMatrix + be32(0) + be32(0));
    std::string mdhd = full_box("mdhd", 0, be32(0) + be32(0) + be32(44100) + be32(duration) + be16(0x55C4) + be16(0));
    std::string hdlr = full_box("hdlr", 0, be32(0) + "soun" + std::string(12, '\0') + std::string("Sound", 6));
    std::string dinf = box("dinf", full_box("dref", 0, be32(1) + full_box("url ", 1, "")));
    std::string minf = box("minf", full_box("smhd", 0, be32(0)) + dinf + sample_table(frames, data_offset));
    return box("trak", tkhd + box("mdia", mdhd + hdlr + minf));
}

std::string cover_item_list(const std::string &png)
{
    std::string hdlr = full_box("hdlr", 0, be32(0) + "mdir" + "appl" + std::string(9, '\0'));
    std::string covr = box("covr", box("data", be32(14) + be32(0) + png));
    return box("udta", full_box("meta", 0, hdlr + box("ilst", covr)));
}

// Only one quadrant is red, so turning or mirroring the picture would show: (31, 17) is red, (32,
// 17) and (31, 18) are grey.
uint32_t marker_colour(int x, int y) { return x < kWidth / 2 && y < kHeight / 2 ? 0xFF0000 : 0x808080; }
uint32_t blue_colour(int, int) { return 0x0000FF; }

// Only the exit status counts. A program that is not installed makes the shell return nonzero, so
// it reads as a failure too.
bool run(const std::string &cmd) { return std::system((cmd + " > /dev/null 2>&1").c_str()) == 0; }
std::string quote(const fs::path &p) { return "'" + p.string() + "'"; }

} // namespace

std::string marker_png() { return rgb_png(kWidth, kHeight, marker_colour); }
std::string blue_png() { return rgb_png(16, 16, blue_colour); }

std::string tone_wav()
{
    const int rate = 44100;
    std::string data;
    for (int i = 0; i < rate; i++) {
        // The peak of 8000 stays well inside 16 bits. Both channels get the same sample.
        int16_t v = (int16_t)(8000 * std::sin(i * 2 * M_PI * 440 / rate));
        data += le16((uint16_t)v) + le16((uint16_t)v);
    }
    // 36 is what follows the RIFF size besides the samples: 4 for WAVE, 24 for the fmt chunk, 8
    // for the data header. A sample pair takes 4 bytes, hence rate * 4 bytes a second.
    return "RIFF" + le32(36 + (uint32_t)data.size()) + "WAVEfmt " + le32(16) + le16(1) + le16(2) + le32(rate) +
           le32(rate * 4) + le16(4) + le16(16) + "data" + le32((uint32_t)data.size()) + data;
}

std::string silent_mp3_frames(int n)
{
    // Side information and main data all zero: every granule is silence.
    std::string frame = std::string("\xFF\xFB\x90\x00", 4) + std::string(kFrameSize - 4, '\0');
    // Each frame has exactly kFrameSize bytes, which the stsz box of the MP4 depends on.
    std::string out;
    for (int i = 0; i < n; i++)
        out += frame;
    return out;
}

std::string id3v23_tag_with_cover(const std::string &mime, const std::string &picture)
{
    // Version 2.3 frame sizes are plain big-endian numbers; the tag size is syncsafe.
    auto frame = [](const char *id, const std::string &body) { return std::string(id, 4) + be32((uint32_t)body.size()) + std::string(2, '\0') + body; };
    std::string frames = frame("TIT2", std::string(1, '\0') + "Song") +
                         frame("APIC", std::string(1, '\0') + mime + std::string(1, '\0') + '\x03' + "Front" +
                                           std::string(1, '\0') + picture);
    frames += std::string(32, '\0');  // padding
    // Counts the frames and the padding but not the 10-byte tag header. It is stored 7 bits to a
    // byte, so 300 becomes 0, 0, 2, 44, and it must stay below 2^28.
    uint32_t n = (uint32_t)frames.size();
    return std::string("ID3\x03\x00\x00", 6) +
           std::string{(char)(n >> 21 & 0x7F), (char)(n >> 14 & 0x7F), (char)(n >> 7 & 0x7F), (char)(n & 0x7F)} +
           frames;
}

std::string mp4_with_cover(int frames, const std::string &png)
{
    std::string ftyp = box("ftyp", std::string("M4A ") + be32(0) + "M4A mp42isom");
    std::string mdat = box("mdat", silent_mp3_frames(frames));
    uint32_t duration = (uint32_t)(frames * kFrameSamples);
    std::string mvhd = full_box("mvhd", 0, be32(0) + be32(0) + be32(44100) + be32(duration) + be32(0x10000) +
                                               be16(0x100) + std::string(10, '\0') + kMatrix +
                                               std::string(24, '\0') + be32(2));
    // The frames start after ftyp and the 8-byte mdat header: 28 + 8 = 36. With moov placed last,
    // its own size cannot shift that offset.
    std::string moov = box("moov", mvhd + audio_track(frames, (uint32_t)ftyp.size() + 8) + cover_item_list(png));
    return ftyp + mdat + moov;
}

const std::vector<Fixture> &fixtures()
{
    // Built once and kept for the whole run, so the returned reference stays valid. The file names
    // must match those in write_fixtures.
    static const std::vector<Fixture> all = {
        {"FLAC", "flac.flac", "flac"},
        {"MP3", "mp3.mp3", "mp3"},
        {"MP4", "mp4.m4a", "m4a"},
        {"Matroska", "mkv.mkv", "mkv"},
    };
    return all;
}

bool have_outside_tools()
{
    // Stops at the first program that fails to run.
    return run("flac --version") && run("metaflac --version") && run("mkvmerge --version") &&
           run("mkvinfo --version") && run("exiftool -ver") && run("mediainfo --version");
}

std::string write_fixtures(const fs::path &dir)
{
    write_file(dir / "cover.png", marker_png());
    write_file(dir / "blue.png", blue_png());
    write_file(dir / "tone.wav", tone_wav());
    write_file(dir / "mp3.mp3", id3v23_tag_with_cover("image/png", marker_png()) + silent_mp3_frames(40));
    write_file(dir / "mp4.m4a", mp4_with_cover(40, marker_png()));
    // metaflac adds the cover to flac.flac in place, so it must run after flac; || skips it when
    // flac fails. The -f lets flac overwrite a file from an earlier run.
    if (!run("flac -s -f " + quote(dir / "tone.wav") + " -o " + quote(dir / "flac.flac")) ||
        !run("metaflac --import-picture-from='3|image/png|Front||" + (dir / "cover.png").string() + "' " +
             quote(dir / "flac.flac")))
        return "flac or metaflac failed";
    // The attachment's name, type and description apply to the next --attach-file, so they must
    // come before it. mkvmerge exits with 1 for mere warnings, which counts as a failure here.
    if (!run("mkvmerge -q -o " + quote(dir / "mkv.mkv") + " " + quote(dir / "tone.wav") +
             " --attachment-name cover.png --attachment-mime-type image/png --attachment-description Front --attach-file " + quote(dir / "cover.png")))
        return "mkvmerge failed";
    return {};
}

} // namespace cover_files
