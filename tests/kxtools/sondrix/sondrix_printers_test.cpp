// Packet and frame printers on records built in memory.
#include <gtest/gtest.h>

#include <cstring>

#include "sondrix_support.h"
#include "tqcodec/packet.h"
#include "tqformat/iamf_group.h"
#include "tqformat/tqformat.h"
#include "tqutil/frame.h"
#include "tqutil/mem.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"

namespace {

// One container with a video stream (1/25) and an audio stream (1/1000).
class PrinterFixture : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so every test starts with an unused packet, an
    // unused frame and default settings. The order of the two tqformat_new_stream calls matters:
    // video becomes stream 0 and audio stream 1, and a test that sets stream_index relies on this.
    void SetUp() override
    {
        sondrix_reset_settings();
        fmt = tqformat_alloc_context();
        video = tqformat_new_stream(fmt, nullptr);
        video->codecpar->codec_type = TQMEDIA_TYPE_VIDEO;
        video->time_base = {1, 25};
        audio = tqformat_new_stream(fmt, nullptr);
        audio->codecpar->codec_type = TQMEDIA_TYPE_AUDIO;
        audio->time_base = {1, 1000};
        pkt = tq_packet_alloc();
        frame = tq_frame_alloc();
    }
    // Runs even when an ASSERT ends the test body early, so the records are released and a setting
    // changed by a test, such as sondrix.show_data, does not reach the next one. The two stream
    // pointers are not freed here because they belong to the container.
    void TearDown() override
    {
        tq_frame_free(&frame);
        tq_packet_free(&pkt);
        tqformat_free_context(fmt);
        sondrix_reset_settings();
    }
    // Prints the current state of pkt through a fresh BufferPrinter, so a test can change the
    // packet and call again without earlier text mixed in. With show_optional 1 an entry without a
    // value prints as N/A; -1 leaves the choice to the formatter.
    std::string packet_text(int show_optional = 1, const TQTextFormatterDesc *formatter = &tqtextformatter_default)
    {
        BufferPrinter p(show_optional, formatter);
        print_packet(p.tfc(), pkt, fmt);
        return p.text();
    }
    std::string frame_text(TQStream *st)
    {
        BufferPrinter p;
        print_frame(p.tfc(), frame, st, fmt);
        return p.text();
    }
    TQFormatContext *fmt = nullptr;
    TQStream *video = nullptr, *audio = nullptr;
    TQPacket *pkt = nullptr;
    TQFrame *frame = nullptr;
};

TEST_F(PrinterFixture, PacketFlagsAndMissingValues)
{
    struct FlagCase {
        int flags;
        const char *text;
    };
    // Each flag has a fixed position, K then D then C, and an unset flag leaves an underscore
    // there. Key plus corrupt is therefore K_C, not KC.
    const FlagCase cases[] = {{TQ_PKT_FLAG_KEY | TQ_PKT_FLAG_CORRUPT, "K_C"},
                              {TQ_PKT_FLAG_DISCARD, "_D_"},
                              {0, "___"},
                              {TQ_PKT_FLAG_KEY | TQ_PKT_FLAG_DISCARD | TQ_PKT_FLAG_CORRUPT, "KDC"}};
    for (const FlagCase &c : cases) {
        pkt->flags = c.flags;
        EXPECT_EQ(entry_value(packet_text(), "flags"), c.text);
    }
    // Index 1 picks the audio stream with its 1/1000 time base, so dts 40 gives 40 / 1000 =
    // 0.040000 seconds. pts, duration and pos keep their values from allocation, which count as
    // missing.
    pkt->stream_index = 1;
    pkt->dts = 40;
    std::string text = packet_text();
    EXPECT_EQ(entry_value(text, "codec_type"), "audio");
    EXPECT_EQ(entry_value(text, "pts"), "N/A");
    EXPECT_EQ(entry_value(text, "pts_time"), "N/A");
    EXPECT_EQ(entry_value(text, "dts_time"), "0.040000");
    EXPECT_EQ(entry_value(text, "duration"), "N/A");
    EXPECT_EQ(entry_value(text, "pos"), "N/A");
    // In auto mode json leaves the optional entries out.
    std::string hidden = packet_text(-1, &tqtextformatter_json);
    // The key is searched with both quotes so that a longer name such as pts_time cannot match.
    EXPECT_EQ(hidden.find("\"pts\""), std::string::npos) << hidden;
    EXPECT_EQ(hidden.find("\"pos\""), std::string::npos) << hidden;
    EXPECT_NE(hidden.find("\"dts\": 40,"), std::string::npos) << hidden;
}

TEST_F(PrinterFixture, PacketDataDumpStartsOnANewLine)
{
    ASSERT_EQ(tq_new_packet(pkt, 4), 0);
    memcpy(pkt->data, "\x01\x02\x03\x04", 4);
    sondrix.show_data = 1;
    std::string text = packet_text();
    EXPECT_NE(text.find("\ndata=\n00000000: 0102 0304"), std::string::npos) << text;
    EXPECT_EQ(entry_value(text, "size"), "4");
}

TEST_F(PrinterFixture, PacketTagsComeFromTheStringMetadata)
{
    // sizeof counts the NUL that ends the literal, so the last value is terminated like the
    // others: 5 bytes for lang, 3 for en, 4 for key and 6 for value make 18.
    static const char tags[] = "lang\0en\0key\0value";
    // The packet gets a heap copy, since the block is released along with the packet and a static
    // array could not be freed.
    ASSERT_EQ(tq_packet_add_side_data(pkt, TQ_PKT_DATA_STRINGS_METADATA,
                                      (uint8_t *)tq_memdup(tags, sizeof(tags)), sizeof(tags)),
              0);
    // Tags need their section selected. The mark has to come before take_show_decisions, whose
    // result goes into the global show that is in force when the packet is printed.
    mark_section_selection(SECTION_ID_PACKET_TAGS, 1, nullptr);
    show = take_show_decisions();
    std::string text = packet_text();
    EXPECT_NE(text.find("TAG:lang=en\nTAG:key=value\n"), std::string::npos) << text;
    EXPECT_EQ(entry_value(text, "side_data_type"), "Strings Metadata");
    // A block whose last value is not terminated unpacks to nothing.
    pkt->side_data[0].size -= 1;
    // At 17 bytes the last value has lost its NUL. The whole block is dropped, not just the broken
    // pair, so even the complete lang=en must be missing.
    EXPECT_EQ(packet_text().find("TAG:"), std::string::npos);
}

TEST_F(PrinterFixture, PixelFormatNamesUnderBitexact)
{
    struct PixCase {
        int fmt;
        int bitexact;
        const char *text;
    };
    // Bitexact output must not depend on byte order, so the le or be ending goes: gray16le becomes
    // gray16. yuv420p has no such ending and stays as it is, and a format without a name prints
    // unknown in place of a null string.
    const PixCase cases[] = {
        {TQ_PIX_FMT_GRAY16LE, 0, "gray16le"}, {TQ_PIX_FMT_GRAY16LE, 1, "gray16"},
        {TQ_PIX_FMT_YUV420P10BE, 1, "yuv420p10"}, {TQ_PIX_FMT_YUV420P, 1, "yuv420p"},
        {TQ_PIX_FMT_NONE, 1, "unknown"},
    };
    for (const PixCase &c : cases) {
        sondrix.bitexact = c.bitexact;
        BufferPrinter p;
        // print_pixel_format_name writes a single entry and opens no section itself, so the test
        // supplies one around the call.
        tqtext_begin_section(p.tfc(), nullptr, SECTION_ID_STREAM);
        print_pixel_format_name(p.tfc(), "pix_fmt", c.fmt);
        tqtext_end_section(p.tfc());
        EXPECT_EQ(entry_value(p.text(), "pix_fmt"), c.text) << c.fmt;
    }
}

TEST_F(PrinterFixture, FrameWithoutPacketRecordOrLayout)
{
    frame->format = TQ_SAMPLE_FMT_S16;
    frame->nb_samples = 10;
    // An unspecified order carries a channel count but no speaker positions. The count must still
    // print as 3 while the layout name falls back to unknown.
    frame->ch_layout.order = TQ_CHANNEL_ORDER_UNSPEC;
    frame->ch_layout.nb_channels = 3;
    std::string text = frame_text(audio);
    EXPECT_EQ(entry_value(text, "pkt_pos"), "N/A");
    EXPECT_EQ(entry_value(text, "pkt_size"), "N/A");
    EXPECT_EQ(entry_value(text, "channel_layout"), "unknown");
    EXPECT_EQ(entry_value(text, "channels"), "3");
    EXPECT_EQ(entry_value(text, "sample_fmt"), "s16");
}

TEST_F(PrinterFixture, FrameLogsKeepTheirLevelAndAllowNoContext)
{
    // The threshold keeps entries at INFO or more severe. Of the three queued below, INFO and
    // WARNING pass and DEBUG is dropped.
    sondrix.show_log = LOG_LEVEL_INFO;
    {
        // The guard lives in its own block so that the mutex is free again before frame_text runs.
        // std::mutex is not recursive: a printer that locks it on this thread would hang if the
        // test still held it.
        std::lock_guard<std::mutex> guard(captured_log_mutex);
        CapturedLogEntry plain{};
        plain.level = LOG_LEVEL_INFO;
        // A lone 0xff byte is not valid UTF-8. It must come out as the replacement character
        // U+FFFD, the bytes ef bf bd expected below, with the text around it unchanged.
        plain.message = "bytes \xff from the file";
        captured_log.push_back(plain);
        CapturedLogEntry chatty{};
        chatty.level = LOG_LEVEL_DEBUG;
        chatty.message = "too detailed";
        captured_log.push_back(chatty);
        CapturedLogEntry named{};
        named.level = LOG_LEVEL_WARNING;
        named.has_context = true;
        named.context = "dec";
        named.has_parent = true;
        named.parent_context = "demux";
        named.parent_category = 4;
        named.message = "warned";
        captured_log.push_back(named);
    }
    frame->format = TQ_PIX_FMT_GRAY8;
    std::string text = frame_text(video);
    EXPECT_EQ(count_of(text, "[LOG]"), 2u) << text;
    EXPECT_EQ(entry_value(text, "context"), "N/A");
    EXPECT_EQ(entry_value(text, "message"), "bytes \xef\xbf\xbd from the file");
    EXPECT_EQ(text.find("too detailed"), std::string::npos);
    // The level prints as its number, 24 for a warning. The category is 0 because the entry was
    // value-initialised and the test sets only parent_category.
    EXPECT_NE(text.find("context=dec\nlevel=24\ncategory=0\nparent_context=demux\nparent_category=4\n"),
              std::string::npos)
        << text;
    // Printing a frame empties the queue, including the DEBUG entry that was left out of the text;
    // otherwise it would turn up again with a later frame.
    std::lock_guard<std::mutex> guard(captured_log_mutex);
    EXPECT_TRUE(captured_log.empty());
}

TEST(SondrixCapture, TheCapturedLogIsBounded)
{
    // QUIET silences the default callback during the first loop. It stays in force during the
    // second loop too, which shows that capture_log_message records messages whatever the log
    // level is.
    tq_log_set_level(LOG_LEVEL_QUIET);
    for (size_t i = 0; i < CAPTURED_LOG_MAX_ENTRIES + 10; i++)
        tq_log(nullptr, LOG_LEVEL_INFO, "line %zu\n", i);  // through the default callback: not captured
    tq_log_set_callback(capture_log_message);
    for (size_t i = 0; i < CAPTURED_LOG_MAX_ENTRIES + 10; i++)
        tq_log(nullptr, LOG_LEVEL_INFO, "line %zu\n", i);
    // The callback is put back before the mutex is taken, so no message can be captured while the
    // queue is being inspected.
    tq_log_set_callback(tq_log_default_callback);
    tq_log_set_level(LOG_LEVEL_INFO);
    std::lock_guard<std::mutex> guard(captured_log_mutex);
    // This is an upper bound, not an exact size: the test leaves open how many old entries are
    // discarded when the limit is reached.
    EXPECT_LE(captured_log.size(), CAPTURED_LOG_MAX_ENTRIES);
    ASSERT_FALSE(captured_log.empty());
    // The newest entry is kept, without its line feed; the oldest gave way.
    EXPECT_EQ(captured_log.back().message, "line " + std::to_string(CAPTURED_LOG_MAX_ENTRIES + 9));
    EXPECT_NE(captured_log.front().message, "line 0");
    EXPECT_FALSE(captured_log.back().has_context);
    // This test has no fixture to clean up after it, so it empties the shared queue itself, still
    // under the lock.
    captured_log.clear();
}

} // namespace

namespace {

// The log callback is a plain function that cannot capture locals, so the count lives at namespace
// scope. A test must set it to zero before installing the callback.
int deep_level_warnings;
// Looks at the format string before its arguments are filled in, so the searched words must stand
// literally in the format. Lower numbers are more severe, hence the <= comparison.
void count_level_warnings(void *, int level, const char *fmt, va_list)
{
    if (level <= LOG_LEVEL_WARNING && strstr(fmt, "nesting too deep"))
        deep_level_warnings++;
}

// A mix presentation whose submix element carries a mix configuration with subblocks: its
// blocks would need a thirteenth level, which the text context does not have.
TEST(SondrixStreamGroups, IamfMixPresentationStaysBalanced)
{
    sondrix_reset_settings();
    mark_section_selection(SECTION_ID_STREAM_GROUPS, 1, nullptr);
    show = take_show_decisions();
    TQFormatContext *fmt = tqformat_alloc_context();
    fmt->iformat = tq_find_input_format("tqtest");
    TQStream *st = tqformat_new_stream(fmt, nullptr);
    st->codecpar->codec_type = TQMEDIA_TYPE_AUDIO;
    TQStreamGroup *g = tqformat_stream_group_create(fmt, TQ_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION, nullptr);
    ASSERT_TRUE(g);
    ASSERT_EQ(tqformat_stream_group_add_stream(g, st), 0);
    TQIAMFMixPresentation *mix = g->params.iamf_mix_presentation;
    tq_dict_set(&mix->annotations, "en-us", "Mix \xff", 0);
    TQIAMFSubmix *submix = tq_iamf_mix_presentation_add_submix(mix);
    TQIAMFSubmixElement *element = tq_iamf_submix_add_element(submix);
    size_t size;
    // The element gets two subblocks and the output mix one. The different numbers let the counts
    // below tell which of the two configurations printed its blocks.
    element->element_mix_config = tq_iamf_param_definition_alloc(TQ_IAMF_PARAMETER_DEFINITION_MIX_GAIN, 2, &size);
    submix->output_mix_config = tq_iamf_param_definition_alloc(TQ_IAMF_PARAMETER_DEFINITION_MIX_GAIN, 1, &size);
    TQIAMFSubmixLayout *layout = tq_iamf_submix_add_layout(submix);
    tq_channel_layout_default(&layout->sound_system, 2);

    ProbeInputFile ifile{};
    ifile.fmt_ctx = fmt;
    // The counters are indexed by stream, so one entry is needed for the single stream, and it has
    // to be marked as selected.
    ifile.counters.resize(1);
    ifile.counters[0].selected = 1;
    deep_level_warnings = 0;
    tq_log_set_callback(count_level_warnings);
    std::string text;
    {
        BufferPrinter p(1, &tqtextformatter_json);
        EXPECT_EQ(print_stream_groups(p.tfc(), &ifile), 0);
        tqtext_end_section(p.tfc());
        text = p.text();
    }
    tq_log_set_callback(tq_log_default_callback);
    // One warning stands for the whole list that was too deep; a warning for each of the element's
    // two subblocks would give 2.
    EXPECT_EQ(deep_level_warnings, 1);
    // Well formed, the annotation validated, the submix element present with its mix
    // configuration but without the subblocks that lay too deep; the output mix
    // configuration's subblock is there.
    EXPECT_EQ(json_query(text, "len(d['stream_groups'])"), "1") << text;
    // Both mix configurations report how many subblocks they have, which gives 2. A
    // subblock_duration comes only from a block that was really printed, so just the output mix
    // contributes one.
    EXPECT_EQ(count_of(text, "\"nb_subblocks\""), 2u);
    EXPECT_EQ(count_of(text, "\"subblock_duration\""), 1u);
    EXPECT_NE(text.find("\"en-us\": \"Mix \xef\xbf\xbd\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"sound_system\": \"stereo\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"type\": \"IAMF Mix Presentation\""), std::string::npos) << text;
    tqformat_free_context(fmt);
    sondrix_reset_settings();
}

} // namespace
