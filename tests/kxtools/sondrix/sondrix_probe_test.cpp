// Probing features end to end: what the stream, group and format printers report.
#include <gtest/gtest.h>

#include "sondrix_support.h"

namespace fs = std::filesystem;

namespace {

// One probe run and one check: the command-line options, a Python expression over the parsed JSON
// in d, and the text its result must print as. A plain string appears without quotes, but inside a
// tuple or list it keeps them, as in ('5.1', 6).
struct ProbeCase {
    const char *args;
    const char *expr;
    const char *expect;
};

// Starts sondrix anew for each case, so no option carries over to the next. The ASSERT on the
// status returns from this helper alone: later cases are skipped, while the calling test goes on
// after the call.
void run_cases(const fs::path &file, const ProbeCase *cases, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        const ProbeCase &c = cases[i];
        CommandResult r = run_sondrix(std::string("-of json ") + c.args + " " + file.string());
        ASSERT_EQ(r.status, 0) << c.args;
        EXPECT_EQ(json_query(r.all, c.expr), c.expect) << c.args << ": " << c.expr;
    }
}

TEST(SondrixProbe, StreamEntries)
{
    fs::path dir = make_test_dir("sondrix_stream_");
    // Adjacent literals are joined, and only \n ends a line of the test format. A piece that ends
    // in a blank therefore continues the same stream or packet line.
    write_text(dir / "p.tqt",
               "tqtest 1\n"
               "stream type=video codec=tqtestvideo tb=1/25 width=720 height=576 format=gray16le sar=16/15 "
               "profile=1 field_order=4 color_range=2 color_space=1 chroma_location=1\n"
               "stream type=audio codec=tqtestaudio tb=1/1000 sample_rate=8000 ch_layout=5.1 format=s16 "
               "initial_padding=312 extradata=0102030405\n"
               "packet stream=0 pts=0 dts=0 duration=1 flags=K data=00 sd:23=0102\n"
               "packet stream=1 pts=0 dts=0 duration=10 flags=K data=0000\n");
    // The display aspect ratio is derived from size and sample aspect: 720 * 16 / (576 * 15) =
    // 11520 / 8640 = 4:3. The caption and grain entries come from looking at frames, so they are
    // missing without -analyze_frames. Under -bitexact the long names disappear and the profile
    // prints as its bare number. The interval %+#1 ends reading after one packet.
    const ProbeCase cases[] = {
        {"-show_streams", "d['streams'][0]['display_aspect_ratio'], d['streams'][0]['sample_aspect_ratio']",
         "('4:3', '16:15')"},
        {"-show_streams", "d['streams'][0]['field_order'], d['streams'][0]['color_range']", "('tb', 'pc')"},
        {"-show_streams", "d['streams'][0]['color_space'], d['streams'][0]['chroma_location']", "('bt709', 'left')"},
        {"-show_streams", "d['streams'][0]['pix_fmt'], d['streams'][0]['codec_long_name']",
         "('gray16le', 'framed test video')"},
        {"-bitexact -show_streams -show_format",
         "d['streams'][0]['pix_fmt'], 'codec_long_name' in d['streams'][0], 'format_long_name' in d['format']",
         "('gray16', False, False)"},
        {"-bitexact -show_streams", "d['streams'][0]['profile']", "1"},
        {"-show_streams", "d['streams'][1]['channel_layout'], d['streams'][1]['channels']", "('5.1', 6)"},
        {"-show_streams", "d['streams'][1]['initial_padding'], d['streams'][1]['extradata_size']", "(312, 5)"},
        {"-show_streams -show_data", "d['streams'][1]['extradata'].split()[:3]", "['00000000:', '0102', '0304']"},
        {"-show_streams", "'closed_captions' in d['streams'][0]", "False"},
        {"-show_streams -analyze_frames", "d['streams'][0]['closed_captions'], d['streams'][0]['film_grain']",
         "(1, 0)"},
        {"-show_streams -show_frames -read_intervals %+#1",
         "d['frames'][0]['side_data_list'][0]['side_data_type']", "ATSC A/53 closed captions"},
        {"-show_streams -print_filename shown.name -show_format", "d['format']['filename']", "shown.name"},
        {"-show_streams -noshow_private_data", "'version' in d['streams'][0]", "False"},
        {"-show_streams", "d['streams'][0]['version']", "1"},
    };
    run_cases(dir / "p.tqt", cases, std::size(cases));
}

TEST(SondrixProbe, TileGridGroup)
{
    fs::path dir = make_test_dir("sondrix_group_");
    // Two tiles 4 wide stand side by side and fill the coded width of 8. Showing 7 columns from
    // horizontal offset 1 uses 1 + 7 = 8, the whole coded width. The audio stream stays outside
    // the group, so nb_streams must be 2 although the file has three streams.
    write_text(dir / "g.tqt",
               "tqtest 1\n"
               "stream type=video codec=tqtestvideo tb=1/25 width=4 height=2 format=gray\n"
               "stream type=video codec=tqtestvideo tb=1/25 width=4 height=2 format=gray\n"
               "stream type=audio codec=tqtestaudio tb=1/1000 sample_rate=8000 ch_layout=mono format=s16\n"
               "group type=tile_grid id=9 streams=0,1 tiles=0:0:0,1:4:0 coded_width=8 coded_height=2 width=7 "
               "height=2 hoff=1 voff=0 disposition=default tag:title=grid "
               "sd:5=000001000000000000000000000000000000010000000000000000000000000000000040\n"
               "packet stream=0 pts=0 dts=0 duration=1 flags=K data=00\n");
    // The id 9 prints in hex as 0x9. Each tile names its stream by index and gives its place on
    // the canvas, so 1:4:0 is stream 1 at horizontal offset 4. Selecting stream 1 shortens the
    // list of streams inside the group without removing the group.
    const ProbeCase cases[] = {
        {"-show_stream_groups", "[(g['index'], g['id'], g['nb_streams'], g['type']) for g in d['stream_groups']]",
         "[(0, '0x9', 2, 'Tile Grid')]"},
        {"-show_stream_groups",
         "[(t['stream_index'], t['tile_horizontal_offset']) for t in "
         "d['stream_groups'][0]['components'][0]['subcomponents']]",
         "[(0, 0), (1, 4)]"},
        {"-show_stream_groups", "d['stream_groups'][0]['components'][0]['width'], "
                                "d['stream_groups'][0]['components'][0]['horizontal_offset']",
         "(7, 1)"},
        {"-show_stream_groups",
         "d['stream_groups'][0]['components'][0]['side_data_list'][0]['rotation']", "0"},
        {"-show_stream_groups", "d['stream_groups'][0]['disposition']['default'], d['stream_groups'][0]['tags']",
         "(1, {'title': 'grid'})"},
        {"-show_stream_groups -select_streams 1", "[s['index'] for s in d['stream_groups'][0]['streams']]", "[1]"},
    };
    run_cases(dir / "g.tqt", cases, std::size(cases));
}

TEST(SondrixProbe, TagFailureEndsWithTheError)
{
    fs::path dir = make_test_dir("sondrix_tagfail_");
    write_tqtest(dir / "t.tqt");
    // sv=0 is an option for the json writer, not for the prober. It turns invalid text in a tag
    // from something to be replaced into an error, which has to reach the exit status as well as
    // the output.
    CommandResult r = run_sondrix("-of json=sv=0 -show_format " + (dir / "t.tqt").string(), true);
    EXPECT_EQ(r.status, 1) << r.all;
    EXPECT_NE(r.all.find("Invalid key=value string combination"), std::string::npos) << r.all;
    // Replacing (the default) is no failure.
    EXPECT_EQ(run_sondrix("-of json -show_format " + (dir / "t.tqt").string()).status, 0);
}

TEST(SondrixProbe, ForcedDecoderAndPixelFormats)
{
    fs::path dir = make_test_dir("sondrix_forced_");
    write_wav_with_title(dir / "s.wav", 800, "t");
    // Forces the big-endian PCM decoder on the audio stream in place of the one the file asks for.
    // Decoded samples are in native order, so the format still reads s16. The sample count is only
    // checked to be positive because the packet size is up to the demuxer.
    CommandResult r = run_sondrix("-of json -c:a pcm_s16be -show_frames -read_intervals %+#1 " +
                                  (dir / "s.wav").string());
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(json_query(r.all, "d['frames'][0]['sample_fmt'], d['frames'][0]['nb_samples'] > 0"), "('s16', True)");

    // The list of pixel formats comes from the library, so this run needs no input file.
    CommandResult pf = run_sondrix("-of json -show_pixel_formats");
    ASSERT_EQ(pf.status, 0);
    // log2_chroma_w 1 means chroma at half width. In 4:2:0 each chroma plane has a quarter of the
    // luma samples, so a pixel averages 10 + 2 * 10 / 4 = 15 bits.
    EXPECT_EQ(json_query(pf.all, "[(p['nb_components'], p['log2_chroma_w'], p['bits_per_pixel'], p['flags']['planar'], "
                                 "[c['bit_depth'] for c in p['components']]) for p in d['pixel_formats'] "
                                 "if p['name'] == 'yuv420p10le']"),
              "[(3, 1, 15, 1, [10, 10, 10])]");
    // rgb24 has no chroma planes to subsample, so the entry must be left out altogether, not
    // printed as 0.
    EXPECT_EQ(json_query(pf.all, "[('log2_chroma_w' in p, p['flags']['rgb']) for p in d['pixel_formats'] "
                                 "if p['name'] == 'rgb24']"),
              "[(False, 1)]");
}

} // namespace

namespace {

TEST(SondrixProbe, PacketSideDataFromTheFile)
{
    fs::path dir = make_test_dir("sondrix_psd_");
    // Each sd: item is a type number and its payload in hex. The payloads are kept small enough to
    // check by hand: 0a under type 26 must come back as active format 10.
    write_text(dir / "sd.tqt",
               "tqtest 1\n"
               "stream type=video codec=tqtestvideo tb=1/25 width=64 height=32 format=gray\n"
               "packet stream=0 pts=0 dts=0 duration=1 flags=K data=00 "
               "sd:15=00000000000001027a7a sd:16=616263 sd:19=07 sd:26=0a "
               "sd:36=01000000020000000300000004000000 sd:40=0102030405 sd:6=01020304 sd:22=e803000090010000\n");
    const std::string list = "d['packets'][0]['side_data_list']";
    // The printed order must follow the order of the items in the file, since the checks further
    // down pick entries by position.
    const ProbeCase cases[] = {
        {"-show_packets", "[s['side_data_type'] for s in d['packets'][0]['side_data_list']]",
         "['Matroska BlockAdditional', 'WebVTT ID', 'MPEGTS Stream ID', "
         "'Active Format Description data', 'Frame Cropping', 'EXIF metadata', 'Stereo 3D', "
         "'Content light level metadata']"},
    };
    run_cases(dir / "sd.tqt", cases, std::size(cases));
    CommandResult r = run_sondrix("-of json -show_packets -show_data -show_data_hash md5 " + (dir / "sd.tqt").string());
    ASSERT_EQ(r.status, 0);
    struct Expect {
        const char *expr;
        const char *value;
    };
    // Each expr starts with an index because it is pasted directly behind the first L; further
    // entries have to name L themselves. The block id is big-endian, 1 * 256 + 2 = 258, while the
    // light level e8030000 is little-endian, 3 * 256 + 232 = 1000. The hash is the MD5 of the
    // three bytes abc. The Stereo 3D payload of four bytes is too short, so that entry has its
    // type and nothing else.
    const Expect expects[] = {
        {"[0]['block_additional_id'], L[0]['block_additional_data'].split()[1]", "(258, '7a7a')"},
        {"[1]['data_hash']", "MD5:900150983cd24fb0d6963f7d28e17f72"},
        {"[2]['id'], L[3]['active_format']", "(7, 10)"},
        {"[4]['crop_top'], L[4]['crop_right']", "(1, 4)"},
        {"[5]['size']", "5"},
        {"[6].keys()", "dict_keys(['side_data_type'])"},
        {"[7]['max_content'], L[7]['max_average']", "(1000, 400)"},
    };
    // The lambda binds the long list expression to L once, so that an expr can use it several
    // times. The inner parentheses turn a comma into a tuple: entry 5 becomes (lambda L:
    // (L[5]['size'])) applied to the list.
    for (const Expect &e : expects)
        EXPECT_EQ(json_query(r.all, "(lambda L: (L" + std::string(e.expr) + "))(" + list + ")"), e.value) << e.expr;
}

} // namespace
