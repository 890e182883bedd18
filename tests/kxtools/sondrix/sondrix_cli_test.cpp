// The command line as a user types it: arguments, messages and exit status.
#include <gtest/gtest.h>

#include "sondrix_support.h"

namespace fs = std::filesystem;

namespace {

// One run of the program. The message is a substring to look for, so the same arguments may appear
// in several rows to check several messages.
struct CliCase {
    std::string args;
    int status;
    const char *message;  // must appear in standard output or error
};

// Runs every row of the table against the built program. The rows use EXPECT, so a failing one
// does not hide those after it, and the arguments are printed with the failure to tell which it
// was.
TEST(SondrixCli, ArgumentsGiveTheirStatusAndMessage)
{
    fs::path dir = make_test_dir("sondrix_cli_");
    write_tqtest(dir / "t.tqt");
    // The last line's pts=zz is not a number. The -show_error -show_packets row reads this file
    // and expects status 1 along with a printed error code.
    write_text(dir / "bad.tqt", "tqtest 1\nstream type=video codec=tqtestvideo\npacket stream=0 pts=zz\n");
    std::string t = (dir / "t.tqt").string();
    // Rows with the input x expect a complaint about an option, not about opening x.
    const CliCase cases[] = {
        {"", 1, "You have to specify one input file."},
        {"-show_versions", 0, "[PROGRAM_VERSION]"},
        {"-show_versions", 0, "name=libtqresample"},
        {"-of json=c=1 -show_program_version", 0, "\"program_version\": { \"version\": "},
        {"-of '' -show_format x", 1, "No name specified for the output format"},
        {"-of nosuch -show_format x", 1, "Unknown output format with name 'nosuch'"},
        {"-data_dump_format oct -show_format x", 1, "Unknown data dump format with name 'oct'"},
        {"-show_entries nosuch x", 1, "No match for section 'nosuch'"},
        {"-show_entries =a x", 1, "Missing section name for option '=a'"},
        {"-bitexact -show_program_version", 1, "options are incompatible"},
        {"-i a.wav -i b.wav", 1, "Argument 'b.wav' provided as input filename, but 'a.wav' was already specified."},
        {"a.wav b.wav", 1, "provided as input filename"},
        {"-o a -o b x", 1, "Argument 'b' provided as output filename, but 'a' was already specified."},
        {"-c:x h x", 1, "Invalid media specifier 'x' in option 'c:x'"},
        {"-c h x", 1, "No media specifier was specified for 'h' in option 'c'"},
        {"-f nosuch x", 1, "Unknown input format: nosuch"},
        {"-show_optional_fields 2 x", 1, "show_optional_fields"},
        {"-read_intervals abc x", 1, "Invalid interval start specification 'abc'"},
        {"-show_error /nonexistent/file.wav", 1, "[ERROR]"},
        {"-show_error /nonexistent/file.wav", 1, "string=No such file or directory"},
        {"-show_format /nonexistent/file.wav", 1, "/nonexistent/file.wav: No such file or directory"},
        {"-show_error -show_packets " + (dir / "bad.tqt").string(), 1, "code="},
        {"-c:a nosuch " + t, 1, "No codec could be found with name 'nosuch'"},
        {"-sections", 0, "FLAGS NAME/UNIQUE_NAME"},
        {"-h", 0, "usage: sondrix [OPTIONS] INPUT_FILE"},
        {"-h", 0, "-show_entries <entry_list>  show a set of specified entries"},
        {"-show_frames -show_versions", 0, "[LIBRARY_VERSION]"},
    };
    for (const CliCase &c : cases) {
        CommandResult r = run_sondrix(c.args, true);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.all;
        EXPECT_NE(r.all.find(c.message), std::string::npos) << c.args << "\n" << r.all;
    }
}

TEST(SondrixCli, UnknownDemuxerOptionIsOnlyAWarning)
{
    fs::path dir = make_test_dir("sondrix_opts_");
    // A real, readable file, so that the unused option is the one thing out of the ordinary in
    // this run.
    write_wav_with_title(dir / "s.wav", 800, "t");
    std::string wav = (dir / "s.wav").string();
    // A private option of another demuxer is left over: a warning, not a failure.
    CommandResult demux = run_sondrix("-loglevel warning -eagain 3 -show_format " + wav, true);
    EXPECT_EQ(demux.status, 0) << demux.all;
    // Status 0 alone would also fit an option that was silently dropped, so the warning text is
    // checked too.
    EXPECT_NE(demux.all.find("Option eagain skipped - not known to demuxer."), std::string::npos) << demux.all;

}

// Compares chosen lines of one -sections listing with their flags, depth and name. The rows are a
// sample of the tree, not all of it.
TEST(SondrixCli, SectionTreeMatchesTheTable)
{
    CommandResult r = run_sondrix("-sections");
    ASSERT_EQ(r.status, 0);
    // rfind from position 0 can only match at the very start, so the listing must begin with this
    // text.
    EXPECT_EQ(r.all.rfind("Sections:\nW... = Section is a wrapper", 0), 0u);
    struct Row {
        const char *flags;
        int depth;
        const char *name;
    };
    // A name with a slash is the section's name followed by its unique name, which tells apart
    // sections that share a name, such as the two kinds of components.
    const Row rows[] = {
        {"W...", 0, "root"},
        {".A..", 1, "chapters"},
        {"....", 2, "chapter"},
        {"..V.", 3, "tags/chapter_tags"},
        {".A..", 1, "frames"},
        {".A..", 3, "side_data_list/frame_side_data_list"},
        {"..VT", 4, "side_data/frame_side_data"},
        {".A..", 5, "components/frame_side_data_components"},
        {"..VT", 6, "component/frame_side_data_component"},
        {".A..", 7, "pieces/frame_side_data_pieces"},
        {"....", 2, "subtitle"},
        {"....", 4, "stream/program_stream"},
        {".A..", 11, "blocks"},
        {"..VT", 12, "block"},
        {".A..", 1, "pixel_formats"},
        {".A..", 3, "components/pixel_format_components"},
        {"..VT", 4, "side_data/stream_side_data"},
    };
    for (const Row &row : rows) {
        // The indent is four spaces a level, or one space for the root, and two more before the
        // name: chapter at depth 2 follows its flags after 8 + 2 spaces, root after 1 + 2. The
        // newlines at both ends make the whole line match, so "chapter" is not found inside
        // "chapters".
        std::string line = std::string("\n") + row.flags + std::string(row.depth ? row.depth * 4 : 1, ' ') + "  " +
                           row.name + "\n";
        EXPECT_NE(r.all.find(line), std::string::npos) << line;
    }
    // packets_and_frames is begun directly under the root, never as a child.
    EXPECT_EQ(r.all.find("packets_and_frames"), std::string::npos);
}

} // namespace
