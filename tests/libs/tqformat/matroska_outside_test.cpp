// Matroska files checked against an outside implementation (mkvtoolnix, when installed):
// what we write must identify correctly, and what it writes must demux correctly.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "format_test_support.h"
#include "matroska_support.h"
#include "tqutil/error.h"
#include "tqutil/mathematics.h"

namespace {

bool have_mkvmerge() { return have_command("mkvmerge --version"); }

// The identification of path reduced to one line per track plus attachment and chapter
// counts, so that the test compares plain text.
std::string identify(const std::string &path, int *status)
{
    // Flags are printed in the order of the tuple, not in the order the file stores them, so the
    // expected text stays stable. A missing IETF language prints as "-", and so does an empty flag
    // list, which keeps the number of columns fixed. Tracks, attachments, chapters, errors and
    // warnings are indexed directly, so a report without one of them makes the script fail.
    const char *script =
        "import json,sys\n"
        "d=json.load(sys.stdin)\n"
        "for t in d['tracks']:\n"
        "  p=t['properties']\n"
        "  f=[k for k in ('default_track','forced_track','flag_hearing_impaired','flag_visual_impaired',"
        "'flag_commentary','flag_original','flag_text_descriptions') if p.get(k)]\n"
        "  print(t['type'],p['codec_id'],p.get('language'),p.get('language_ietf','-'),','.join(f) or '-')\n"
        "for a in d['attachments']: print('attachment',a['file_name'],a['content_type'],a['size'])\n"
        "for c in d['chapters']: print('chapters',c['num_entries'])\n"
        "print('errors',len(d['errors']),'warnings',len(d['warnings']))\n";
    std::string script_path = temp_path("identify.py");
    write_file(script_path, script);
    // The status of a shell pipeline is that of its last command, here python3. If mkvmerge prints
    // no JSON, json.load raises and the status is still non-zero.
    return run_command("mkvmerge -J '" + path + "' | python3 '" + script_path + "'", status);
}

TEST(MatroskaOutside, WrittenFilesIdentifyWithTheirTracksLanguagesAndFlags)
{
    if (!have_mkvmerge())
        GTEST_SKIP() << "mkvtoolnix is not installed";
    // Has to come before the reference file is written, because its muxer is looked up by the name
    // "matroska".
    matroska_register_formats();
    std::string file = reference_file_bytes();
    ASSERT_FALSE(file.empty());
    std::string path = temp_path("reference.mkv");
    write_file(path, file);
    int status = 0;
    std::string got = identify(path, &status);
    EXPECT_EQ(status, 0);
    // Each line follows from write_reference_file: the video stream sets no language and reads
    // "und", while "en-US" shows up both as "eng" and as the IETF tag. The subtitle stream sets
    // only forced and hearing impaired, yet default_track is expected on it too.
    EXPECT_EQ(got,
              "video V_UNCOMPRESSED und - default_track\n"
              "audio A_PCM/INT/LIT spa - default_track\n"
              "audio A_PCM/FLOAT/IEEE eng en-US flag_commentary,flag_original\n"
              "subtitles S_TEXT/UTF8 jpn - default_track,forced_track,flag_hearing_impaired\n"
              "attachment font.ttf font/ttf 300\n"
              "chapters 2\n"
              "errors 0 warnings 0\n");
    std::remove(path.c_str());
}

// A stereo 16-bit WAV file of n frames, samples from a fixed pattern.
std::string make_wav(int frames, std::string *pcm)
{
    pcm->clear();
    for (int i = 0; i < frames * 2; i++) {
        // Values run from -10000 to 9999 and wrap: i = 0 gives -10000, and i = 541 gives 20017 %
        // 20000 - 10000 = -9983.
        int16_t v = (int16_t)(i * 37 % 20000 - 10000);
        pcm->push_back((char)(v & 0xFF));
        // WAV samples are little-endian. The cast to unsigned comes before the shift so that
        // negative samples split cleanly: -10000 is 0xD8F0 and is stored as F0 D8.
        pcm->push_back((char)((uint16_t)v >> 8));
    }
    auto le32 = [](uint32_t v) { return std::string{(char)v, (char)(v >> 8), (char)(v >> 16), (char)(v >> 24)}; };
    auto le16 = [](uint16_t v) { return std::string{(char)v, (char)(v >> 8)}; };
    // The RIFF size leaves out its own 8-byte header: 4 bytes of "WAVE", 24 of the fmt chunk and 8
    // of the data header make the 36. A frame is 2 channels of 2 bytes, hence the 4 in the byte
    // rate and the block alignment.
    return "RIFF" + le32(36 + (uint32_t)pcm->size()) + "WAVEfmt " + le32(16) + le16(1) + le16(2) + le32(48000) +
           le32(48000 * 4) + le16(4) + le16(16) + "data" + le32((uint32_t)pcm->size()) + *pcm;
}

TEST(MatroskaOutside, FilesWrittenFromWavDemuxToTheSameSamples)
{
    if (!have_mkvmerge())
        GTEST_SKIP() << "mkvtoolnix is not installed";
    matroska_register_formats();
    std::string pcm;
    std::string wav_path = temp_path("in.wav"), mka_path = temp_path("out.mka");
    // 48123 frames last 1002.5625 ms, so the end does not fall on a whole millisecond.
    write_file(wav_path, make_wav(48000 + 123, &pcm));
    int status = 0;
    run_command("mkvmerge -q -o '" + mka_path + "' '" + wav_path + "' 2>&1", &status);
    ASSERT_EQ(status, 0);
    MemInput in(read_file(mka_path), nullptr);
    ASSERT_EQ(in.open_ret, 0);
    ASSERT_EQ(in.ctx->nb_streams, 1u);
    const TQCodecParameters *par = in.ctx->streams[0]->codecpar;
    EXPECT_EQ(par->codec_id, TQ_CODEC_ID_PCM_S16LE);
    EXPECT_EQ(par->sample_rate, 48000);
    EXPECT_EQ(par->ch_layout.nb_channels, 2);
    EXPECT_EQ(par->block_align, 4);
    int end = 0;
    auto packets = read_all(in.ctx, &end);
    EXPECT_EQ(end, ERRTAG_EOF);
    std::string joined;
    int64_t expect_ms = 0;
    TQRational tb = in.ctx->streams[0]->time_base;
    for (const PacketCopy &p : packets) {
        // Timestamps follow the samples: each packet starts where the previous one ended (to
        // within the file's timestamp scale, which need not divide a sample period).
        EXPECT_NEAR((double)tq_rescale_q(p.pts, tb, TQRational{1, 48000}), (double)joined.size() / 4, 1.0)
            << joined.size();
        // Appended only after the check above, which needs the bytes of the earlier packets alone:
        // with 19200 bytes joined, the next packet must start at sample 4800, give or take one.
        joined += p.data;
        expect_ms = p.pts;
    }
    EXPECT_TRUE(joined == pcm) << joined.size() << " bytes of " << pcm.size();
    // Fails if the last packet still has timestamp 0, as it would if everything came in one
    // packet.
    EXPECT_GT(expect_ms, 0);
    // The duration is in microseconds: 48123 frames are 1002562.5, and the tolerance of 1000 is
    // one millisecond.
    EXPECT_NEAR((double)in.ctx->duration, 1e6 * (48000 + 123) / 48000.0, 1000.0);
    std::remove(wav_path.c_str());
    std::remove(mka_path.c_str());
}

} // namespace
