// What other Matroska readers need from a track and a file: the WebVTT header and cue
// layout of each mapping, languages in both fields, chapter ends and languages, and one
// default track of each kind. Checked through this library and through mkvtoolnix.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../../../libs/tqformat/src/ebml.h"
#include "../../../libs/tqformat/src/matroska.h"
#include "format_test_support.h"
#include "matroska_support.h"
#include "tqcodec/packet.h"
#include "tqutil/error.h"
#include "tqutil/mathematics.h"
#include "tqutil/media_names.h"
#include "tqutil/mem.h"

namespace {

// The tests make Matroska and WebM bytes in memory, through the muxer (webvtt_file,
// copy_with_chapters) or element by element (bcp47_file), and read them back through MemInput.
// They then hand the same kind of bytes to mkvmerge and mkvextract by way of temporary files, so a
// mistake shared by this library's writer and reader would still show. In the chapter test the
// library's own checks come before the skip, so a machine without mkvtoolnix still runs them.
class MatroskaTrackHeaders : public testing::Test {
protected:
    // Runs once before the first test of the suite, because opening a file by the names "matroska"
    // and "webm" relies on the formats being registered.
    static void SetUpTestSuite() { matroska_register_formats(); }
};

// The shell returns a nonzero status when the program cannot be found, so 0 means that mkvmerge
// both exists and ran.
bool have_mkvtoolnix() { return std::system("mkvmerge --version > /dev/null 2>&1") == 0; }


// mkvmerge's view of a file: per track "type codec_id language language_ietf default".
std::string identify(const std::string &bytes, const char *name)
{
    std::string path = temp_path(name);
    write_file(path, bytes);
    int status = 0;
    // The script sits inside single quotes for the shell, so it may use double quotes only. Each
    // \n is a real line break for Python, and the single leading spaces are the loop body's
    // indentation. A missing language_ietf prints as "-", and int() turns the default flag into 0
    // or 1.
    std::string out = run_command("mkvmerge -J '" + path +
                              "' | python3 -c 'import json,sys\nd=json.load(sys.stdin)\n"
                              "for t in d[\"tracks\"]:\n p=t[\"properties\"]\n"
                              " print(t[\"type\"],p[\"codec_id\"],p.get(\"language\"),p.get(\"language_ietf\",\"-\"),"
                              "int(p.get(\"default_track\",False)))\n"
                              "print(\"errors\",len(d[\"errors\"]))'",
                          &status);
    // A pipeline's status is that of its last command, here python3, which fails when mkvmerge
    // hands it no valid JSON.
    EXPECT_EQ(status, 0) << out;
    std::remove(path.c_str());
    return out;
}

// Returns void because gtest's fatal assertions need a void function; the null check has to stop
// before the memcpy.
void add_side_text(TQPacket *pkt, TQPacketSideDataType type, const std::string &text)
{
    // The side data is exactly as long as the text, with no terminating zero, so readers must go
    // by its size as side_text does.
    uint8_t *sd = tq_packet_new_side_data(pkt, type, text.size());
    ASSERT_NE(sd, nullptr);
    memcpy(sd, text.data(), text.size());
}

// Two WebVTT cues, the first with an identifier and settings, written with format_name.
std::string webvtt_file(const char *format_name, const char *header)
{
    TQFormatContext *o = mem_output_open(format_name);
    // EXPECT and not ASSERT, since a function returning a string cannot use fatal assertions.
    EXPECT_NE(o, nullptr);
    TQStream *st = tqformat_new_stream(o, nullptr);
    st->codecpar->codec_type = TQMEDIA_TYPE_SUBTITLE;
    st->codecpar->codec_id = TQ_CODEC_ID_WEBVTT;
    st->time_base = TQRational{1, 1000};
    // With a null header the stream has no extradata at all, which leaves the muxer to supply the
    // WEBVTT header itself.
    if (header) {
        size_t n = strlen(header);
        // The buffer is longer than the header by the padding, zeroed by tq_mallocz, while
        // extradata_size counts only the header's n bytes. Counting the padding too would put zero
        // bytes into the header.
        st->codecpar->extradata = static_cast<uint8_t *>(tq_mallocz(n + TQ_INPUT_BUFFER_PADDING_SIZE));
        memcpy(st->codecpar->extradata, header, n);
        st->codecpar->extradata_size = (int)n;
    }
    EXPECT_EQ(tqformat_write_header(o, nullptr), 0);
    struct Cue {
        int64_t start;
        // id and settings are given together or not at all: the loop below tests only id before it
        // uses both.
        const char *text, *id, *settings;
    } cues[] = {{1000, "Hello", "cue1", "align:start"}, {3000, "World", nullptr, nullptr}};
    for (const Cue &c : cues) {
        TQPacket *pkt = tq_packet_alloc();
        tq_new_packet(pkt, (int)strlen(c.text));
        memcpy(pkt->data, c.text, strlen(c.text));
        pkt->pts = pkt->dts = c.start;
        // Times are in milliseconds, so the first cue runs from 1000 to 1000 + 1000 = 2000, which
        // mkvextract prints as 00:00:01.000 --> 00:00:02.000.
        pkt->duration = 1000;
        pkt->time_base = TQRational{1, 1000};
        pkt->flags = TQ_PKT_FLAG_KEY;
        if (c.id) {
            add_side_text(pkt, TQ_PKT_DATA_WEBVTT_IDENTIFIER, c.id);
            add_side_text(pkt, TQ_PKT_DATA_WEBVTT_SETTINGS, c.settings);
        }
        EXPECT_EQ(tq_interleaved_write_frame(o, pkt), 0);
        tq_packet_free(&pkt);
    }
    // The trailer completes the file, so it has to be written before mem_output_close hands back
    // the bytes.
    EXPECT_EQ(tq_write_trailer(o), 0);
    return mem_output_close(&o);
}

std::string side_text(const TQPacket *pkt, TQPacketSideDataType type)
{
    size_t size = 0;
    const uint8_t *sd = tq_packet_get_side_data(pkt, type, &size);
    // "-" marks side data that is absent, which keeps it apart from side data that is present but
    // empty.
    return sd ? std::string(reinterpret_cast<const char *>(sd), size) : "-";
}

TEST_F(MatroskaTrackHeaders, WebvttCuesKeepTextIdentifierAndSettingsInBothMappings)
{
    for (const char *format : {"matroska", "webm"}) {
        // Both files are opened with the "matroska" demuxer; only the muxer's name differs, and
        // the packets must come out the same.
        MemInput in(webvtt_file(format, nullptr), "matroska");
        ASSERT_EQ(in.open_ret, 0) << format;
        ASSERT_EQ(in.ctx->nb_streams, 1u);
        EXPECT_EQ(in.ctx->streams[0]->codecpar->codec_id, TQ_CODEC_ID_WEBVTT) << format;
        EXPECT_EQ(in.ctx->streams[0]->codecpar->codec_type, TQMEDIA_TYPE_SUBTITLE) << format;
        TQPacket *pkt = tq_packet_alloc();
        std::vector<std::string> got;
        // Any negative return ends the loop. A read error in the middle is not lost, since the
        // comparison after the loop would then miss a cue.
        while (tq_read_frame(in.ctx, pkt) >= 0) {
            // Joins text, identifier, settings and raw block additions into one string per cue.
            // The last field has to be "-": the additions reach the caller as identifier and
            // settings, not a second time in raw form.
            got.push_back(std::string(reinterpret_cast<const char *>(pkt->data), pkt->size) + "|" +
                          side_text(pkt, TQ_PKT_DATA_WEBVTT_IDENTIFIER) + "|" +
                          side_text(pkt, TQ_PKT_DATA_WEBVTT_SETTINGS) + "|" +
                          side_text(pkt, TQ_PKT_DATA_MATROSKA_BLOCKADDITIONAL));
            tq_packet_unref(pkt);
        }
        tq_packet_free(&pkt);
        EXPECT_EQ(got, (std::vector<std::string>{"Hello|cue1|align:start|-", "World|-|-|-"})) << format;
    }
}

TEST_F(MatroskaTrackHeaders, OutsideReaderExtractsWebvttAndKnowsTheWebmIds)
{
    if (!have_mkvtoolnix())
        GTEST_SKIP() << "mkvtoolnix is not installed";
    // The codec ID follows the format: D_WEBVTT/SUBTITLES for WebM, S_TEXT/WEBVTT for Matroska
    // below. The stream sets neither a language nor a disposition, yet the track is reported as
    // "und" and default, being the only one of its kind.
    EXPECT_EQ(identify(webvtt_file("webm", nullptr), "cues.webm"), "subtitles D_WEBVTT/SUBTITLES und - 1\nerrors 0\n");
    // The header from the extradata (a style block here) is what the extracted file starts with.
    std::string header = "WEBVTT\n\nSTYLE\n::cue { color: red }";
    std::string mkv = webvtt_file("matroska", header.c_str());
    EXPECT_EQ(identify(mkv, "cues_id.mkv"), "subtitles S_TEXT/WEBVTT und - 1\nerrors 0\n");
    std::string path = temp_path("cues.mkv"), vtt = temp_path("cues.vtt");
    write_file(path, mkv);
    int status = 0;
    run_command("mkvextract '" + path + "' tracks 0:'" + vtt + "' > /dev/null 2>&1", &status);
    EXPECT_EQ(status, 0);
    std::string text = read_file(vtt);
    // A UTF-8 byte order mark at the front is dropped so that the exact comparison below works
    // with or without it.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        text.erase(0, 3);
    // Compares the whole file, so a lost blank line or a stray identifier line on the second cue
    // would fail too.
    EXPECT_EQ(text, header + "\n\ncue1\n00:00:01.000 --> 00:00:02.000 align:start\nHello\n\n"
                             "00:00:03.000 --> 00:00:04.000\nWorld\n");
    // Without extradata the muxer still gives readers the header they need.
    write_file(path, webvtt_file("matroska", nullptr));
    run_command("mkvextract '" + path + "' tracks 0:'" + vtt + "' > /dev/null 2>&1", &status);
    EXPECT_EQ(status, 0);
    // The first extraction's leftover could not satisfy this search, because its STYLE block
    // stands between WEBVTT and cue1. Searching, rather than comparing from the start, also
    // tolerates a byte order mark.
    EXPECT_NE(read_file(vtt).find("WEBVTT\n\ncue1\n00:00:01.000 --> 00:00:02.000 align:start\nHello"),
              std::string::npos);
    std::remove(path.c_str());
    std::remove(vtt.c_str());
}

// A file as newer muxers write it: languages only as BCP 47 tags, chapters without ends
// and with BCP 47 chapter languages.
std::string bcp47_file()
{
    // Writes the default flag as an explicit 0, because a Matroska track without that element
    // counts as default. With none marked, the copy made later has to pick the defaults itself.
    auto track = [](TQIOContext *t, int number, const char *lang, uint64_t type, const char *codec) {
        mkv_put(t, MKV_ID_TRACKENTRY, [&](TQIOContext *e) {
            ebml_put_uint(e, MKV_ID_TRACKNUMBER, (uint64_t)number);
            ebml_put_uint(e, MKV_ID_TRACKUID, (uint64_t)number);
            ebml_put_uint(e, MKV_ID_TRACKTYPE, type);
            ebml_put_uint(e, MKV_ID_FLAGDEFAULT, 0);
            ebml_put_string(e, MKV_ID_CODECID, codec);
            ebml_put_string(e, MKV_ID_LANGUAGEBCP47, lang);
            if (type == MKV_TRACK_AUDIO)
                mkv_put(e, MKV_ID_AUDIO, [](TQIOContext *a) {
                    ebml_put_float(a, MKV_ID_SAMPLINGFREQUENCY, 8000);
                    ebml_put_uint(a, MKV_ID_BITDEPTH, 16);
                });
        });
    };
    // Leaves out the end time on purpose. Chapter times are in nanoseconds, so a start of 1200 ms
    // is stored as 1200 * 1000000 = 1200000000.
    auto chapter = [](TQIOContext *ed, uint64_t uid, uint64_t start_ms, const char *title, const char *lang) {
        mkv_put(ed, MKV_ID_CHAPTERATOM, [&](TQIOContext *a) {
            ebml_put_uint(a, MKV_ID_CHAPTERUID, uid);
            ebml_put_uint(a, MKV_ID_CHAPTERTIMESTART, start_ms * 1000000);
            mkv_put(a, MKV_ID_CHAPTERDISPLAY, [&](TQIOContext *d) {
                ebml_put_string(d, MKV_ID_CHAPSTRING, title);
                ebml_put_string(d, MKV_ID_CHAPLANGUAGEBCP47, lang);
            });
        });
    };
    return mkv_file([&](TQIOContext *pb) {
        mkv_put(pb, MKV_ID_INFO, [](TQIOContext *b) {
            // A scale of 1000000 ns makes one tick a millisecond, so the duration of 3000.0 is 3
            // seconds; that is where the last chapter must end.
            ebml_put_uint(b, MKV_ID_TIMESTAMPSCALE, 1000000);
            ebml_put_float(b, MKV_ID_DURATION, 3000.0);
        });
        mkv_put(pb, MKV_ID_TRACKS, [&](TQIOContext *t) {
            // Two tracks of each kind show that only one of them becomes default. The tags cover a
            // region (pt-BR), a bare language (de), a script (sr-Latn-RS) and a private tag with
            // no three-letter form (x-private).
            track(t, 1, "pt-BR", MKV_TRACK_AUDIO, "A_PCM/INT/LIT");
            track(t, 2, "de", MKV_TRACK_AUDIO, "A_PCM/INT/LIT");
            track(t, 3, "sr-Latn-RS", MKV_TRACK_SUBTITLE, "S_TEXT/UTF8");
            track(t, 4, "x-private", MKV_TRACK_SUBTITLE, "S_TEXT/UTF8");
        });
        mkv_put(pb, MKV_ID_CHAPTERS, [&](TQIOContext *c) {
            mkv_put(c, MKV_ID_EDITIONENTRY, [&](TQIOContext *ed) {
                chapter(ed, 7, 0, "Start", "fr-CA");
                chapter(ed, 8, 1200, "End", "ja");
            });
        });
        mkv_put(pb, MKV_ID_CLUSTER, [&](TQIOContext *c) {
            ebml_put_uint(c, MKV_ID_CLUSTERTIMESTAMP, 0);
            for (int track = 1; track <= 4; track++) {
                // Each track gets one block of 16 bytes, which for the 16-bit mono audio is 8
                // samples, or 1 ms at 8 kHz.
                std::string b = mkv_block(track, 0, 0x80, std::string(16, 'p'));
                ebml_put_binary(c, MKV_ID_SIMPLEBLOCK, b.data(), b.size());
            }
        });
    });
}

// Copies every stream, packet and chapter of in into a new Matroska file.
std::string copy_with_chapters(TQFormatContext *in)
{
    TQFormatContext *o = mem_output_open("matroska");
    for (unsigned i = 0; i < in->nb_streams; i++) {
        TQStream *ost = tqformat_new_stream(o, nullptr);
        tqcodec_parameters_copy(ost->codecpar, in->streams[i]->codecpar);
        // Packets are passed on with their timestamps unchanged, so the new stream starts from the
        // source's time base.
        ost->time_base = in->streams[i]->time_base;
        // The language tags travel in the metadata; without this copy the new file would have none
        // to write.
        tq_dict_copy(&ost->metadata, in->streams[i]->metadata, 0);
        ost->disposition = in->streams[i]->disposition;
    }
    for (unsigned i = 0; i < in->nb_chapters; i++) {
        const TQChapter *c = in->chapters[i];
        // No title is passed here, because it arrives with the chapter's metadata on the next
        // line.
        TQChapter *n = tq_new_chapter(o, c->id, c->time_base, c->start, c->end, nullptr);
        tq_dict_copy(&n->metadata, c->metadata, 0);
    }
    // Streams and chapters are all added before this call, so the header can describe them.
    EXPECT_EQ(tqformat_write_header(o, nullptr), 0);
    TQPacket *pkt = tq_packet_alloc();
    while (tq_read_frame(in, pkt) >= 0)
        EXPECT_EQ(tq_interleaved_write_frame(o, pkt), 0);
    tq_packet_free(&pkt);
    EXPECT_EQ(tq_write_trailer(o), 0);
    return mem_output_close(&o);
}

TEST_F(MatroskaTrackHeaders, ChaptersWithoutEndsRunToTheNextOrTheFileEndAndKeepLanguages)
{
    MemInput in(bcp47_file(), "matroska");
    ASSERT_EQ(in.open_ret, 0);
    ASSERT_EQ(in.ctx->nb_chapters, 2u);
    // The first chapter ends where the second starts, at 1200 ms, and the second at the file's
    // duration, 3000 ms.
    const int64_t ends_ms[] = {1200, 3000};
    const char *langs[] = {"fr-CA", "ja"};
    for (int i = 0; i < 2; i++) {
        const TQChapter *c = in.ctx->chapters[i];
        // Rescaled to milliseconds so the check does not depend on the time base the demuxer gives
        // its chapters.
        EXPECT_EQ(tq_rescale_q(c->end, c->time_base, TQRational{1, 1000}), ends_ms[i]) << i;
        const TQDictionaryEntry *e = tq_dict_get(c->metadata, "language", nullptr, 0);
        ASSERT_NE(e, nullptr) << i;
        EXPECT_STREQ(e->value, langs[i]);
    }
    // Written back, they carry both language fields.
    std::string copy = copy_with_chapters(in.ctx);
    MemInput back(copy, "matroska");
    ASSERT_EQ(back.open_ret, 0);
    ASSERT_EQ(back.ctx->nb_chapters, 2u);
    EXPECT_EQ(tq_rescale_q(back.ctx->chapters[0]->end, back.ctx->chapters[0]->time_base, TQRational{1, 1000}), 1200);
    if (!have_mkvtoolnix())
        GTEST_SKIP() << "mkvtoolnix is not installed";
    // Languages: the legacy field from the tag where it has a three-letter form; one default
    // track of each kind, since the source marked none.
    EXPECT_EQ(identify(copy, "langs.mkv"), "audio A_PCM/INT/LIT por pt-BR 1\n"
                                           "audio A_PCM/INT/LIT ger de 0\n"
                                           "subtitles S_TEXT/UTF8 srp sr-Latn-RS 1\n"
                                           "subtitles S_TEXT/UTF8 und x-private 0\n"
                                           "errors 0\n");
    std::string path = temp_path("chapters.mkv");
    write_file(path, copy);
    int status = 0;
    // Prints one line per chapter: start, end, title, legacy language, BCP 47 language. A missing
    // element would print as None and fail the comparison.
    std::string xml = run_command("mkvextract '" + path + "' chapters - 2>/dev/null | python3 -c 'import sys, xml.etree."
                          "ElementTree as E\nfor a in E.parse(sys.stdin).iter(\"ChapterAtom\"):\n"
                          " print(a.findtext(\"ChapterTimeStart\"), a.findtext(\"ChapterTimeEnd\"), "
                          "a.findtext(\"ChapterDisplay/ChapterString\"), a.findtext(\"ChapterDisplay/ChapterLanguage\"), "
                          "a.findtext(\"ChapterDisplay/ChapLanguageIETF\"))'",
                          &status);
    EXPECT_EQ(status, 0);
    // fr-CA and ja become fre and jpn in the legacy field, while the BCP 47 field keeps the full
    // tag. The end times, absent in the source, are now written out.
    EXPECT_EQ(xml, "00:00:00.000000000 00:00:01.200000000 Start fre fr-CA\n"
                   "00:00:01.200000000 00:00:03.000000000 End jpn ja\n");
    std::remove(path.c_str());
}

} // namespace
