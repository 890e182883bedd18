// Helpers of the player's end-to-end tests.
#include "plovik_cli_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "tqcodec/tqcodec.h"
#include "tqformat/tqformat.h"
#include "tqutil/mem.h"
#include "tqutil/pixdesc.h"

namespace fs = std::filesystem;

namespace {

// Runs the player and its companion programs through the shell and makes and reads the small media
// files and pictures that the tests compare. Each launcher builds one command line that first
// changes into the test's directory, so file names in the arguments are relative to it, and hands
// it to run_shell for the output and exit status. The writers assemble whole files in memory from
// little-endian fields, or call the transcoder or the tqformat muxer for Matroska. The readers
// load a whole file with slurp and decode it into samples or a Bitmap. An unreadable file becomes
// an empty result, so a test checks status and sizes before it looks at samples or pixels.
const char *plovik_path() { return KX_BINARY_DIR "/bin/plovik"; }

// Collects everything the command prints and its exit code. The status stays -1 when the shell
// could not be started or did not exit normally, which no real exit code can equal.
RunResult run_shell(const std::string &cmd)
{
    RunResult r{"", -1};
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    size_t n;
    // The pipe is read to its end before pclose, because a command that fills the pipe would
    // otherwise block or be cut off while still writing.
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        r.output.append(buf, n);
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Appends the low bytes of v, lowest first: v 0x1234 with bytes 2 appends 0x34, then 0x12.
void put_le(std::string &s, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        s.push_back((char)((v >> (8 * i)) & 0xff));
}

uint32_t get_be32(const std::string &s, size_t at)
{
    // Each char goes through uint8_t first. A plain char of 0x80 or more may be negative, and its
    // sign bits would spill over the higher bytes. The caller makes sure that four bytes exist at
    // this position.
    return (uint32_t)(uint8_t)s[at] << 24 | (uint32_t)(uint8_t)s[at + 1] << 16 | (uint32_t)(uint8_t)s[at + 2] << 8 |
           (uint8_t)s[at + 3];
}

uint32_t get_le(const std::string &s, size_t at, int bytes)
{
    uint32_t v = 0;
    // Starting from the last byte puts the first one lowest. With bytes 3, the stored bytes 10 20
    // 30 (hex) give 0x302010, which is how read_bmp turns blue, green, red into 0xRRGGBB.
    for (int i = bytes - 1; i >= 0; i--)
        v = v << 8 | (uint8_t)s[at + i];
    return v;
}

// A file that is missing or cannot be opened gives an empty string, the same as an empty file.
std::string slurp(const fs::path &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

} // namespace

RunResult run_plovik(const fs::path &dir, const std::string &env, const std::string &args)
{
    // A generous limit: the runs play in real time and sanitizer builds start slowly.
    // Standard input is empty unless the arguments redirect it themselves.
    std::string input = args.find('<') == std::string::npos ? " </dev/null" : "";
    // The arguments reach the shell unquoted, so a test can pass several words or a redirection
    // such as "- < tones.wav". Only dir is quoted, and it must not contain a single quote itself.
    // Error output is merged into standard output so that messages of both kinds can be searched.
    return run_shell("cd '" + dir.string() + "' && env " + env + " timeout -s KILL 60 " + plovik_path() +
                     " -hide_banner " + args + input + " 2>&1");
}

RunResult run_plovik_and_signal(const fs::path &dir, const std::string &env, const std::string &args,
                                const fs::path &playing, int signo)
{
    // The player runs in the background so that the shell can keep its process id, poll for data
    // and then signal it. The poll makes at most 600 tries 0.1 s apart, about a minute, and the
    // signal is sent even if the file is still empty. The final echo succeeds whatever the player
    // returned, so its exit code has to travel as text.
    std::string script = "cd '" + dir.string() + "' && (env " + env + " " + plovik_path() + " -hide_banner " + args +
                         " </dev/null >log.txt 2>&1 & pid=$!; "
                         "for i in $(seq 600); do [ -s '" + playing.string() + "' ] && break; sleep 0.1; done; "
                         "kill -" + std::to_string(signo) + " $pid; wait $pid; echo \"status=$?\")";
    RunResult r = run_shell(script);
    // The last "status=" is the one the script echoed, and its seven characters are skipped to
    // reach the number. The log is appended only afterwards, so text printed by the player cannot
    // be taken for the status. Without the marker, for instance when cd failed, the status is -1.
    size_t at = r.output.rfind("status=");
    r.status = at == std::string::npos ? -1 : atoi(r.output.c_str() + at + 7);
    r.output += slurp(dir / "log.txt");
    return r;
}

RunResult run_under_xvfb(const fs::path &dir, const std::string &args, const std::string &shot)
{
    // The screenshot is taken once the player reports a second of the input played, so
    // that pictures have been drawn into the window by then.
    std::string player = "env -u SDL_VIDEODRIVER SDL_AUDIODRIVER=dummy " + std::string(plovik_path()) + " -hide_banner " + args;
    // The window title given to the script is fixed here, so args must set the same one with
    // -window_title or the window will not be found. The player's own output goes to log.txt,
    // which is added to the result below.
    RunResult r = run_shell("cd '" + dir.string() + "' && timeout -s KILL 90 sh '" KX_SOURCE_DIR "/tests/xvfb_run.sh' sh '" KX_SOURCE_DIR
                            "/tests/kxtools/plovik/xvfb_shot.sh' plovik-xvfb-test " + shot + " 1 log.txt " + player + " 2>&1");
    r.output += slurp(dir / "log.txt");
    return r;
}

void write_tone_sequence(const fs::path &path, const std::vector<int> &frequencies)
{
    const int rate = 48000;
    std::string data;
    for (int f : frequencies)
        for (int i = 0; i < rate; i++) {
            // Each tone starts at phase zero and whole frequencies end on a full cycle, so tones
            // join without a jump. The amplitude 16384 gives an RMS of 0.5 / sqrt(2), about 0.354
            // of full scale.
            int16_t v = (int16_t)lrint(16384 * sin(2 * M_PI * f * i / rate));
            put_le(data, (uint16_t)v, 2);
            put_le(data, (uint16_t)v, 2);
        }
    std::string file = "RIFF";
    // The RIFF size counts all that follows it: 4 bytes of "WAVE", 24 of the format chunk and 8 of
    // the data chunk's header make 36. Three tones hold 3 * 48000 * 4 = 576000 data bytes, so
    // 576036 is written.
    put_le(file, 36 + (uint32_t)data.size(), 4);
    file += "WAVEfmt ";
    put_le(file, 16, 4);
    put_le(file, 1, 2);
    put_le(file, 2, 2);
    put_le(file, rate, 4);
    // Bytes per second, then bytes per stereo sample pair; both follow from two channels of two
    // bytes and must change with them.
    put_le(file, rate * 4, 4);
    put_le(file, 4, 2);
    put_le(file, 16, 2);
    file += "data";
    put_le(file, (uint32_t)data.size(), 4);
    file += data;
    std::ofstream(path, std::ios::binary) << file;
}

std::vector<int16_t> read_s16(const fs::path &path)
{
    std::string raw = slurp(path);
    // Channels stay interleaved, and an odd byte at the end is dropped.
    std::vector<int16_t> s(raw.size() / 2);
    for (size_t i = 0; i < s.size(); i++)
        s[i] = (int16_t)get_le(raw, 2 * i, 2);
    return s;
}

// Measures only channel 0, between its first and last loud sample, so silence that the player or
// the device adds at either end does not count. Silence inside the span does count. Sound that
// never gets loud leaves every field of the result zero or empty.
SoundSpan find_sound(const std::vector<int16_t> &samples, int channels, int rate)
{
    SoundSpan span;
    std::vector<int16_t> ch0;
    for (size_t i = 0; i < samples.size(); i += channels)
        ch0.push_back(samples[i]);
    auto loud = [](int16_t v) { return std::abs(v) > 100; };
    auto first = std::find_if(ch0.begin(), ch0.end(), loud);
    if (first == ch0.end())
        return span;
    // The base of the reverse iterator points one past the last loud sample, so end is exclusive
    // and end - begin is the length.
    auto last = std::find_if(ch0.rbegin(), ch0.rend(), loud).base();
    size_t begin = first - ch0.begin(), end = last - ch0.begin();
    span.seconds = (double)(end - begin) / rate;
    double sum = 0;
    for (size_t i = begin; i < end; i++)
        sum += (double)ch0[i] * ch0[i];
    span.rms = sqrt(sum / (end - begin)) / 32768;
    // A last window may be up to a twentieth of a second short, since trimming quiet samples
    // shortens even a complete tone. At rate 48000 that is 2400 samples; a shorter remainder is
    // left out.
    for (size_t s = begin; s + rate <= end + rate / 20; s += rate) {
        size_t stop = std::min(s + rate, end);
        int crossings = 0;
        for (size_t i = s + 1; i < stop; i++)
            crossings += ch0[i - 1] < 0 && ch0[i] >= 0;
        // Dividing by the real window length corrects a short window. A raw 440 Hz second is loud
        // from sample 1 to 47999 and has 439 rising crossings inside, which gives 439 * 48000 /
        // 47999, about 439.
        span.frequencies.push_back(crossings * (double)rate / (stop - s));
    }
    return span;
}

// The sizes should be even, because the chroma planes are half as wide and half as high as the
// luma plane.
void write_marker_y4m(const fs::path &path, int width, int height, int frames)
{
    std::string file = "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) +
                       " F25:1 Ip A1:1 C420jpeg\n";
    for (int n = 0; n < frames; n++) {
        file += "FRAME\n";
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++)
                file.push_back((char)(x < width / 2 && y < height / 2 ? 81 : 128));
        for (int plane = 0; plane < 2; plane++)
            for (int y = 0; y < height / 2; y++)
                for (int x = 0; x < width / 2; x++) {
                    // The same quadrant in chroma samples: for 64x36 the red luma block is 32x18
                    // and its chroma block 16x9. Plane 0 is Cb and plane 1 is Cr; 128 in both
                    // means no colour.
                    bool red = x < width / 4 && y < height / 4;
                    file.push_back((char)(red ? (plane ? 240 : 90) : 128));
                }
    }
    std::ofstream(path, std::ios::binary) << file;
}

std::vector<fs::path> saved_frames(const fs::path &dir)
{
    std::vector<fs::path> frames;
    for (const auto &e : fs::directory_iterator(dir))
        if (e.path().extension() == ".bmp" && e.path().filename().string().rfind("SDL_window", 0) == 0)
            frames.push_back(e.path());
    // A directory is listed in no particular order. Sorting by name gives the order of writing
    // because SDL pads the frame counter in the names with zeros.
    std::sort(frames.begin(), frames.end());
    return frames;
}

Bitmap read_bmp(const fs::path &path)
{
    std::string d = slurp(path);
    Bitmap bmp;
    // 54 bytes are the file header and the basic info header, which hold all fields read below. A
    // rejected file gives a Bitmap of width 0, which the callers' size checks catch.
    if (d.size() < 54 || d.compare(0, 2, "BM"))
        return bmp;
    uint32_t offset = get_le(d, 10, 4);
    int32_t w = (int32_t)get_le(d, 18, 4), h = (int32_t)get_le(d, 22, 4);
    int bpp = (int)get_le(d, 28, 2);
    if (bpp != 24 && bpp != 32)
        return bmp;
    int bytes = bpp / 8;
    // BMP rows are padded to a multiple of four bytes: three pixels of 24 bits take 9 bytes and
    // occupy 12.
    size_t stride = ((size_t)w * bytes + 3) & ~(size_t)3;
    bmp.width = w;
    bmp.height = std::abs(h);
    bmp.rgb.resize((size_t)w * bmp.height);
    for (int y = 0; y < bmp.height; y++) {
        // A positive height means that the bottom row is stored first, so row 0 of the result is
        // then read from the end; a negative height means top row first.
        size_t row = offset + (h > 0 ? (size_t)(bmp.height - 1 - y) : (size_t)y) * stride;
        for (int x = 0; x < w; x++)
            bmp.rgb[(size_t)y * w + x] = get_le(d, row + (size_t)x * bytes, 3);
    }
    return bmp;
}

Bitmap read_xwd(const fs::path &path)
{
    std::string d = slurp(path);
    Bitmap bmp;
    if (d.size() < 100)
        return bmp;
    // The header fields are big-endian whatever the byte order of the pixels, which has a field of
    // its own.
    uint32_t header = get_be32(d, 0), width = get_be32(d, 16), height = get_be32(d, 20);
    uint32_t byte_order = get_be32(d, 28), bpp = get_be32(d, 44), stride = get_be32(d, 48);
    uint32_t ncolors = get_be32(d, 76);
    if (bpp != 32)
        return bmp;
    // The header's own size is used because it includes the window name. The colour table, 12
    // bytes an entry, comes between it and the pixels.
    size_t data = header + (size_t)ncolors * 12;
    if (d.size() < data + (size_t)stride * height)
        return bmp;
    bmp.width = (int)width;
    bmp.height = (int)height;
    bmp.rgb.resize((size_t)width * height);
    for (uint32_t y = 0; y < height; y++)
        for (uint32_t x = 0; x < width; x++) {
            size_t at = data + (size_t)y * stride + x * 4;
            uint32_t v = byte_order ? get_be32(d, at) : get_le(d, at, 4);
            // The top byte of a 32-bit pixel is padding and is cleared, so that results compare
            // equal to plain 0xRRGGBB values.
            bmp.rgb[(size_t)y * width + x] = v & 0xffffff;
        }
    return bmp;
}

// Samples one point well inside each quadrant, away from the borders where scaling mixes colours.
// The bitmap must cover rect, because at() does not check its arguments. For rect {0, 15, 160, 90}
// the top-left point is (32, 33) and the bottom-right one (128, 87).
void expect_marker_picture(const Bitmap &bmp, SDL_Rect rect, Quadrant red_quadrant)
{
    auto probe = [&](double fx, double fy) {
        return bmp.at(rect.x + (int)(rect.w * fx), rect.y + (int)(rect.h * fy));
    };
    struct Place {
        Quadrant q;
        double fx, fy;
    } places[] = {{Quadrant::TOP_LEFT, 0.2, 0.2},
                  {Quadrant::TOP_RIGHT, 0.8, 0.2},
                  {Quadrant::BOTTOM_LEFT, 0.2, 0.8},
                  {Quadrant::BOTTOM_RIGHT, 0.8, 0.8}};
    for (const Place &p : places) {
        uint32_t v = probe(p.fx, p.fy);
        if (p.q == red_quadrant) {
            EXPECT_GT((v >> 16) & 0xff, 180u) << std::hex << v << " at " << p.fx << "," << p.fy;
            EXPECT_LT((v >> 8) & 0xff, 80u) << std::hex << v;
            EXPECT_LT(v & 0xff, 80u) << std::hex << v;
        } else {
            // The tolerance leaves room for colour conversion: luma 128 becomes about 130 when
            // limited range is expanded.
            for (int shift : {16, 8, 0})
                EXPECT_NEAR((int)((v >> shift) & 0xff), 128, 24) << std::hex << v << " at " << p.fx << "," << p.fy;
        }
    }
}

void write_counter_y4m(const fs::path &path, int width, int height, int frames)
{
    std::string file = "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) +
                       " F25:1 Ip A1:1 C420jpeg\n";
    for (int n = 0; n < frames; n++) {
        file += "FRAME\n";
        // With 12 frames the luma runs 20, 36, 53 and so on up to 203. More than 200 frames would
        // give neighbours the same value.
        file.append((size_t)width * height, (char)(20 + n * 200 / frames));
        file.append((size_t)width * height / 2, (char)128);
    }
    std::ofstream(path, std::ios::binary) << file;
}

// Both inputs are made equally long, 25 pictures and one tone per second, and stored uncompressed.
// A failed transcoder run is recorded as a test failure here, and the empty path lets the caller
// stop.
fs::path write_av_matroska(const fs::path &dir, int seconds)
{
    std::vector<int> tones((size_t)seconds, 660);
    write_tone_sequence(dir / "mixed_tone.wav", tones);
    write_marker_y4m(dir / "mixed_video.y4m", 64, 36, 25 * seconds);
    std::string cmd = "cd '" + dir.string() + "' && " KX_BINARY_DIR "/bin/korvex -hide_banner -loglevel error -y " +
                      "-i mixed_video.y4m -i mixed_tone.wav -map 0:v -map 1:a -c:v rawvideo -c:a pcm_s16le av.mkv";
    RunResult r = run_shell(cmd + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    return r.status == 0 ? dir / "av.mkv" : fs::path();
}

std::vector<double> status_values(const std::string &output, const std::string &label)
{
    std::vector<double> values;
    // strtod skips blanks and stops at the first character that is not part of a number, so "A-V:
    // -0.012" yields -0.012 for the label "A-V:".
    for (size_t at = output.find(label); at != std::string::npos; at = output.find(label, at + 1))
        values.push_back(strtod(output.c_str() + at + label.size(), nullptr));
    return values;
}

namespace {

// One DVD subtitle from 0 to end_ms: an opaque yellow block at rect.
int encode_bitmap_subtitle(TQCodecContext *enc, SDL_Rect rect, uint32_t end_ms, std::vector<uint8_t> *out)
{
    TQSubtitle sub{};
    sub.format = 0;
    sub.start_display_time = 0;
    sub.end_display_time = end_ms;
    sub.pts = 0;
    TQSubtitleRect *r = tq_subtitle_add_rect(&sub);
    if (!r)
        return -1;
    r->x = rect.x, r->y = rect.y, r->w = rect.w, r->h = rect.h;
    r->type = TQ_SUBTITLE_BITMAP;
    r->nb_colors = 4;
    r->linesize[0] = rect.w;
    r->data[0] = (uint8_t *)tq_mallocz((size_t)rect.w * rect.h);
    // Every pixel is palette index 1, one byte each, so a row is rect.w bytes long. Entry 1 of the
    // palette is set to opaque yellow below.
    memset(r->data[0], 1, (size_t)rect.w * rect.h);
    r->data[1] = (uint8_t *)tq_mallocz(1024);
    ((uint32_t *)r->data[1])[1] = 0xffffff00;
    // The buffer is made large before encoding and cut to the encoded size afterwards; the caller
    // must check the returned size before using it.
    out->resize(65536);
    int size = tqcodec_encode_subtitle(enc, out->data(), (int)out->size(), &sub);
    tq_subtitle_free(&sub);
    if (size > 0)
        out->resize(size);
    return size;
}

} // namespace

fs::path write_subtitled_matroska(const fs::path &dir, SDL_Rect subtitle_rect, int seconds)
{
    const int w = 64, h = 36, frames = 25 * seconds;
    fs::path path = dir / "subtitled.mkv";
    // Everything the cleanup touches is declared before the first goto, since C++ forbids jumping
    // forward past an initialisation in the same scope. The inner block keeps the later variables
    // out of the way of those jumps.
    TQFormatContext *oc = nullptr;
    TQCodecContext *enc = nullptr;
    TQPacket *pkt = tq_packet_alloc();
    std::vector<uint8_t> subtitle;
    std::string picture;
    bool ok = false;
    if (tqformat_alloc_output_context2(&oc, nullptr, "matroska", path.c_str()) < 0)
        goto done;
    {
        TQStream *video = tqformat_new_stream(oc, nullptr);
        video->codecpar->codec_type = TQMEDIA_TYPE_VIDEO;
        video->codecpar->codec_id = TQ_CODEC_ID_RAWVIDEO;
        video->codecpar->width = w;
        video->codecpar->height = h;
        video->codecpar->format = TQ_PIX_FMT_YUV420P;
        video->time_base = {1, 1000};
        video->avg_frame_rate = {25, 1};
        const TQCodec *codec = tqcodec_find_encoder(TQ_CODEC_ID_DVD_SUBTITLE);
        if (!codec || !(enc = tqcodec_alloc_context3(codec)))
            goto done;
        enc->width = w;
        enc->height = h;
        enc->time_base = {1, 1000};
        if (tqcodec_open2(enc, codec, nullptr) < 0 || encode_bitmap_subtitle(enc, subtitle_rect, 1000 * seconds, &subtitle) <= 0)
            goto done;
        TQStream *subs = tqformat_new_stream(oc, nullptr);
        tqcodec_parameters_from_context(subs->codecpar, enc);
        subs->time_base = {1, 1000};
        if (tqio_open(&oc->pb, path.c_str(), TQIO_FLAG_WRITE) < 0 || tqformat_write_header(oc, nullptr) < 0)
            goto done;
        // Grey pictures, so that the subtitle's colour stands out.
        picture.assign((size_t)w * h, (char)128);
        picture.append((size_t)w * h / 2, (char)128);
        for (int n = 0; n < frames; n++) {
            tq_new_packet(pkt, (int)picture.size());
            memcpy(pkt->data, picture.data(), picture.size());
            pkt->stream_index = 0;
            // Times are in milliseconds, so 25 pictures a second are 40 apart: two seconds give 50
            // pictures, from 0 to 1960.
            pkt->pts = pkt->dts = n * 40;
            pkt->duration = 40;
            pkt->flags |= TQ_PKT_FLAG_KEY;
            if (tq_interleaved_write_frame(oc, pkt) < 0)
                goto done;
            // The subtitle is a single packet at time 0 whose duration spans the whole video.
            // Stream 1 is the subtitle stream because it was added after the video.
            if (n == 0) {
                tq_new_packet(pkt, (int)subtitle.size());
                memcpy(pkt->data, subtitle.data(), subtitle.size());
                pkt->stream_index = 1;
                pkt->pts = pkt->dts = 0;
                pkt->duration = 1000 * seconds;
                if (tq_interleaved_write_frame(oc, pkt) < 0)
                    goto done;
            }
        }
        ok = tq_write_trailer(oc) >= 0;
    }
// Success and failure both end here. The output is closed before the context is freed because its
// handle is stored in the context, and oc is still null if creating it failed.
done:
    tq_packet_free(&pkt);
    tqcodec_free_context(&enc);
    if (oc) {
        tqio_closep(&oc->pb);
        tqformat_free_context(oc);
    }
    return ok ? path : fs::path();
}

void expect_subtitle_over_video(const Bitmap &bmp, int x, int y, int gx, int gy)
{
    uint32_t inside = bmp.at(x, y), outside = bmp.at(gx, gy);
    // Yellow is high red and green with low blue; the blue limit is what tells it from the grey
    // video.
    EXPECT_GT((inside >> 16) & 0xff, 180u) << std::hex << inside;
    EXPECT_GT((inside >> 8) & 0xff, 180u) << std::hex << inside;
    EXPECT_LT(inside & 0xff, 90u) << std::hex << inside;
    EXPECT_NEAR((int)((outside >> 8) & 0xff), 128, 24) << "grey video beside the subtitle: " << std::hex << outside;
}
