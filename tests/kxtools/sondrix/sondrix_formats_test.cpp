// Every output format of one probe agrees with the others and with the fixture.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "sondrix_support.h"

namespace fs = std::filesystem;

namespace {

// Runs sondrix on small generated files and compares what it prints with what the writers put in
// them. A test writes its inputs into a directory of its own and runs the program there. Where it
// checks values, it hands the JSON output to json_query, which evaluates a Python expression with
// the parsed document bound to d. The table of fixtures is shared by the format comparison and the
// damage test, so a new row joins both. Expected values elsewhere are tied to the fixture writers
// and must change with them.
struct FixtureCase {
    const char *name;
    // Takes only the path, so a writer with further parameters needs a wrapper such as
    // write_wav_fixture.
    void (*write)(const fs::path &);
    // Used only by the format comparison; the damage test runs one fixed set of options on every
    // fixture.
    const char *extra_args;
};

// Fixes the length at 8000 frames, which at the expected rate of 8000 Hz gives the duration
// 1.000000 that JsonHoldsTheFixtureFacts looks for.
void write_wav_fixture(const fs::path &p) { write_wav_with_title(p, 8000, kAwkwardTitle); }

// The name is also the file name on disk, and the damage test gives its extension to the copies it
// makes.
const FixtureCase fixtures[] = {
    {"s.wav", write_wav_fixture, "-count_packets -count_frames"},
    {"v.y4m", write_y4m_10bit, "-count_frames"},
    {"t.srt", write_srt, "-count_packets"},
    {"t.tqt", write_tqtest, "-count_packets -count_frames -show_data -show_data_hash MD5"},
    {"m.mkv", write_matroska, "-count_packets -count_frames"},
};

// An empty string from check_all_formats means agreement; other text is shown as the failure, and
// the loop goes on to the next fixture.
TEST(SondrixFormats, EveryFormatIsWellFormedAndCarriesTheSameFacts)
{
    fs::path dir = make_test_dir("sondrix_formats_");
    for (const FixtureCase &c : fixtures) {
        fs::path path = dir / c.name;
        c.write(path);
        EXPECT_EQ(check_all_formats(path, c.extra_args), "") << c.name;
    }
}

// What json reports is what the fixture holds.
TEST(SondrixFormats, JsonHoldsTheFixtureFacts)
{
    fs::path dir = make_test_dir("sondrix_facts_");
    // The expected text is what Python prints: a lone string comes bare (eng), but inside a tuple
    // it has quotes. So ('8000', 2) also pins down that sample_rate is a JSON string and channels
    // a number.
    struct Fact {
        const char *file;
        const char *expr;
        const char *expect;
    };
    write_wav_fixture(dir / "s.wav");
    write_y4m_10bit(dir / "v.y4m");
    write_srt(dir / "t.srt");
    write_tqtest(dir / "t.tqt");
    write_matroska(dir / "m.mkv");
    // The title row shows that quotes, backquotes, $(...), a backslash and a newline come through
    // the JSON as plain text. The nb_read_packets row uses .get because the run below doesn't
    // count packets: the result is None, where indexing a missing key would raise an error.
    const Fact facts[] = {
        {"s.wav", "d['format']['tags']['title']", "a\"b$c`touch CANARY`d$(touch CANARY)\\e\nf\uFFFDg"},
        {"s.wav", "d['streams'][0]['sample_rate'], d['streams'][0]['channels']", "('8000', 2)"},
        {"s.wav", "d['streams'][0].get('nb_read_packets')", "None"},
        {"s.wav", "d['format']['duration']", "1.000000"},
        {"v.y4m", "d['streams'][0]['pix_fmt'], d['streams'][0]['width'], d['streams'][0]['height']",
         "('yuv420p10le', 8, 4)"},
        {"v.y4m", "d['streams'][0]['color_range'], d['streams'][0]['avg_frame_rate']", "('tv', '25/1')"},
        {"t.srt", "d['streams'][0]['codec_type'], d['format']['format_name']", "('subtitle', 'srt')"},
        {"t.tqt", "[s['index'] for s in d['streams']]", "[0, 1]"},
        {"t.tqt", "d['streams'][0]['id'], d['streams'][0]['display_aspect_ratio']", "('0x100', '32:15')"},
        {"t.tqt", "d['streams'][0]['disposition']['default'], d['streams'][1]['disposition']['default']", "(1, 0)"},
        {"t.tqt", "d['streams'][0]['tags']['language']", "eng"},
        {"t.tqt", "d['programs'][0]['program_num'], [s['index'] for s in d['programs'][0]['streams']]",
         "(7, [0, 1])"},
        {"t.tqt", "d['chapters'][0]['id'], d['chapters'][0]['end_time'], d['chapters'][0]['tags']['title']",
         "(3, '0.080000', 'Ch1')"},
        {"t.tqt", "d['format']['nb_streams'], d['format']['tags']['comment']", "(2, 'two streams')"},
        {"m.mkv", "[s['codec_type'] for s in d['streams']]", "['audio', 'video', 'subtitle', 'attachment']"},
        {"m.mkv", "[s['codec_name'] for s in d['streams'][:3]]", "['pcm_s16le', 'rawvideo', 'subrip']"},
        {"m.mkv", "d['streams'][0]['tags']['language'], d['streams'][3]['tags']['mimetype']",
         "('fra', 'text/plain')"},
        {"m.mkv", "d['streams'][2]['disposition']['forced'], d['streams'][1]['pix_fmt']", "(1, 'yuv420p')"},
        {"m.mkv", "d['streams'][3]['tags']['filename']", "note.txt"},
        {"m.mkv", "len(d['chapters']), d['chapters'][0]['end_time'], d['chapters'][0]['tags']['title']",
         "(1, '0.080000', 'Ch1')"},
        {"m.mkv", "d['format']['format_name'], d['format']['tags']['title']", "('matroska,webm', 'Several')"},
    };
    // Each fact probes its file afresh. The path goes into the command without quotes, so the test
    // directory must have no spaces or shell characters in its name.
    for (const Fact &f : facts) {
        CommandResult r = run_sondrix("-of json -show_format -show_streams -show_programs -show_chapters " +
                                      (dir / f.file).string());
        // A failed probe ends the whole test, since there would be no output to query; a wrong
        // value only fails its own row.
        ASSERT_EQ(r.status, 0) << f.file;
        EXPECT_EQ(json_query(r.all, f.expr), f.expect) << f.file << ": " << f.expr;
    }
}

TEST(SondrixFormats, CountersFollowTheFixture)
{
    fs::path dir = make_test_dir("sondrix_counts_");
    write_tqtest(dir / "t.tqt");
    // With -show_optional_fields always, a count that doesn't exist is printed as N/A, which is
    // what the third stream's frame count is compared with.
    CommandResult r = run_sondrix("-of json -show_optional_fields always -count_packets -count_frames -show_streams " +
                                  (dir / "t.tqt").string());
    ASSERT_EQ(r.status, 0);
    // Video: three packets, three frames; audio: three of each; the late data stream is
    // counted but never decoded.
    EXPECT_EQ(json_query(r.all, "[(s.get('nb_read_packets'), s.get('nb_read_frames')) for s in d['streams']]"),
              "[('3', '3'), ('3', '3'), ('1', 'N/A')]");
    // The stream that appeared while reading has no decoder and no known codec.
    EXPECT_EQ(json_query(r.all, "d['streams'][2]['codec_name'], 'coded_width' in d['streams'][2]"),
              "('unknown', False)");
}

// /dev/full can be opened but answers writes with "no space left", so the error arises only once
// output is written or flushed. The exit status has to reflect that late failure.
TEST(SondrixFormats, FailedOutputWriteIsAFailure)
{
    fs::path dir = make_test_dir("sondrix_full_");
    write_tqtest(dir / "t.tqt");
    for (const char *fmt : {"json", "default", "xml"}) {
        CommandResult to_file = run_sondrix(std::string("-of ") + fmt + " -show_streams -o /dev/full " +
                                            (dir / "t.tqt").string(), true);
        EXPECT_EQ(to_file.status, 1) << fmt << ": " << to_file.all;
        EXPECT_NE(to_file.all.find("Writing output failed"), std::string::npos) << fmt;
        // The same check with the shell redirecting standard output. Since 2>&1 follows
        // >/dev/full, error messages go there too, and only the exit status is left to check.
        CommandResult to_stdout = run_shell(std::string(KX_BINARY_DIR) + "/bin/sondrix -hide_banner -of " + fmt +
                                            " -show_streams " + (dir / "t.tqt").string() + " >/dev/full 2>&1");
        EXPECT_EQ(to_stdout.status, 1) << fmt;
    }
}

} // namespace

namespace {

// The seven entries are the three video, three audio and one late data packet that
// CountersFollowTheFixture counts, listed here in reading order. N/A for the packet without a pts
// depends on -show_optional_fields always.
TEST(SondrixPackets, EntriesMatchThePacketsOfTheFile)
{
    fs::path dir = make_test_dir("sondrix_packets_");
    write_tqtest(dir / "t.tqt");
    CommandResult r = run_sondrix("-of json -show_optional_fields always -show_packets -show_data -show_data_hash "
                                  "sha256 " + (dir / "t.tqt").string());
    ASSERT_EQ(r.status, 0);
    struct Expect {
        const char *expr;
        const char *value;
    };
    // In the data row, split() puts the dump's offset at index 0, so [1:7] takes six groups of two
    // bytes, the 12 bytes of the first packet. Positions are only compared with each other, so the
    // row doesn't depend on exact offsets.
    const Expect expects[] = {
        {"[p['flags'] for p in d['packets']]", "['K__', 'K__', '___', 'K_C', '_D_', 'K__', 'K__']"},
        {"[p['pts'] for p in d['packets']]", "[0, 0, 1, 'N/A', 30, 2, 20]"},
        {"[p['size'] for p in d['packets']]", "['12', '4', '12', '2', '1', '12', '2']"},
        {"d['packets'][1]['data_hash']", "SHA256:" "054edec1d0211f624fed0cbca9d4f9400b0e491c43742af2c5b0abebf0c990d8"},
        {"d['packets'][0]['data'].split()[1:7]", "['0011', '2233', '4455', '6677', '8899', 'aabb']"},
        {"d['packets'][0]['side_data_list'][0]['skip_samples'], d['packets'][0]['side_data_list'][0]['skip_reason']",
         "(1, 3)"},
        {"d['packets'][3]['tags']['lang']", "en"},
        {"int(d['packets'][2]['pos']) > int(d['packets'][1]['pos'])", "True"},
    };
    for (const Expect &e : expects)
        EXPECT_EQ(json_query(r.all, e.expr), e.value) << e.expr;
}

// Selecting the video stream leaves three frames, so the lists below have three entries and no
// audio frames between them.
TEST(SondrixFrames, FramesCarryTheirPacketAndLog)
{
    fs::path dir = make_test_dir("sondrix_frames_");
    write_tqtest(dir / "t.tqt");
    CommandResult r = run_sondrix("-of json -show_frames -show_log 32 -log_frames 1 -select_streams v " +
                                  (dir / "t.tqt").string());
    ASSERT_EQ(r.status, 0) << r.all;
    EXPECT_EQ(json_query(r.all, "[(f['pts'], f['pkt_size'], f['pict_type']) for f in d['frames']]"),
              "[(0, '12', 'I'), (1, '12', 'P'), (2, '12', 'I')]");
    // One log line per decoded frame, in that frame's logs only.
    EXPECT_EQ(json_query(r.all, "[len(f.get('logs', [])) for f in d['frames']]"), "[1, 1, 1]");
    // The level of the captured line equals the limit given to -show_log, so a lower limit there
    // would be expected to drop it.
    EXPECT_EQ(json_query(r.all, "d['frames'][0]['logs'][0]['level']"), "32");
}

} // namespace

namespace {

// The expression is true for every packet whose digest is the one of the file's bytes at
// the packet's position (after `skip` header bytes); it prints the packet count and the
// bytes they hold then.
std::string hashes_match_file(const fs::path &file, int skip)
{
    // Python's "and" yields the tuple when all digests match and False otherwise. A suffix such as
    // [1] binds to the tuple alone: on a match it picks the byte total, on a mismatch the result
    // is still False. With no packets all() is true and the tuple is (0, 0), so callers must
    // compare the count or the total. The path sits in single quotes and must contain none.
    return "all(p['data_hash'] == 'SHA256:' + __import__('hashlib').sha256(open('" + file.string() +
           "', 'rb').read()[int(p['pos']) + " + std::to_string(skip) + ":int(p['pos']) + " + std::to_string(skip) +
           " + int(p['size'])]).hexdigest() for p in d['packets']) and "
           "(len(d['packets']), sum(int(p['size']) for p in d['packets']))";
}

// The WAV and Y4M packets are checked against their files by position, the Matroska audio against
// the WAV it was made from. For that WAV's digest, json_query gets an empty document and serves as
// a plain Python evaluator.
TEST(SondrixPackets, DigestsAndDumpsAreThoseOfThePayloads)
{
    fs::path dir = make_test_dir("sondrix_digests_");
    write_wav_with_title(dir / "s.wav", 8000, "t");
    write_y4m(dir / "v.y4m");
    write_matroska(dir / "m.mkv");
    CommandResult wav = run_sondrix("-of json -show_packets -show_data_hash sha256 " + (dir / "s.wav").string());
    ASSERT_EQ(wav.status, 0);
    // However the demuxer cuts the data, the packets cover all of it.
    EXPECT_EQ(json_query(wav.all, hashes_match_file(dir / "s.wav", 0) + "[1]"), "32000");
    // Every Y4M frame sits after its "FRAME\n" line.
    CommandResult y4m = run_sondrix("-of json -show_packets -show_data_hash sha256 " + (dir / "v.y4m").string());
    ASSERT_EQ(y4m.status, 0);
    // The position is that of the frame's header line, so the six bytes of "FRAME\n" are skipped.
    // Count and total are both checked, as each frame should be one packet.
    EXPECT_EQ(json_query(y4m.all, hashes_match_file(dir / "v.y4m", 6)),
              "(" + std::to_string(Y4M_FRAMES) + ", " + std::to_string(Y4M_FRAMES * Y4M_FRAME_SIZE) + ")");
    // The copied audio of the Matroska file is the WAV data, packet after packet.
    CommandResult mkv = run_sondrix("-of json -show_packets -show_data -data_dump_format base64 -select_streams a " +
                                    (dir / "m.mkv").string());
    ASSERT_EQ(mkv.status, 0);
    // The source WAV ends with its 4000 frames of 4 bytes.
    std::string wav_digest = json_query("{}", "__import__('hashlib').sha256(open('" +
                                                  (dir / "m.mkv.src" / "a.wav").string() +
                                                  "', 'rb').read()[-16000:]).hexdigest()");
    // Each dump is decoded by itself because base64 padding may end any packet, not just the last.
    // Joining the decoded bytes then removes the packet boundaries, so the digest doesn't depend
    // on how the audio was cut.
    EXPECT_EQ(json_query(mkv.all, "__import__('hashlib').sha256(b''.join(__import__('base64').b64decode(''.join("
                                  "p['data'].split())) for p in d['packets'])).hexdigest()"),
              wav_digest);
}

} // namespace

namespace {

TEST(SondrixFrames, FramesOfEachFixture)
{
    fs::path dir = make_test_dir("sondrix_fixture_frames_");
    write_wav_with_title(dir / "s.wav", 8000, "t");
    write_y4m_10bit(dir / "v.y4m");
    write_srt(dir / "t.srt");
    // Expressions here use F (frames) and P (packets) instead of d; the lambda built below binds
    // them.
    struct Fact {
        const char *file;
        const char *expr;
        const char *expect;
    };
    // Sets such as {f['pix_fmt'] for f in F} collapse equal values, so a single element proves
    // that all frames agree. The samples are summed because the number of frames depends on the
    // packet size; for the same reason that size is a placeholder.
    const Fact facts[] = {
        {"s.wav", "sum(f['nb_samples'] for f in F), {f['channel_layout'] for f in F}",
         "(8000, {'stereo'})"},
        {"s.wav", "F[0]['pkt_pos'] == P[0]['pos'], F[0]['pkt_size']",
         "(True, '" "%PKT_SIZE%" "')"},
        {"v.y4m", "[f['pts'] for f in F], {f['pix_fmt'] for f in F}",
         "([0, 1, 2, 3, 4], {'yuv420p10le'})"},
        {"v.y4m", "F[0]['color_range'], F[0]['interlaced_frame'], F[0]['pict_type']",
         "('tv', 0, 'I')"},
        {"t.srt", "[(f['media_type'], f['pts_time'], f['end_display_time'], f['num_rects']) for f in F]",
         "[('subtitle', '1.000000', 1500, 1), ('subtitle', '3.000000', 1000, 1)]"},
    };
    for (const Fact &f : facts) {
        // Packets and frames are requested in one run so that a frame's pkt_pos and pkt_size can
        // be compared with the packet it came from.
        CommandResult r = run_sondrix(std::string("-of json -show_packets -show_frames ") + (dir / f.file).string());
        ASSERT_EQ(r.status, 0) << f.file;
        std::string expect = f.expect;
        size_t at = expect.find("%PKT_SIZE%");
        // Rows without the placeholder stay as they are. The 10 is the length of %PKT_SIZE%.
        // json_query prints the size bare and the quotes already stand around the placeholder, so
        // a first packet of 4096 bytes gives (True, '4096').
        if (at != std::string::npos)
            expect.replace(at, 10, json_query(r.all, "[x for x in d['packets_and_frames'] "
                                                     "if x['type'] == 'packet'][0]['size']"));
        // json mixes packets and frames in one array; F and P are its frames and packets.
        std::string split = "(lambda F, P: (" + std::string(f.expr) + "))("
                            "[x for x in d['packets_and_frames'] if x['type'] != 'packet'], "
                            "[x for x in d['packets_and_frames'] if x['type'] == 'packet'])";
        // Frames are picked as whatever isn't a packet, not by one type name, so subtitle entries
        // land in F as well.
        EXPECT_EQ(json_query(r.all, split), expect) << f.file << ": " << f.expr;
    }
}

} // namespace

namespace {

// Cut and damaged copies of every fixture: each probe ends with status 0 or 1, and the
// sanitizers (which would answer 86) find nothing.
TEST(SondrixDamage, CutAndDamagedInputsFailCleanly)
{
    fs::path dir = make_test_dir("sondrix_damage_");
    std::vector<fs::path> sources;
    for (const FixtureCase &c : fixtures) {
        c.write(dir / c.name);
        sources.push_back(dir / c.name);
    }
    // Runs on across all sources, so the 5 fixtures with 3 cuts and 2 flip states give 30 distinct
    // files, d0 to d29.
    int variant = 0;
    for (const fs::path &src : sources) {
        std::ifstream in(src, std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Eighths of the file to keep: a 1000-byte source is cut to 125, 375 and 875 bytes.
        for (int cut : {1, 3, 7}) {
            for (bool flip : {false, true}) {
                // The product is taken before the division; cut / 8 alone would be 0 in integer
                // arithmetic.
                std::string damaged = bytes.substr(0, bytes.size() * cut / 8);
                // Flipping starts at byte 13 and goes on every 61 bytes, so a 125-byte copy
                // changes at 13 and 74. Bytes 0 to 12 stay intact, which leaves a short signature
                // at the start recognisable and lets the damage reach the code behind it.
                if (flip)
                    for (size_t i = 13; i < damaged.size(); i += 61)
                        damaged[i] = (char)(damaged[i] ^ 0x5a);
                fs::path path = dir / ("d" + std::to_string(variant++) + src.extension().string());
                write_text(path, damaged);
                // The variables before the command set the sanitizers' exit code to 86, apart from
                // the program's own 0 and 1. Standard error is merged in so that their reports can
                // be searched and shown.
                CommandResult r = run_shell("ASAN_OPTIONS=exitcode=86 UBSAN_OPTIONS=halt_on_error=1:exitcode=86 " +
                                            std::string(KX_BINARY_DIR) +
                                            "/bin/sondrix -hide_banner -loglevel quiet -of json -show_error "
                                            "-show_format -show_streams -show_programs -show_chapters "
                                            "-show_packets -show_frames -show_data -count_frames " +
                                            path.string() + " 2>&1");
                // A crash by signal also falls outside 0 and 1 and fails here. The output is cut
                // to 2000 characters to keep the failure message readable.
                EXPECT_TRUE(r.status == 0 || r.status == 1) << path << " status " << r.status << "\n"
                                                            << r.all.substr(0, 2000);
                // This phrase marks the reports of the undefined behaviour sanitizer, so one is
                // caught even if the run still ended with an accepted status.
                EXPECT_EQ(r.all.find("runtime error"), std::string::npos) << path;
            }
        }
    }
}

} // namespace
