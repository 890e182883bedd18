/*
 * Runs the listing commands against a catalogue of fixture codecs, formats, filters and devices,
 * and checks legends, flag columns, padding and order. Most checks go through run, which captures
 * standard output and also expects a zero return. Since the real registries are listed too, tests
 * look for single lines or compare offsets instead of matching the entire output. The device test
 * additionally swaps the device query operations and the log level, both process-wide, and
 * restores them at its end.
 */
#include <gtest/gtest.h>

#include "opt_common_fixture.h"
#include "tqcodec/codec_desc.h"

namespace {

struct Listings : testing::Test {
    void SetUp() override { register_fixture_catalogue(); }
};

// Works for every handler with this signature, and a null argument means the option was given
// without a value. A call that is expected to fail cannot go through here, because a non-zero
// result is recorded as a test failure.
std::string run(int (*handler)(void *, const char *, const char *), const char *arg = nullptr)
{
    int ret = 1;
    std::string out = capture_stdout([&] { ret = handler(nullptr, "list", arg); });
    EXPECT_EQ(ret, 0);
    return out;
}

// The search may match only at position 0, so it never scans the rest of the text.
bool starts_with(const std::string &s, const std::string &prefix) { return s.rfind(prefix, 0) == 0; }

} // namespace

TEST_F(Listings, CodecsMergeDecodersAndEncodersOnTheDescriptorLine)
{
    std::string out = run(list_codecs);
    ASSERT_TRUE(starts_with(out, "Codecs:\n D..... = Decoding supported\n .E.... = Encoding supported\n"
                                 " ..V... = Video codec\n ..A... = Audio codec\n ..S... = Subtitle codec\n"
                                 " ..D... = Data codec\n ..T... = Attachment codec\n"
                                 " ...I.. = Intra frame-only codec\n ....L. = Lossy compression\n"
                                 " .....S = Lossless compression\n -------\n"))
        << out;
    // The property letters are taken from the descriptor itself, so the expected line stays right
    // whatever properties the library assigns to this codec.
    const TQCodecDescriptor *d = tqcodec_descriptor_get(TQ_CODEC_ID_CODEC2);
    ASSERT_NE(d, nullptr);
    char line[256];
    snprintf(line, sizeof(line), " DEA%c%c%c codec2               %s (decoders: codec2 kxfix_codec2) (encoders: kxfix_codec2enc)",
             (d->props & 1) ? 'I' : '.', (d->props & 2) ? 'L' : '.', (d->props & 4) ? 'S' : '.',
             d->long_name ? d->long_name : "");
    // Two decoders and one encoder share this codec, yet they must give a single line. Their names
    // are listed in brackets because they are not all simply "codec2".
    EXPECT_EQ(count_lines(out, line), 1) << out;
    // Sorted by media type, then by name: every video line comes before every audio line.
    std::string entries = out.substr(out.find(" -------\n"));
    EXPECT_LT(entries.rfind("\n ..V"), entries.find("\n ..A")) << out;
    EXPECT_LT(out.find(" pcm_s16be "), out.find(" pcm_s16le ")) << out;
}

TEST_F(Listings, DecodersAndEncodersShowCapabilitiesAndTheirCodec)
{
    std::string dec = run(list_decoders);
    ASSERT_TRUE(starts_with(dec, "Decoders:\n V..... = Video\n A..... = Audio\n S..... = Subtitle\n"
                                 " .F.... = Frame-level multithreading\n ..S... = Slice-level multithreading\n"
                                 " ...X.. = Codec is experimental\n ....B. = Supports draw_horiz_band\n"
                                 " .....D = Supports direct rendering method 1\n ------\n"))
        << dec;
    // The flags read as audio, frame threads, slice threads and direct rendering. This decoder has
    // the same name as its codec, so no "(codec ...)" suffix follows; the next one differs and
    // gets it.
    EXPECT_EQ(count_lines(dec, " AFS..D codec2               fixture speech decoder"), 1) << dec;
    EXPECT_EQ(count_lines(dec, " A..X.. kxfix_codec2         second fixture decoder (codec codec2)"), 1) << dec;
    EXPECT_LT(dec.find(" codec2 "), dec.find(" kxfix_codec2 ")); // registry order within one descriptor
    std::string enc = run(list_encoders);
    EXPECT_TRUE(starts_with(enc, "Encoders:\n")) << enc;
    // The long name is empty. Its 15-letter name is padded to 20, then come the separator and the
    // space before the bracket, which makes seven spaces in a row.
    EXPECT_EQ(count_lines(enc, " A..... kxfix_codec2enc       (codec codec2)"), 1) << enc;
}

TEST_F(Listings, FormatsMergeMuxerAndDemuxerAndMarkDevices)
{
    std::string out = run(list_formats);
    ASSERT_TRUE(starts_with(out, "Formats:\n D.. = Demuxing supported\n .E. = Muxing supported\n"
                                 " ..d = Is a device\n ---\n"))
        << out;
    // A muxer and a demuxer of the same name are merged into one row with both letters set,
    // whereas the separate muxer and demuxer listings below show only their own letter.
    EXPECT_EQ(count_lines(out, " DE  kxfix           KX fixture format"), 1) << out;
    EXPECT_EQ(count_lines(out, " D d kxfix_asrc       "), 1) << out;
    EXPECT_EQ(count_lines(out, "  Ed kxfix_vsink     fixture screen"), 1) << out;
    std::string muxers = run(list_muxers);
    EXPECT_EQ(count_lines(muxers, "  E  kxfix           KX fixture format"), 1) << muxers;
    // kxfix_asrc is input only, so it must not turn up among the muxers; kxfix_vsink is the
    // opposite case for the demuxers.
    EXPECT_EQ(muxers.find("kxfix_asrc"), std::string::npos);
    std::string demuxers = run(list_demuxers);
    EXPECT_EQ(count_lines(demuxers, " D   kxfix           KX fixture format"), 1) << demuxers;
    EXPECT_EQ(demuxers.find("kxfix_vsink"), std::string::npos);
    std::string devices = run(list_devices);
    ASSERT_TRUE(starts_with(devices, "Devices:\n D. = Demuxing supported\n .E = Muxing supported\n ---\n"))
        << devices;
    // This listing has no device column, so only the D and E positions come before the name.
    EXPECT_EQ(count_lines(devices, " D  kxfix_asrc       "), 1) << devices;
    EXPECT_EQ(count_lines(devices, " D  kxfix_vsrc      fixture camera"), 1) << devices;
    // The surrounding spaces keep the search from matching names that merely begin with kxfix,
    // such as the two devices just found.
    EXPECT_EQ(devices.find(" kxfix "), std::string::npos) << devices;
    // Names come out in byte order, each once.
    EXPECT_LT(out.find(" kxfix "), out.find(" kxfix_asrc "));
    EXPECT_LT(out.find(" kxfix_asrc "), out.find(" kxfix_vsink "));
}

TEST_F(Listings, FiltersShowPadLettersWithTheSixtyLetterCap)
{
    std::string out = run(list_filters);
    ASSERT_TRUE(starts_with(out, "Filters:\n  T.. = Timeline support\n  .S. = Slice threading\n"
                                 "  A = Audio input/output\n  V = Video input/output\n"
                                 "  N = Dynamic number and/or type of input/output\n"
                                 "  | = Source or sink filter\n  ------\n"))
        << out;
    // The filter has 61 video inputs, but only 60 letters are printed before the arrow. It has no
    // outputs, which the bar shows.
    EXPECT_EQ(count_lines(out, " .. kxfix_many        " + std::string(60, 'V') + "->| sixty-one inputs"), 1) << out;
    // One audio input gives A, and outputs that depend on the options give N instead of a list of
    // letters. T and S mark timeline and slice threading support.
    EXPECT_EQ(count_lines(out, " TS kxfix_dyn         A->N       dynamic outputs"), 1) << out;
    EXPECT_EQ(count_lines(out, " .. kxfix_src         |->V       "), 1) << out;
}

TEST_F(Listings, BitstreamFiltersAndProtocols)
{
    std::string bsfs = run(list_bitstream_filters);
    EXPECT_TRUE(starts_with(bsfs, "Bitstream filters:\n")) << bsfs;
    EXPECT_EQ(count_lines(bsfs, "null"), 1) << bsfs;
    EXPECT_EQ(bsfs.substr(bsfs.size() - 2), "\n\n");
    std::string protocols = run(list_protocols);
    EXPECT_TRUE(starts_with(protocols, "Supported file protocols:\nInput:\n  ")) << protocols;
    size_t output = protocols.find("\nOutput:\n");
    ASSERT_NE(output, std::string::npos);
    EXPECT_NE(protocols.find("  file\n"), std::string::npos);
    // Starting at the Output heading makes this a check of the second section, even though the
    // same line also occurs under Input.
    EXPECT_NE(protocols.find("  file\n", output), std::string::npos);
}

TEST_F(Listings, ValueTables)
{
    std::string pix = run(list_pixel_formats);
    EXPECT_TRUE(starts_with(pix, "Pixel formats:\nI.... = Supported Input  format for conversion\n"
                                 ".O... = Supported Output format for conversion\n..H.. = Hardware accelerated format\n"
                                 "...P. = Paletted format\n....B = Bitstream format\n"
                                 "FLAGS NAME            NB_COMPONENTS BITS_PER_PIXEL BIT_DEPTHS\n-----\n"))
        << pix;
    // Twelve bits per pixel come from 8 bits of luma plus two chroma planes of 8 bits at a quarter
    // of the resolution: 8 + 2 + 2.
    EXPECT_NE(pix.find(" yuv420p                3             12      8-8-8\n"), std::string::npos) << pix;
    // The search text begins at the P column, which leaves the input and output conversion flags
    // unchecked for this format and for monob.
    EXPECT_NE(pix.find("P. pal8                   1              8      8\n"), std::string::npos) << pix;
    EXPECT_NE(pix.find("B monob                  1              1      1\n"), std::string::npos) << pix;
    EXPECT_NE(pix.find("..H.. vaapi "), std::string::npos) << pix;

    std::string layouts = run(list_channel_layouts);
    EXPECT_TRUE(starts_with(layouts, "Individual channels:\nNAME           DESCRIPTION\nFL             front left\n"))
        << layouts;
    // No channel may be listed under a placeholder name of this kind.
    EXPECT_EQ(layouts.find("USR"), std::string::npos);
    EXPECT_NE(layouts.find("\nStandard channel layouts:\nNAME           DECOMPOSITION\nmono           FC\n"
                           "stereo         FL+FR\n"),
              std::string::npos)
        << layouts;

    std::string samples = run(list_sample_formats);
    EXPECT_EQ(std::count(samples.begin(), samples.end(), '\n'), 13);
    // The newline before and the space after the name keep longer names such as s16p from
    // satisfying the check.
    EXPECT_NE(samples.find("\ns16 "), std::string::npos) << samples;

    std::string dispositions = run(list_dispositions);
    EXPECT_TRUE(starts_with(dispositions, "default\n")) << dispositions;
    EXPECT_EQ(count_lines(dispositions, "attached_pic"), 1) << dispositions;

    std::string colors = run(list_colors);
    EXPECT_TRUE(starts_with(colors, "name                             #RRGGBB\n")) << colors;
    EXPECT_EQ(count_lines(colors, "AliceBlue                        #f0f8ff"), 1) << colors;
}

TEST_F(Listings, SourcesAndSinksQueryTheDevicesWithTheirOptions)
{
    // The fixture operations answer with fixed devices and record each query, so the result does
    // not depend on the hardware present.
    const DeviceListOps *previous = set_device_list_ops(&fixture_device_ops);
    int level = tq_log_get_level();
    // Set to a known value so that the checks further down can tell whether the handler puts the
    // level back.
    tq_log_set_level(LOG_LEVEL_DEBUG);

    std::string all = run(list_device_sources);
    // Without a name, every source device is asked in turn. The failure of kxfix_vsrc is printed
    // and does not make the whole call fail, since run still expects zero. The star marks the
    // default device, and a device without media types shows "none".
    EXPECT_EQ(all, "\nDevice name is not provided.\n"
                   "You can pass devicename[,opt1=val1[,opt2=val2...]] as an argument.\n\n"
                   "Auto-detected sources for kxfix_asrc:\n"
                   "  hw:0 [Built-in microphone] (audio)\n"
                   "* hw:1 [Headset] (audio, video, unknown)\n"
                   "  null [Nothing] (none)\n"
                   "Auto-detected sources for kxfix_vsrc:\n"
                   "Cannot list sources: Input/output error\n");
    EXPECT_EQ(tq_log_get_level(), LOG_LEVEL_DEBUG); // restored

    // The first comma ends the device name and colons separate the options after it. So "k=v:x=y"
    // gives two options, while in "k=v,x=y" the second comma belongs to the value and gives one. A
    // trailing comma with nothing behind it gives none.
    struct Case {
        const char *arg;
        std::vector<std::string> options;
    } cases[] = {
        {"kxfix_asrc,k=v:x=y", {"k=v", "x=y"}},
        {"kxfix_asrc,k=v,x=y", {"k=v,x=y"}},
        {"kxfix_asrc", {}},
        {"kxfix_asrc,", {}},
    };
    for (const Case &c : cases) {
        // Cleared so that the count and the recorded options come from this argument only.
        device_query = {};
        std::string out = run(list_device_sources, c.arg);
        EXPECT_EQ(device_query.queries, 1) << c.arg;
        EXPECT_EQ(device_query.device, "kxfix_asrc") << c.arg;
        EXPECT_EQ(device_query.options, c.options) << c.arg;
        EXPECT_TRUE(starts_with(out, "Auto-detected sources for kxfix_asrc:\n")) << out;
    }
    // The graph device is never asked for sources.
    device_query = {};
    EXPECT_EQ(run(list_device_sources, "ltqfi"), "");
    EXPECT_EQ(device_query.queries, 0);

    EXPECT_EQ(run(list_device_sinks, "kxfix_vsink"), "Auto-detected sinks for kxfix_vsink:\n  :0 [Screen] (video)\n");
    int ret = 0;
    // Called directly because an option without '=' must give a negative result, which run would
    // report as a failure.
    capture_stdout([&] { ret = list_device_sinks(nullptr, "sinks", "kxfix_vsink,novalue"); });
    EXPECT_LT(ret, 0);
    EXPECT_EQ(tq_log_get_level(), LOG_LEVEL_DEBUG); // restored after a failure too

    // Both globals go back to what they were before the test, so later tests see the earlier level
    // and device operations.
    tq_log_set_level(level);
    set_device_list_ops(previous);
}
