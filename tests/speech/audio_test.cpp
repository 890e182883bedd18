// Audio reading: formats, rates, channel handling, standard input, the skip variable,
// broken files, and the time and UTF-8 helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sndfile.h>

#include "audio_decoder.h"
#include "common_sorvan.h"
#include "speech_support.h"

namespace {

// A 0.75 s file: a 440 Hz tone on the left (and only channel), 1000 Hz quieter on the right.
struct Format { const char *name; int rate; int channels; int format; };

void write_fixture(const std::string &path, const Format &f)
{
    std::vector<ToneSpan> spans = {{440, 0.75, 0.5, 0.25}};
    write_tones(path, spans, f.rate, f.channels, f.format);
}

size_t expected_count(int rate, size_t frames)
{
    return (frames * 16000 + rate - 1) / rate;
}

} // namespace

TEST(SpeechAudio, DecodesEveryFormatToSixteenKilohertz)
{
    const Format formats[] = {
        {"a.wav", 16000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"b.wav", 22050, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"c.wav", 8000, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT},
        {"d.flac", 44100, 2, SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
        {"e.ogg", 48000, 1, SF_FORMAT_OGG | SF_FORMAT_VORBIS},
        {"f.mp3", 44100, 2, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III},
        {"g.opus", 16000, 2, SF_FORMAT_OGG | SF_FORMAT_OPUS},
        {"h.opus", 48000, 1, SF_FORMAT_OGG | SF_FORMAT_OPUS},
    };
    TempDir dir;
    for (const Format &f : formats) {
        SCOPED_TRACE(f.name);
        std::string path = dir / f.name;
        write_fixture(path, f);
        SF_INFO info{};
        SNDFILE *sf = sf_open(path.c_str(), SFM_READ, &info);
        ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
        sf_close(sf);
        size_t want = expected_count(f.rate, static_cast<size_t>(info.frames));

        std::vector<float> mono;
        std::vector<std::vector<float>> channels;
        testing::internal::CaptureStderr();
        ASSERT_TRUE(read_audio_data(path, mono, channels, false));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, "read_audio_data: reading audio data from '" + path + "' ...\n"
                       "read_audio_data: trying to decode with miniaudio\n");
        EXPECT_EQ(mono.size(), want);
        EXPECT_TRUE(channels.empty());

        std::vector<float> sum;
        testing::internal::CaptureStderr();
        ASSERT_TRUE(read_audio_data(path, sum, channels, true));
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(sum.size(), want);
        ASSERT_EQ(channels.size(), 2u);
        ASSERT_EQ(channels[0].size(), want);
        ASSERT_EQ(channels[1].size(), want);
        double e0 = 0, e1 = 0, peak = 0;
        for (size_t i = 0; i < want; i++) {
            ASSERT_NEAR(sum[i], channels[0][i] + channels[1][i], 1e-6);
            e0 += std::fabs(channels[0][i]);
            e1 += std::fabs(channels[1][i]);
            peak = std::max(peak, static_cast<double>(std::fabs(mono[i])));
        }
        if (f.channels == 1) {
            EXPECT_NEAR(e0, e1, 1e-3 * e0); // a mono source feeds both channels
            EXPECT_NEAR(peak, 0.5, 0.05);
        } else {
            EXPECT_GT(e0, 1.5 * e1); // left is louder and stays on the left
            EXPECT_NEAR(peak, 0.375, 0.05); // mono is the mean of the channels
        }
    }
}

TEST(SpeechAudio, StandardInputAndTheSkipVariable)
{
    TempDir dir;
    std::string path = dir / "in.wav";
    write_fixture(path, {"", 16000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16});
    write_file(dir / "tones.model", tones_model_text());
    struct Case { const char *skip; bool file_ok; };
    const Case cases[] = {{nullptr, true}, {"", true}, {"0", true}, {"00", false}, {"1", false}};
    for (const Case &c : cases) {
        std::vector<std::string> env;
        if (c.skip)
            env.push_back(std::string("SORVAN_COMMON_MINIAUDIO_SKIP=") + c.skip);
        RunResult file = run_cli(dir.path, {"-m", "tones.model", "-np", "in.wav"}, env);
        EXPECT_EQ(file.status, c.file_ok ? 0 : 11) << (c.skip ? c.skip : "unset");
        EXPECT_EQ(file.err.find("read_audio_data: skipping miniaudio\n") != std::string::npos, !c.file_ok);
        if (!c.file_ok) {
            EXPECT_NE(file.err.find("read_audio_data: failed to read audio data\n"
                                    "error: failed to read audio file 'in.wav'\n"),
                      std::string::npos);
        }
        RunResult in = run_cli(dir.path, {"-m", "tones.model", "-np", "-"}, env, path);
        EXPECT_EQ(in.status, 0) << in.err;
        EXPECT_NE(in.err.find("read_audio_data: read " + std::to_string(read_file(path).size()) +
                              " bytes from stdin\n"),
                  std::string::npos);
    }
}

TEST(SpeechAudio, BrokenInputsFailWithTheirMessages)
{
    TempDir dir;
    write_file(dir / "empty", "");
    write_file(dir / "text.wav", "this is not audio at all, just some text\n");
    // A WAV header claiming four billion frames over a few bytes of data.
    const unsigned char header[44] = {
        'R', 'I', 'F', 'F', 0x24, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0,
        0x80, 0x3e, 0, 0, 0, 0x7d, 0, 0, 2, 0, 16, 0, 'd', 'a', 't', 'a', 0xf0, 0xff, 0xff, 0xff,
    };
    std::string wav = std::string(reinterpret_cast<const char *>(header), sizeof(header)) + std::string(64, '\0');
    write_file(dir / "huge.wav", wav);
    std::vector<float> mono;
    std::vector<std::vector<float>> ch;

    testing::internal::CaptureStderr();
    EXPECT_FALSE(read_audio_data(dir / "text.wav", mono, ch, false));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("read_audio_data: failed to read audio data\n"),
              std::string::npos);

    testing::internal::CaptureStderr();
    bool ok = read_audio_data(dir / "huge.wav", mono, ch, false);
    std::string err = testing::internal::GetCapturedStderr();
    // Either the reader itself clamps the count to the data, or the cap refuses it; it never
    // allocates what the header claims.
    if (ok) {
        EXPECT_LE(mono.size(), 64u);
    } else {
        EXPECT_NE(err.find("error: failed to retrieve the length of the audio data"), std::string::npos) << err;
    }

    write_file(dir / "tones.model", tones_model_text());
    RunResult r = run_cli(dir.path, {"-m", "tones.model", "-"}, {}, dir / "empty");
    EXPECT_EQ(r.status, 11);
    EXPECT_NE(r.err.find("read_audio_data: failed to open audio data from stdin ("), std::string::npos) << r.err;
}

TEST(SpeechAudio, HeaderLengthIsCappedBySourceSize)
{
    audio_decoder dec;
    dec.info.frames = 1000000;
    dec.info.channels = 2;
    dec.info.samplerate = 16000;
    dec.info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    dec.size_bytes = 4000; // holds 1000 frames at most
    uint64_t frames = 0;
    EXPECT_EQ(audio_decoder_get_length(&dec, &frames), AUDIO_ERROR_TOO_LONG);
    dec.info.frames = 990;
    EXPECT_EQ(audio_decoder_get_length(&dec, &frames), AUDIO_SUCCESS);
    EXPECT_EQ(frames, 990u);
    dec.info.frames = SF_COUNT_MAX;
    EXPECT_EQ(audio_decoder_get_length(&dec, &frames), AUDIO_ERROR_NO_LENGTH);
}

TEST(SpeechText, Timestamps)
{
    struct Case { int64_t t; const char *comma; const char *dot; };
    const Case cases[] = {
        {366150, "01:01:01,500", "01:01:01.500"},
        {0, "00:00:00,000", "00:00:00.000"},
        {150, "00:00:01,500", "00:00:01.500"},
        {36000000, "100:00:00,000", "100:00:00.000"},
        {-5, "00:00:00,000", "00:00:00.000"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(to_timestamp(c.t, true), c.comma);
        EXPECT_EQ(to_timestamp(c.t, false), c.dot);
    }
}

TEST(SpeechText, TimestampToSampleIsClamped)
{
    struct Case { int64_t t; int n; int expect; };
    const Case cases[] = {{100, 32000, 16000}, {1000, 32000, 31999}, {-10, 32000, 0}, {50, 0, 0}, {1, 1, 0}};
    for (const Case &c : cases)
        EXPECT_EQ(timestamp_to_sample(c.t, c.n, 16000), c.expect) << c.t << " " << c.n;
}

TEST(SpeechText, Utf8TrailingBytesNeeded)
{
    struct Case { const char *text; int need; };
    const Case cases[] = {
        {"", 0}, {"abc", 0}, {"caf\xC3\xA9", 0}, {"\xE2\x80\x99", 0}, {"\xF0\x9F\x98\x80", 0},
        {"\xF0\x9F", 2}, {"x\xE2", 2}, {"\xC3", 1}, {"\xE2\x80", 1}, {"\x80\x80", 0}, {"\xFF", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(utf8_trailing_bytes_needed(c.text), c.need) << c.text;
}

namespace {

// Five tones of one word, each followed by a pause: five segments of one token each.
std::vector<ToneSpan> five_words()
{
    std::vector<ToneSpan> spans;
    for (int i = 0; i < 5; i++) {
        spans.push_back({500, 0.4});
        spans.push_back({0, 0.4});
    }
    return spans;
}

int count_words(const std::string &text)
{
    int n = 0;
    for (size_t at = text.find(" la"); at != std::string::npos; at = text.find(" la", at + 1))
        n++;
    return n;
}

} // namespace

// A file cut short gives what decodes before the cut; one damaged in the middle is read past
// the damage. Either way a warning says what was lost, and the run still transcribes it.
TEST(SpeechAudio, CutAndDamagedFilesAreTranscribedPastTheDamage)
{
    TempDir dir;
    write_file(dir / "la.model", "sorvan-model 1\nbackend tones\nmultilingual 0\nlanguages en\ntoken 500 1.0 \" la\"\n");
    struct Source { const char *name; int format; };
    const Source sources[] = {
        {"s.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"s.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
        {"s.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS},
        {"s.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III},
    };
    enum Damage { CUT, OVERWRITE, FLIP };
    struct Case { Damage damage; double at; };
    const Case cases[] = {{CUT, 0.45}, {CUT, 0.7}, {OVERWRITE, 0.5}, {FLIP, 0.6}};
    for (const Source &s : sources) {
        write_tones(dir / s.name, five_words(), 16000, 1, s.format);
        const std::string whole = read_file(dir / s.name);
        for (const Case &c : cases) {
            std::string bytes = whole;
            size_t at = static_cast<size_t>(static_cast<double>(bytes.size()) * c.at);
            if (c.damage == CUT)
                bytes.resize(at);
            else if (c.damage == OVERWRITE)
                bytes.replace(at, 4, "\xff\x00\xff\x00", 4);
            else
                bytes[at] = static_cast<char>(bytes[at] ^ 0x55);  // one byte is enough to lose a frame
            write_file(dir / "damaged", bytes);
            // WAV and MP3 samples overwritten in place still decode: nothing is lost there.
            bool damaged_frame = c.damage != CUT && (std::string(s.name) == "s.flac" || std::string(s.name) == "s.opus");
            for (const char *input : {"damaged", "-"}) {
                SCOPED_TRACE(std::string(s.name) + (c.damage == CUT ? " cut at " : " damaged at ") +
                             std::to_string(c.at) + " read from " + input);
                RunResult r = run_cli(dir.path, {"-m", "la.model", "-nt", input}, {},
                                      std::string(input) == "-" ? dir / "damaged" : "");
                EXPECT_EQ(r.status, 0) << r.err;
                int words = count_words(r.out);
                if (c.damage == CUT) {
                    EXPECT_NE(r.err.find("read_audio_data: warning: "), std::string::npos) << r.err;
                    EXPECT_NE(r.err.find("; transcribing the audio that was read\n"), std::string::npos) << r.err;
                    EXPECT_GE(words, 1) << r.out;
                    EXPECT_LT(words, 5) << r.out;
                } else if (damaged_frame) {
                    // One frame is lost: at most the word it fell in.
                    EXPECT_NE(r.err.find("read_audio_data: warning: "), std::string::npos) << r.err;
                    EXPECT_GE(words, 4) << r.out;
                } else {
                    EXPECT_EQ(words, 5) << r.out;
                }
            }
        }
    }
}

// A long recording with one damaged byte in the middle is read to its end: the decoder
// resynchronises at the next frame, the time before and after the damage keeps its place,
// and the warning says how much was lost.
TEST(SpeechAudio, DamagedFrameIsSkippedAndTheRestIsRead)
{
    TempDir dir;
    struct Source { const char *name; int format; };
    const Source sources[] = {
        {"long.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
        {"long.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
        {"long.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS},
        {"long.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III},
    };
    const double damage_at[] = {0.3, 0.5, 0.7};
    // A tone with noise on it: a bare tone packs seconds into one page of a lossy stream.
    std::vector<float> sound(16000 * 14);
    uint32_t seed = 1;
    for (size_t i = 0; i < sound.size(); i++) {
        seed = seed * 1664525u + 1013904223u;
        const float noise = static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) - 0.5f;
        sound[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440 * static_cast<double>(i) / 16000)) + 0.2f * noise;
    }
    for (const Source &s : sources) {
        SF_INFO info{};
        info.samplerate = 16000;
        info.channels = 1;
        info.format = s.format;
        SNDFILE *out = sf_open((dir / s.name).c_str(), SFM_WRITE, &info);
        ASSERT_NE(out, nullptr) << sf_strerror(nullptr);
        sf_writef_float(out, sound.data(), static_cast<sf_count_t>(sound.size()));
        sf_close(out);
        const std::string whole = read_file(dir / s.name);
        for (double at : damage_at) {
            SCOPED_TRACE(std::string(s.name) + " damaged at " + std::to_string(at));
            std::string bytes = whole;
            size_t pos = static_cast<size_t>(static_cast<double>(bytes.size()) * at);
            bytes[pos] = static_cast<char>(bytes[pos] ^ 0x55);
            write_file(dir / "damaged", bytes);
            audio_decoder dec;
            ASSERT_EQ(audio_decoder_init_file(&dec, (dir / "damaged").c_str(), 1), AUDIO_SUCCESS) << dec.error;
            decoder_guard guard(&dec);
            std::vector<float> pcm;
            std::vector<std::vector<float>> stereo;
            ASSERT_TRUE(read_audio_from_decoder(&dec, pcm, stereo, false));
            // All of the 14 s but the damaged frames, and sound in the last second.
            EXPECT_GE(pcm.size(), 16000u * 135 / 10);
            double energy = 0;
            for (size_t i = pcm.size() - 16000; i < pcm.size(); i++)
                energy += std::fabs(pcm[i]);
            EXPECT_GT(energy / 16000, 0.1);
            // Time that did not decode is always told.
            if (pcm.size() < 16000u * 14) {
                EXPECT_FALSE(dec.warning.empty());
            }
            if (std::string(s.name) == "long.flac") {
                EXPECT_NE(dec.warning.find("replaced by silence"), std::string::npos) << dec.warning;
            }
        }
    }
}

// A cut MP3 makes its decoder library complain on its own; the line reaches the log with
// the tool's prefix instead of among its messages as a stray line.
TEST(SpeechAudio, LibraryMessagesGoThroughTheToolsLog)
{
    TempDir dir;
    write_file(dir / "la.model", "sorvan-model 1\nbackend tones\nmultilingual 0\nlanguages en\ntoken 500 1.0 \" la\"\n");
    write_tones(dir / "s.mp3", five_words(), 16000, 1, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III);
    const std::string whole = read_file(dir / "s.mp3");
    write_file(dir / "cut.mp3", whole.substr(0, whole.size() / 2));
    for (const char *input : {"cut.mp3", "-"}) {
        SCOPED_TRACE(input);
        RunResult r = run_cli(dir.path, {"-m", "la.model", "-nt", input}, {},
                              std::string(input) == "-" ? dir / "cut.mp3" : "");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("read_audio_data: audio library: "), std::string::npos) << r.err;
        // Every line the library printed carries the prefix.
        size_t line = 0;
        for (size_t at = r.err.find("Xing"); at != std::string::npos; at = r.err.find("Xing", at + 1)) {
            line = r.err.rfind('\n', at);
            line = line == std::string::npos ? 0 : line + 1;
            EXPECT_EQ(r.err.compare(line, 32, "read_audio_data: audio library: "), 0) << r.err;
        }
    }
}

// Vorbis headers that do not decode are refused before the audio reader sees them (it
// leaks its decoder state on them), from a file and from standard input alike; damage after
// the headers is still read up to the damage.
TEST(SpeechAudio, DamagedVorbisHeadersFailWithoutLeaking)
{
    TempDir dir;
    write_file(dir / "la.model", "sorvan-model 1\nbackend tones\nmultilingual 0\nlanguages en\ntoken 500 1.0 \" la\"\n");
    write_tones(dir / "v.ogg", five_words(), 16000, 1, SF_FORMAT_OGG | SF_FORMAT_VORBIS);
    const std::string whole = read_file(dir / "v.ogg");
    ASSERT_GT(whole.size(), 4000u);
    struct Case { const char *what; std::string bytes; int status; };
    std::string flipped = whole;
    flipped[80] = static_cast<char>(flipped[80] ^ 0x5a);  // inside the comment and setup headers' page
    const Case cases[] = {
        {"setup header damaged", flipped, 11},
        {"cut inside the headers", whole.substr(0, 200), 11},
        {"cut after the headers", whole.substr(0, whole.size() * 3 / 4), 0},
    };
    for (const Case &c : cases) {
        write_file(dir / "damaged.ogg", c.bytes);
        for (const char *input : {"damaged.ogg", "-"}) {
            SCOPED_TRACE(std::string(c.what) + ", read from " + input);
            RunResult r = run_cli(dir.path, {"-m", "la.model", "-nt", input}, {},
                                  std::string(input) == "-" ? dir / "damaged.ogg" : "");
            EXPECT_EQ(r.status, c.status) << r.err;
            EXPECT_EQ(r.err.find("LeakSanitizer"), std::string::npos) << r.err;
            if (c.status) {
                EXPECT_NE(r.err.find("error: 1 input file(s) failed"), std::string::npos) << r.err;
            }
        }
    }
}

// The warnings name what was lost.
TEST(SpeechAudio, WarningsSayWhatWasLost)
{
    TempDir dir;
    write_file(dir / "la.model", "sorvan-model 1\nbackend tones\nmultilingual 0\nlanguages en\ntoken 500 1.0 \" la\"\n");
    write_tones(dir / "s.wav", five_words());
    std::string wav = read_file(dir / "s.wav");
    write_file(dir / "cut.wav", wav.substr(0, 44 + 1000));
    write_tones(dir / "s.flac", five_words(), 16000, 1, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    std::string flac = read_file(dir / "s.flac");
    write_file(dir / "cut.flac", flac.substr(0, flac.size() / 2));
    write_file(dir / "head.flac", flac.substr(0, 30));
    struct Case { const char *file; int status; const char *message; };
    const Case cases[] = {
        {"cut.wav", 0, "the WAV header announces 128000 bytes of audio, the file holds 1000: it was cut short"},
        {"cut.flac", 0, "decoding stopped after "},
        {"head.flac", 11, "read_audio_data: failed to read audio data\n"},
    };
    for (const Case &c : cases) {
        RunResult r = run_cli(dir.path, {"-m", "la.model", "-np", c.file});
        EXPECT_EQ(r.status, c.status) << c.file << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.file << "\n" << r.err;
    }
}
