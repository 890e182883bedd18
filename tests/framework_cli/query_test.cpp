// -query listings of plyth against the layer's fixed catalogue and the plug-ins found.
#include <gtest/gtest.h>

#include "plyth_run_support.h"

namespace {

// Runs the tool with -query and compares its standard output with the expected text. The first
// test walks a table against an empty repository folder; the later ones cover the profiles, the
// test plug-in and the suite's own plug-ins. A query is a process of its own, so no state passes
// from one to the next, and only the order of arguments within a command line matters. The text
// below is the full answer, shared by the rows that should fall back to listing every kind.
const char* const fixed_services =
    "---\nconsumers:\n  - null\n  - sdl2\n  - rawvideo\n  - xml\n  - multi\n  - tqformat\n...\n"
    "---\nfilters:\n...\n"
    "---\nlinks:\n  - timeremap\n...\n"
    "---\nproducers:\n  - colour\n  - color\n  - pattern\n  - tqformat\n  - tone\n  - plyth\n...\n"
    "---\ntransitions:\n  - dissolve\n  - wipe\n...\n"
    "# You can query the metadata for a specific service using:\n"
    "# -query <type>=<identifier>\n"
    "# where <type> is one of: consumer, filter, producer, or transition.\n";

TEST(PlythQuery, ListingsAndMetadata)
{
    TempDir empty; // a repository folder without plug-ins: the built-in catalogue only
    struct Case {
        const char* name;
        // Appended after the -repository pair; out is then compared with the whole of standard
        // output, byte for byte.
        std::vector<std::string> args;
        std::string out;
    };
    // The rows pin down how loosely a kind is matched: format, formats and formatz give one
    // listing, while a word that fits no kind gives the full one. An unknown id gets a line
    // starting with "#" on standard output, and the exit code is still 0. pattern is a producer,
    // so asking for it as a consumer must fail too. For tiny, 8x6 with square pixels gives the 4:3
    // display aspect.
    const Case cases[] = {
        {"no query argument lists every kind", {"-query"}, fixed_services},
        {"an option is not a query argument", {"-query", "-silent"}, fixed_services},
        {"unknown argument lists every kind", {"-query", "nonsense"}, fixed_services},
        {"formats", {"-query", "formats"}, "---\nformats:\n  - matroska\n  - rawvideo\n  - yuv4mpegpipe\n...\n"},
        {"format", {"-query", "format"}, "---\nformats:\n  - matroska\n  - rawvideo\n  - yuv4mpegpipe\n...\n"},
        {"prefix formatz", {"-query", "formatz"}, "---\nformats:\n  - matroska\n  - rawvideo\n  - yuv4mpegpipe\n...\n"},
        {"audio_codecs", {"-query", "audio_codecs"}, "---\naudio_codecs:\n...\n"},
        {"acodec prefix", {"-query", "acodecs"}, "---\naudio_codecs:\n...\n"},
        {"video_codecs", {"-query", "video_codecs"}, "---\nvideo_codecs:\n  - rawvideo\n...\n"},
        {"one kind", {"-query", "producer"}, "---\nproducers:\n  - colour\n  - color\n  - pattern\n  - tqformat\n  - tone\n  - plyth\n...\n"},
        {"hidden filter is not listed", {"-query", "filters"}, "---\nfilters:\n...\n"},
        {"hidden filter's metadata", {"-query", "filter=qtcrop"},
         "---\nschema_version: 0.3\nidentifier: qtcrop\ntitle: Crop\n"
         "description: Internal crop step of the tool (passes frames on)\ntags:\n  - Hidden\n...\n"},
        {"unknown service", {"-query", "filter=nosuch"}, "# No metadata for filter \"nosuch\"\n"},
        {"kind and id", {"-query", "consumer=pattern"}, "# No metadata for consumer \"pattern\"\n"},
        {"unknown profile", {"-query", "profile=nosuch"}, "# No metadata for profile \"nosuch\"\n"},
        {"one profile", {"-query", "profile=tiny"},
         "---\ndescription: Tiny 8x6 25 fps\nframe_rate_num: 25\nframe_rate_den: 1\nwidth: 8\nheight: 6\n"
         "progressive: 1\nsample_aspect_num: 1\nsample_aspect_den: 1\ndisplay_aspect_num: 4\n"
         "display_aspect_den: 3\ncolorspace: 601\n...\n"},
        {"presets", {"-query", "presets"}, "---\npresets:\n  - consumer/rawvideo/unpaced\n...\n"},
        {"one preset", {"-query", "preset=consumer/rawvideo/unpaced"}, "---\nreal_time: 0\n...\n"},
        {"unknown preset", {"-query", "preset=nosuch"}, "# No metadata for preset \"nosuch\"\n"},
    };
    for (const Case& c : cases) {
        // The folder goes ahead of the query; otherwise the rows would list whatever the default
        // folder holds.
        std::vector<std::string> args = {"-repository", empty.path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = run_plyth(args);
        EXPECT_EQ(r.exit_code, 0) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
    }
}

TEST(PlythQuery, ProfilesListTheBuiltInTable)
{
    RunResult r = run_plyth({"-query", "profiles"});
    EXPECT_EQ(r.exit_code, 0);
    // The order counts as well as the names, so a profile added to the built-in listing needs a
    // change here.
    EXPECT_EQ(r.out, "---\nprofiles:\n  - tiny\n  - small\n  - qvga_25\n  - vga_30\n  - hd720_25\n  - hd1080_25\n...\n");
}

TEST(PlythQuery, PlugInsOfTheRepositoryFolder)
{
    // The query runs where it stands in the scan: a later -repository comes too late.
    RunResult before = run_plyth({"-repository", test_plugin_dir(), "-query", "filters"});
    // The exact text also shows that the plug-in's name gets the frei0r. prefix and that the
    // hidden qtcrop stays out of the list.
    EXPECT_EQ(before.out, "---\nfilters:\n  - frei0r.probe0r\n...\n");
    RunResult after = run_plyth({"-query", "filters", "-repository", test_plugin_dir()});
    // Only the absence of probe0r is checked, since the default folder may offer filters of its
    // own.
    EXPECT_EQ(after.out.find("frei0r.probe0r"), std::string::npos) << after.out;

    RunResult meta = run_plyth({"-repository", test_plugin_dir(), "-query", "filter=frei0r.probe0r"});
    // Descriptions that contain a colon are expected in quotes and the others bare, as in "A
    // colour the host cannot set". Tint, being a colour, has no default, minimum or maximum.
    EXPECT_EQ(meta.out, "---\nschema_version: 0.3\nidentifier: frei0r.probe0r\ntitle: probe0r\n"
                        "description: \"Reports what the host passes: colour order, time, parameters\"\n"
                        "tags:\n  - Video\ncreator: test\nversion: 0.9\nparameters:\n"
                        "  - identifier: Flag\n    title: Flag\n    type: boolean\n"
                        "    description: \"A boolean: pixel 1 byte 1 is 255 when set\"\n"
                        "    index: 0\n    default: 0\n    minimum: 0\n    maximum: 1\n"
                        "  - identifier: Level\n    title: Level\n    type: float\n"
                        "    description: \"A level: pixel 1 byte 0 (blue) is level x 255\"\n"
                        "    index: 1\n    default: 0.25\n    minimum: 0\n    maximum: 1\n"
                        "  - identifier: Tint\n    title: Tint\n    type: color\n"
                        "    description: A colour the host cannot set\n    index: 2\n...\n");
}

TEST(PlythQuery, TheSuitesPlugInsWithTheirParameters)
{
    struct Case {
        const char* plugin;
        int parameters;
    };
    const Case cases[] = {{"vortexwarp0r", 5}, {"timestrip0r", 7}, {"chromalag0r", 2}};
    // No -repository here: the plug-ins must be found through the tool's default folder.
    RunResult list = run_plyth({"-query", "filters"});
    for (const Case& c : cases) {
        // GTEST_SKIP returns from the whole test, so one plug-in that is not built also skips the
        // rows after it.
        if (!file_exists(plugin_dir() + "/" + c.plugin + ".so"))
            GTEST_SKIP() << c.plugin << " not built";
        // The newline at the end of the needle keeps a longer name with the same beginning from
        // matching.
        EXPECT_NE(list.out.find(std::string("  - frei0r.") + c.plugin + "\n"), std::string::npos) << list.out;
        RunResult r = run_plyth({"-query", std::string("filter=frei0r.") + c.plugin});
        EXPECT_EQ(r.exit_code, 0);
        // The leading "  - " limits the count to parameters; the plug-in's own identifier line
        // starts at the margin.
        EXPECT_EQ(count_of(r.out, "  - identifier: "), c.parameters) << r.out;
        // Searching backwards from position 0 can match only at the start, so this tests how the
        // text begins.
        EXPECT_EQ(r.out.rfind("---\n", 0), 0u);
    }
}

} // namespace
