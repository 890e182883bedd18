// MP4 and QuickTime files checked against outside implementations, when installed: files
// GStreamer's muxers write are read with their frames, times and tags, and files this
// library writes are read back by mkvmerge, mediainfo and GStreamer's demuxer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "format_test_support.h"
#include "tqutil/error.h"
#include "tqutil/mathematics.h"

namespace {

// The tests go in both directions through temporary files. In the first, gst-launch-1.0 writes a
// file and summarize reads it through this library into a FileSummary, which is compared with what
// the pipeline was told to produce. In the second, remux_to copies a GStreamer file through this
// library's muxer in three layouts, and outside tools read the result. Both use the kH264
// pipeline, so 30 pictures and 2 seconds recur in the expected values.
const char *tag(const TQDictionary *d, const char *key)
{
    const TQDictionaryEntry *e = tq_dict_get(d, key, nullptr, 0);
    // A missing tag gives "", which can be assigned to a string directly. The pointer is into the
    // dictionary, so callers copy the text before the input is closed.
    return e ? e->value : "";
}

// Totals of one track, added up packet by packet. Sizes and times are kept but not payloads, since
// the encoders' output cannot be predicted byte for byte.
struct StreamSummary {
    TQCodecID codec = TQ_CODEC_ID_NONE;
    std::string title, artist;
    int packets = 0, keys = 0;
    int64_t bytes = 0;
    std::vector<int64_t> pts_ms;  // sorted presentation times
};

// The other fields hold something only when open_ret is not negative. widths and streams share the
// same index.
struct FileSummary {
    int open_ret = -1;
    std::string title, artist;
    int64_t duration_ms = 0;
    std::vector<StreamSummary> streams;
    std::vector<int> widths;
};

FileSummary summarize(const std::string &path)
{
    FileSummary f;
    TQFormatContext *s = nullptr;
    f.open_ret = tqformat_open_input(&s, path.c_str(), nullptr, nullptr);
    if (f.open_ret < 0)
        return f;
    f.title = tag(s->metadata, "title");
    f.artist = tag(s->metadata, "artist");
    // The context's duration is in microseconds; dividing by 1000 gives whole milliseconds.
    f.duration_ms = s->duration / 1000;
    // Sized before any packet is read, so a packet's stream_index can be used directly as an index
    // below.
    f.streams.resize(s->nb_streams);
    for (unsigned i = 0; i < s->nb_streams; i++) {
        f.streams[i].codec = s->streams[i]->codecpar->codec_id;
        f.streams[i].title = tag(s->streams[i]->metadata, "title");
        f.streams[i].artist = tag(s->streams[i]->metadata, "artist");
        f.widths.push_back(s->streams[i]->codecpar->width);
    }
    for (const PacketCopy &p : read_all(s)) {
        StreamSummary &st = f.streams[p.stream_index];
        st.packets++;
        st.keys += (p.flags & TQ_PKT_FLAG_KEY) != 0;
        st.bytes += (int64_t)p.data.size();
        // Needs the stream's time base, so the input has to stay open until every packet has been
        // counted.
        st.pts_ms.push_back(tq_rescale_q(p.pts, s->streams[p.stream_index]->time_base, TQRational{1, 1000}));
    }
    // Packets come in decoding order, which B-frames make differ from presentation order. Sorted,
    // picture i is simply at index i.
    for (StreamSummary &st : f.streams)
        std::sort(st.pts_ms.begin(), st.pts_ms.end());
    tqformat_close_input(&s);
    return f;
}

// 30 pictures at 15 fps, a key frame every 10, two B-frames between references.
const char *kH264 = "videotestsrc num-buffers=30 ! video/x-raw,width=64,height=48,framerate=15/1 ! "
                    "x264enc key-int-max=10 bframes=2 ! ";

// first_ms: where presentation starts (files without an edit list keep the reordering delay).
void expect_h264_track(const StreamSummary &v, double first_ms)
{
    EXPECT_EQ(v.codec, TQ_CODEC_ID_H264);
    EXPECT_EQ(v.packets, 30);
    // A key frame every 10 pictures puts them at 0, 10 and 20 of the 30.
    EXPECT_EQ(v.keys, 3);
    // Fatal on purpose, because the loop below indexes 30 entries.
    ASSERT_EQ(v.pts_ms.size(), 30u);
    // Pictures are 1000 / 15 = 66.67 ms apart, so the last one is 29 * 66.67 = 1933.3 ms after the
    // first. The 1 ms of tolerance covers times that were rounded to whole milliseconds.
    for (int i = 0; i < 30; i++)
        EXPECT_NEAR((double)v.pts_ms[i], first_ms + i * 1000.0 / 15, 1.0) << i;
}

TEST(MovOutside, GStreamerFilesReadWithTheirFramesTimesAndTags)
{
    if (!have_gst_elements({"mp4mux", "qtmux", "x264enc", "opusenc", "lamemp3enc", "taginject"}))
        GTEST_SKIP() << "GStreamer with mp4mux, qtmux, x264enc, opusenc and lamemp3enc is not installed";
    struct Case {
        const char *name;
        // OUT has to appear exactly once: the loop replaces the first one it finds, and a pipeline
        // without any would make replace throw.
        std::string pipeline;  // the muxer is named m and writes to OUT
    } cases[] = {
        {"h264_opus.mp4", std::string(kH264) + "taginject tags=\"title=Sunrise,artist=Maker\" ! mp4mux name=m ! "
                          "filesink location=OUT audiotestsrc num-buffers=20 ! audio/x-raw,rate=48000,channels=2 ! "
                          "opusenc ! m."},
        {"fragmented.mp4", std::string(kH264) + "mp4mux fragment-duration=300 ! filesink location=OUT"},
        {"raw.mov", "videotestsrc num-buffers=10 ! video/x-raw,format=UYVY,width=32,height=16,framerate=10/1 ! "
                    "qtmux name=m ! filesink location=OUT audiotestsrc num-buffers=5 samplesperbuffer=441 ! "
                    "audio/x-raw,format=S16LE,rate=44100,channels=1 ! m."},
        {"mp3.mp4", "audiotestsrc num-buffers=10 samplesperbuffer=1152 ! audio/x-raw,rate=44100,channels=2 ! "
                    "lamemp3enc ! mp4mux ! filesink location=OUT"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = temp_path(c.name);
        std::string p = c.pipeline;
        p.replace(p.find("OUT"), 3, path);
        int status = 0;
        run_command("gst-launch-1.0 -q " + p + " 2>&1", &status);
        // Stops the test here, as there would be no usable file to summarize.
        ASSERT_EQ(status, 0);
        FileSummary f = summarize(path);
        ASSERT_EQ(f.open_ret, 0);
        std::string name = c.name;
        if (name == "h264_opus.mp4") {
            ASSERT_EQ(f.streams.size(), 2u);
            // Presentation starts at 0 although the B-frames delay it, unlike in the fragmented
            // case.
            expect_h264_track(f.streams[0], 0);
            EXPECT_EQ(f.streams[1].codec, TQ_CODEC_ID_OPUS);
            EXPECT_GE(f.streams[1].packets, 20);  // 20 ms frames over 20 x 1024 samples
            // Tags given to one branch are the track's own.
            EXPECT_EQ(f.streams[0].title, "Sunrise");
            EXPECT_EQ(f.streams[0].artist, "Maker");
            // 30 pictures at 15 fps last 2000 ms; the 20 ms of tolerance leaves room for how the
            // muxer times the ends of the tracks.
            EXPECT_NEAR((double)f.duration_ms, 2000.0, 20.0);
        } else if (name == "fragmented.mp4") {
            ASSERT_EQ(f.streams.size(), 1u);
            // The first picture is then shown at 2 * 66.67 = 133.3 ms, and all the others are
            // shifted by as much.
            expect_h264_track(f.streams[0], 2 * 1000.0 / 15);  // two B-frames of delay, no edit list
        } else if (name == "raw.mov") {
            ASSERT_EQ(f.streams.size(), 2u);
            EXPECT_EQ(f.streams[0].codec, TQ_CODEC_ID_RAWVIDEO);
            EXPECT_EQ(f.streams[0].packets, 10);
            // UYVY takes 2 bytes per pixel, so a 32 x 16 picture is 1024 bytes and ten of them are
            // 10240.
            EXPECT_EQ(f.streams[0].bytes, 10 * 32 * 16 * 2);
            // At 10 fps the tenth picture starts at 9 * 100 = 900 ms.
            EXPECT_EQ(f.streams[0].pts_ms.back(), 900);
            EXPECT_EQ(f.streams[1].codec, TQ_CODEC_ID_PCM_S16LE);
            // Five buffers of 441 mono samples, 2 bytes each, make 4410 bytes. The packet count is
            // left open, since PCM can be split into packets in many ways.
            EXPECT_EQ(f.streams[1].bytes, 5 * 441 * 2);
        } else {
            ASSERT_EQ(f.streams.size(), 1u);
            EXPECT_EQ(f.streams[0].codec, TQ_CODEC_ID_MP3);
            EXPECT_GE(f.streams[0].packets, 10);  // the encoder may add a frame for its delay
            EXPECT_LE(f.streams[0].packets, 11);
            // The expected length follows the packets actually found: 10 frames of 1152 samples at
            // 44100 Hz last 261 ms, 11 last 287 ms.
            EXPECT_NEAR((double)f.duration_ms, f.streams[0].packets * 1152 * 1000.0 / 44100, 30.0);
        }
        std::remove(path.c_str());
    }
}

// Copies path into a new file of format with movflags, adding a title, a language and
// two chapters.
int remux_to(const std::string &in_path, const std::string &out_path, const char *format, const char *movflags)
{
    // Everything the cleanup needs is declared ahead of the first goto, because C++ does not allow
    // a jump past an initialised variable in the same scope. The null values let the cleanup run
    // from any point.
    TQFormatContext *in = nullptr, *out = nullptr;
    TQPacket *pkt = tq_packet_alloc();
    TQDictionary *opts = nullptr;
    int ret = tqformat_open_input(&in, in_path.c_str(), nullptr, nullptr);
    if (ret < 0)
        goto done;
    // The || runs the steps in order, so the output file is opened only once its context exists.
    if ((ret = tqformat_alloc_output_context2(&out, nullptr, format, out_path.c_str())) < 0 ||
        (ret = tqio_open(&out->pb, out_path.c_str(), TQIO_FLAG_WRITE)) < 0)
        goto done;
    for (unsigned i = 0; i < in->nb_streams; i++) {
        TQStream *ost = tqformat_new_stream(out, nullptr);
        tqcodec_parameters_copy(ost->codecpar, in->streams[i]->codecpar);
        ost->time_base = in->streams[i]->time_base;
        // Only audio gets a language, so the readers must report it there and leave the video
        // undefined. mkvmerge shows "fra" by its other three-letter code, "fre".
        if (ost->codecpar->codec_type == TQMEDIA_TYPE_AUDIO)
            tq_dict_set(&ost->metadata, "language", "fra", 0);
    }
    tq_dict_set(&out->metadata, "title", "Written here", 0);
    // The two chapters, 0 to 1000 ms and 1000 to 2000 ms, cover the 2 seconds of the source's
    // video.
    tq_new_chapter(out, 1, TQRational{1, 1000}, 0, 1000, "First");
    tq_new_chapter(out, 2, TQRational{1, 1000}, 1000, 2000, "Second");
    if (movflags)
        tq_dict_set(&opts, "movflags", movflags, 0);
    if ((ret = tqformat_write_header(out, &opts)) < 0)
        goto done;
    while ((ret = tq_read_frame(in, pkt)) >= 0) {
        // The packet states its own time base; the muxing layer converts it.
        pkt->time_base = in->streams[pkt->stream_index]->time_base;
        // A failed write skips the trailer and returns its own error code.
        if ((ret = tq_interleaved_write_frame(out, pkt)) < 0)
            goto done;
    }
    // End of file is the normal way out of the loop, and the result is then that of the trailer.
    // Any other read error is returned as it is.
    ret = ret == ERRTAG_EOF ? tq_write_trailer(out) : ret;
// Success and failure both come through here, so each path releases the same things and ret
// carries the outcome.
done:
    tq_dict_free(&opts);
    tq_packet_free(&pkt);
    tqformat_close_input(&in);
    close_output(&out);
    return ret;
}

TEST(MovOutside, WrittenFilesReadBackByOutsideReaders)
{
    if (!have_gst_elements({"mp4mux", "x264enc", "opusenc", "qtdemux", "fakesink"}) || !have_command("mkvmerge --version") ||
        !have_command("mediainfo --Version"))
        GTEST_SKIP() << "GStreamer (mp4mux, x264enc, opusenc, qtdemux), mkvtoolnix or mediainfo is not installed";
    std::string source = temp_path("source.mp4");
    int status = 0;
    run_command("gst-launch-1.0 -q " + std::string(kH264) + "mp4mux name=m ! filesink location=" + source +
            " audiotestsrc num-buffers=20 ! audio/x-raw,rate=48000,channels=2 ! opusenc ! m. 2>&1",
        &status);
    ASSERT_EQ(status, 0);
    std::string py = temp_path("summary.py");
    // The first argument selects the report, mkv or mediainfo, and the second names the JSON file.
    // Durations are rounded to one decimal, so small differences between tracks do not matter.
    write_file(py,
               "import json,sys\n"
               "d=json.load(open(sys.argv[2]))\n"
               "if sys.argv[1]=='mkv':\n"
               "  for t in d['tracks']: print(t['type'],t['codec'],t['properties'].get('language'))\n"
               "  print('chapters',sum(c['num_entries'] for c in d['chapters']),'errors',len(d['errors']))\n"
               "else:\n"
               "  for t in d['media']['track']:\n"
               "    print(t['@type'],t.get('Format'),t.get('FrameCount'),round(float(t.get('Duration',0)),1),"
               "t.get('Title',''))\n");
    // The null entry stands for a file written without movflags.
    const char *layouts[] = {nullptr, "faststart", "frag_keyframe+empty_moov"};
    for (const char *flags : layouts) {
        SCOPED_TRACE(flags ? flags : "-");
        std::string out = temp_path("written.mp4"), json = temp_path("written.json");
        ASSERT_EQ(remux_to(source, out, "mp4", flags), 0);
        run_command("mkvmerge -J " + out + " > " + json, &status);
        // Compares the complete output, so an extra track, a lost chapter or any error mkvmerge
        // reports fails the test.
        EXPECT_EQ(run_command("python3 " + py + " mkv " + json, &status),
                  "video AVC/H.264/MPEG-4p10 und\naudio Opus fre\nchapters 2 errors 0\n");
        if (!flags || std::string(flags) != "frag_keyframe+empty_moov") {
            // mediainfo counts the frames of the sample tables; fragments hold theirs elsewhere.
            run_command("mediainfo --Output=JSON " + out + " > " + json, &status);
            std::string info = run_command("python3 " + py + " mediainfo " + json, &status);
            // The title at the end of the line is the one remux_to added, and 30 is the video's
            // frame count.
            EXPECT_NE(info.find("General MPEG-4 30 2.0 Written here\n"), std::string::npos) << info;
            EXPECT_NE(info.find("Video AVC 30 2.0"), std::string::npos) << info;
            EXPECT_NE(info.find("Audio Opus"), std::string::npos) << info;
        }
        // GStreamer's demuxer hands out every picture with the times of the source.
        std::string gst = run_command("gst-launch-1.0 filesrc location=" + out +
                                  " ! qtdemux name=d d.video_0 ! fakesink silent=false -v 2>&1",
                              &status);
        EXPECT_EQ(status, 0);
        int chains = 0;
        // With silent=false, fakesink reports a "chain" message for each buffer it receives, so
        // the matches count pictures. at++ moves past the current match; without it the search
        // would find the same one forever.
        for (size_t at = 0; (at = gst.find("last-message = chain", at)) != std::string::npos; at++)
            chains++;
        EXPECT_EQ(chains, 30);
        // Every layout writes to the same two names, so they are cleared before the next round.
        std::remove(out.c_str());
        std::remove(json.c_str());
    }
    std::remove(source.c_str());
    std::remove(py.c_str());
}

} // namespace
