/*
 * Runs the built sondrix program through the shell and hands its output, or a checker's verdict,
 * back to the tests, and writes small inputs for it to probe. The fixtures build on each other:
 * write_matroska first writes a WAV, a Y4M, an SRT and a tqtest file, then has korvex join parts
 * of them. BufferPrinter needs neither a program nor a file, since it drives a text context over a
 * memory buffer. entry_value and count_of then pick single facts out of printed text.
 */
#include "sondrix_support.h"

#include <fstream>

#include <gtest/gtest.h>

#include "sondrix/sondrix.h"
#include "textformat/tqtextwriters.h"

namespace fs = std::filesystem;

const char *tool_program_name = "sondrix";
const int tool_first_year = 2007;
void tool_print_help(const char *, const char *) { sondrix_print_help(); }

// write_tqtest holds this same text percent-encoded, so a change here needs the same change there:
// the line feed is %0A and the byte 0xFF is %FF in that copy.
const std::string kAwkwardTitle = "a\"b$c`touch CANARY`d$(touch CANARY)\\e\nf\xff" "g";

namespace {

// Inside single quotes the shell expands nothing, so only the quote itself needs care: it closes
// the string, adds an escaped quote and opens the string again. For example a'b becomes 'a'\''b'.
std::string shell_quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

} // namespace

CommandResult run_sondrix(const std::string &args, bool merged)
{
    // args follow the default options, so a caller can pass a -loglevel of its own after them.
    // They are not quoted here: the shell splits them at spaces, and a path that holds one must
    // arrive already quoted.
    return run_shell(std::string(KX_BINARY_DIR) + "/bin/sondrix -hide_banner -loglevel error " + args +
                     (merged ? " 2>&1" : " 2>/dev/null"));
}

std::string json_query(const std::string &text, const std::string &expr)
{
    fs::path dir = make_test_dir("sondrix_json_");
    write_text(dir / "doc.json", text);
    // The script finds the document's path in sys.argv[1] and the expression in sys.argv[2]. Both
    // the script and the expression are quoted, so quotes and dollar signs in them reach Python
    // unchanged.
    CommandResult r = run_shell("python3 -c " +
                                shell_quote("import json,sys\ntry:\n d=json.load(open(sys.argv[1]))\n"
                                            " print(eval(sys.argv[2]))\nexcept Exception as e:\n"
                                            " print('ERROR', e)") +
                                " " + (dir / "doc.json").string() + " " + shell_quote(expr) + " 2>&1");
    if (!r.all.empty() && r.all.back() == '\n')
        r.all.pop_back();
    return r.all;
}

std::string check_all_formats(const fs::path &path, const std::string &extra_args)
{
    CommandResult r = run_shell("python3 " KX_SOURCE_DIR "/tests/kxtools/sondrix/formats_check.py " KX_BINARY_DIR
                                "/bin/sondrix " +
                                shell_quote(path.string()) + " " + shell_quote(extra_args) + " 2>&1");
    // The status is appended so that a checker that fails without printing anything still gives a
    // non-empty result. What a successful run prints is dropped.
    return r.status == 0 ? std::string() : r.all + " (status " + std::to_string(r.status) + ")";
}

void write_text(const fs::path &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

void write_wav_with_title(const fs::path &path, int frames, const std::string &title)
{
    std::string data = tone_samples(8000, frames);
    // The stored title ends in a zero byte, and RIFF chunks start at even offsets. The size field
    // counts the zero but not the padding: "ab" gives size 3 and takes 4 bytes, while "x" gives
    // size 2 and needs no padding.
    std::string inam = title + std::string(1, '\0');
    if (inam.size() & 1)
        inam.push_back('\0');
    std::string list = "INFO";
    list += "INAM";
    put_le(list, (uint32_t)title.size() + 1, 4);
    list += inam;

    // The fmt chunk is 16 bytes long: PCM, 2 channels, 8000 Hz, 32000 bytes per second, 4 bytes
    // per sample frame, 16 bits. The rate and the frame size follow from the other values and must
    // change with them.
    std::string body = "WAVEfmt ";
    put_le(body, 16, 4);
    put_le(body, 1, 2);
    put_le(body, 2, 2);
    put_le(body, 8000, 4);
    put_le(body, 8000 * 4, 4);
    put_le(body, 4, 2);
    put_le(body, 16, 2);
    body += "LIST";
    put_le(body, (uint32_t)list.size(), 4);
    body += list;
    body += "data";
    put_le(body, (uint32_t)data.size(), 4);
    body += data;
    std::string f = "RIFF";
    // The RIFF size covers everything after its own field, including the WAVE tag that body starts
    // with, so it can only be written once body is complete.
    put_le(f, (uint32_t)body.size(), 4);
    write_text(path, f + body);
}

void write_y4m_10bit(const fs::path &path)
{
    std::string f = "YUV4MPEG2 W8 H4 F25:1 Ip A1:1 C420p10 XCOLORRANGE=LIMITED\n";
    for (int n = 0; n < 5; n++) {
        f += "FRAME\n";
        // Luma is 8x4 samples and rises by one per frame, from 64 to 68, which tells the frames
        // apart. The two chroma planes of 4x2 samples stay at the neutral 512. Each picture takes
        // 32 * 2 + 16 * 2 = 96 bytes.
        for (int i = 0; i < 8 * 4; i++)
            put_le(f, (uint32_t)(64 + n), 2);
        for (int i = 0; i < 2 * 4 * 2; i++)
            put_le(f, 512, 2);
    }
    write_text(path, f);
}

void write_srt(const fs::path &path)
{
    write_text(path, "1\n00:00:01,000 --> 00:00:02,500\nHello\n\n2\n00:00:03,000 --> 00:00:04,000\nWorld\n\n");
}

void write_tqtest(const fs::path &path)
{
    // The percent-encoded form of kAwkwardTitle.
    const std::string title = "a%22b%24c%60touch%20CANARY%60d%24(touch%20CANARY)%5Ce%0Af%FFg";
    // A video packet holds 12 bytes, one 4x2 yuv420p picture: 8 of luma and 2 for each chroma
    // plane. The data stream is declared after the first four packets, so a reader meets it only
    // while reading; it gets index 2, which its packet names.
    write_text(path,
               "tqtest 1\n"
               "format tag:title=" + title + " tag:comment=two%20streams\n"
               "stream type=video codec=tqtestvideo tb=1/25 width=4 height=2 format=yuv420p id=0x100 "
               "disposition=default sar=16/15 avg_rate=25/1 tag:language=eng tag:title=" + title + "\n"
               "stream type=audio codec=tqtestaudio tb=1/1000 sample_rate=8000 ch_layout=mono format=s16 id=0x101\n"
               "program id=1 num=7 pmt_pid=4096 pcr_pid=256 streams=0,1 tag:name=P1\n"
               "chapter id=3 tb=1/1000 start=0 end=80 tag:title=Ch1\n"
               "packet stream=0 pts=0 dts=0 duration=1 flags=K data=00112233445566778899aabb "
               "sd:11=01000000020000000304\n"
               "packet stream=1 pts=0 dts=0 duration=10 flags=K data=00010203\n"
               "packet stream=0 pts=1 dts=1 duration=1 flags=_ data=00112233445566778899aabb\n"
               "packet stream=1 pts=none dts=none duration=10 flags=KC data=0001 tag:lang=en\n"
               "stream type=data codec_id=99999 tb=1/1000\n"
               "packet stream=2 pts=30 dts=30 duration=10 flags=D data=ff\n"
               "packet stream=0 pts=2 dts=2 duration=1 flags=K data=00112233445566778899aabb\n"
               "packet stream=1 pts=20 dts=20 duration=10 flags=K data=0405\n");
}

void write_matroska(const fs::path &path)
{
    // The inputs stay in a directory next to the result, such as out.mkv.src for out.mkv, so two
    // results in one directory do not share them.
    fs::path dir = path.parent_path() / (path.filename().string() + ".src");
    fs::create_directories(dir);
    write_wav_with_title(dir / "a.wav", 4000, "x");
    write_y4m(dir / "v.y4m");
    write_srt(dir / "s.srt");
    write_tqtest(dir / "c.tqt");
    write_text(dir / "note.txt", "attached\n");
    // Inputs are numbered in the order of the -i options. Number 3, the tqtest file, gives only
    // its chapter because none of its streams is mapped. The attachment comes after audio, video
    // and subtitles as output stream 3, which is why the mimetype is set on s:3.
    CommandResult r = run_korvex("-i " + (dir / "a.wav").string() + " -i " + (dir / "v.y4m").string() + " -i " +
                                 (dir / "s.srt").string() + " -i " + (dir / "c.tqt").string() +
                                 " -map 0:a -map 1:v -map 2:s -map_chapters 3 -c copy -attach " +
                                 (dir / "note.txt").string() +
                                 " -metadata:s:3 mimetype=text/plain -metadata title=Several"
                                 " -metadata:s:0 language=fra "
                                 "-disposition:s:0 forced " +
                                 path.string());
    EXPECT_EQ(r.status, 0) << r.all;
}

BufferPrinter::BufferPrinter(int show_optional_fields, const TQTextFormatterDesc *formatter)
{
    tq_bprint_init(&buf_, 0, TQ_BPRINT_SIZE_UNLIMITED);
    tqtextwriter_create_buffer(&wctx_, &buf_);
    TQTextOutputOptions options{};
    options.show_optional_fields = show_optional_fields;
    tqtext_open_context(&tfc_, formatter, wctx_, nullptr, sondrix_sections, SECTION_COUNT, options, nullptr);
    // Printing an entry asserts that a section is open, so the root section is begun here and
    // callers can print at once.
    tqtext_begin_section(tfc_, nullptr, SECTION_ID_ROOT);
}

BufferPrinter::~BufferPrinter()
{
    // Closed in the reverse order of opening: the context uses the writer, and the writer uses the
    // buffer.
    tqtext_close_context(&tfc_);
    tqtextwriter_close_context(&wctx_);
    tq_bprint_finalize(&buf_, nullptr);
}

std::string entry_value(const std::string &text, const std::string &key)
{
    // The line feed in the pattern keeps "duration" from matching inside "max_duration". It also
    // means that a key on the very first line is not found unless the caller puts a line feed in
    // front of the text.
    size_t pos = text.find("\n" + key + "=");
    if (pos == std::string::npos)
        return "(absent)";
    // Skips the line feed, the key and the equals sign: in "\nk=v\n" the match is at 0 and the
    // value starts at 3. Without a closing line feed the length is huge and substr cuts it at the
    // end of the text.
    size_t start = pos + key.size() + 2;
    return text.substr(start, text.find('\n', start) - start);
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    // Stepping by one position counts overlapping matches too: "aa" occurs twice in "aaa".
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        n++;
    return n;
}
