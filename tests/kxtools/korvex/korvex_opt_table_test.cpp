// The transcoder's option table: every row's name, type and flags in lookup order, the
// table rules, alias consistency, lookups and the per-file defaults.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "korvex/korvex_opt.h"
#include "korvex_opt_fixture.h"
#include "opt_common/opt_common.h"

namespace {

// "name type flags", one per transcoder row in table order; flags as letters (A takes an
// argument, E exits, X expert, V/U/S/D media, F per file, T at offset, L specifier list,
// P per stream, I input, O output, H alternatives, K alias, C decoder, B bytes), "-" for none.
const char *const expected_rows[] = {
    "f string FTIO",
    "y bool -",
    "n bool -",
    "ignore_unknown bool X",
    "copy_unknown bool X",
    "recast_media bool X",
    "c string FTLPIOKC",
    "codec string XFTLPIOHC",
    "pre string XFTLPOH",
    "map func AXFO",
    "map_metadata string XFTLO",
    "map_chapters int XFTO",
    "t duration FTIO",
    "to duration FTIO",
    "fs int64 XFTOB",
    "ss duration FTIO",
    "sseof duration XFTI",
    "seek_timestamp int XFTI",
    "accurate_seek bool XFTI",
    "isync int XFTI",
    "itsoffset duration XFTI",
    "itsscale double XFTLPI",
    "timestamp func AXFO",
    "metadata string FTLO",
    "program string XFTLO",
    "stream_group string XFTLO",
    "dframes func AXFOK",
    "benchmark bool X",
    "benchmark_all bool X",
    "progress func AX",
    "stdin bool X",
    "timelimit func AX",
    "dump bool X",
    "hex bool X",
    "re bool XFTI",
    "readrate float XFTI",
    "readrate_initial_burst double XFTI",
    "readrate_catchup float XFTI",
    "target func AXFO",
    "frame_drop_threshold float X",
    "copyts bool X",
    "start_at_zero bool X",
    "copytb int X",
    "shortest bool XFTO",
    "shortest_buf_duration float XFTO",
    "bitexact bool XFTIO",
    "dts_delta_threshold float X",
    "dts_error_threshold float X",
    "xerror bool X",
    "abort_on func AX",
    "copyinkf bool XFTLPO",
    "copypriorss int XFTLPO",
    "frames int64 XFTLPOH",
    "tag string XFTLPIOH",
    "q double XFTLPOK",
    "qscale func AXFOH",
    "profile func AXFO",
    "filter string FTLPOH",
    "filter_threads func AX",
    "filter_buffered_frames int X",
    "reinit_filter int XFTLPI",
    "drop_changed int XFTLPI",
    "filter_complex func AX",
    "filter_complex_threads int X",
    "ltqfi func AX",
    "print_graphs bool -",
    "print_graphs_file string -",
    "print_graphs_format string -",
    "auto_conversion_filters bool X",
    "stats bool -",
    "stats_period func AX",
    "attach func AXFO",
    "dump_attachment string XFTLI",
    "stream_loop int XFTI",
    "debug_ts bool X",
    "max_error_rate float X",
    "discard string XFTLPI",
    "disposition string XFTLPO",
    "thread_queue_size int XFTIO",
    "find_stream_info bool XFTI",
    "bits_per_raw_sample int XFTLPO",
    "stats_enc_pre string XFTLPO",
    "stats_enc_post string XFTLPO",
    "stats_mux_pre string XFTLPO",
    "stats_enc_pre_fmt string XFTLPO",
    "stats_enc_post_fmt string XFTLPO",
    "stats_mux_pre_fmt string XFTLPO",
    "vframes func AXVFOK",
    "r string VFTLPIO",
    "fpsmax string XVFTLPO",
    "s string VSFTLPIO",
    "aspect string VFTLPO",
    "pix_fmt string XVFTLPIO",
    "display_rotation double XVFTLPI",
    "display_hflip bool XVFTLPI",
    "display_vflip bool XVFTLPI",
    "mastering_display string XVFTLPI",
    "content_light string XVFTLPI",
    "vn bool VFTIO",
    "rc_override string XVFTLPO",
    "vcodec func AVFIOK",
    "timecode func AXVFO",
    "pass int XVFTLPO",
    "passlogfile string XVFTLPO",
    "vstats func XV",
    "vstats_file func AXV",
    "vstats_version int XV",
    "vf func AVFOK",
    "intra_matrix string XVFTLPO",
    "inter_matrix string XVFTLPO",
    "chroma_intra_matrix string XVFTLPO",
    "vtag func AXVFIOK",
    "fps_mode string XVFTLPO",
    "force_fps bool XVFTLPO",
    "streamid func AXVFO",
    "force_key_frames string XVFTLPO",
    "b func AVFO",
    "hwaccel string XVFTLPI",
    "hwaccel_device string XVFTLPI",
    "hwaccel_output_format string XVFTLPI",
    "hwaccels func EX",
    "autorotate bool XVFTLPI",
    "autoscale bool XVFTLPO",
    "apply_cropping string XVFTLPI",
    "fix_sub_duration_heartbeat bool XVFTLPO",
    "aframes func AXUFOK",
    "aq func AUFO",
    "ar int UFTLPIO",
    "ac int UFTLPIO",
    "an bool UFTIO",
    "acodec func AUFIOK",
    "ab func AUFO",
    "apad string XUFTLPO",
    "atag func AXUFOK",
    "sample_fmt string XUFTLPIO",
    "channel_layout string XUFTLPIOH",
    "ch_layout string XUFTLPIOK",
    "af func AUFOK",
    "guess_layout_max int XUFTLPI",
    "sn bool SFTIO",
    "scodec func ASFIOK",
    "stag func AXSFOK",
    "fix_sub_duration bool XSFTLPI",
    "canvas_size string XSFTLPI",
    "muxdelay float XFTO",
    "muxpreload float XFTO",
    "sdp_file func AXO",
    "time_base string XFTLPO",
    "enc_time_base string XFTLPO",
    "bsf string XFTLPIO",
    "apre func AXUFOK",
    "vpre func AXVFOK",
    "spre func AXSFOK",
    "fpre func AXFOK",
    "max_muxing_queue_size int XFTLPO",
    "muxing_queue_data_threshold int XFTLPOB",
    "dcodec func AXDFIOK",
    "dn bool DFTIO",
    "qsv_device func AX",
    "init_hw_device func AX",
    "filter_hw_device func AX",
};

// Turns the letters of an expected row into the flag bits. Order and repetition of letters do not
// matter, since each one only sets its own bit.
int flags_from_letters(const std::string &letters)
{
    // The position of a letter is its bit number: A is bit 0, E is bit 1, F is bit 7. "FTIO" sets
    // bits 7, 8, 11 and 12, which is 128 + 256 + 2048 + 4096 = 6528. When an option flag changes
    // its bit, this string has to change with it.
    static const char order[] = "AEXVUSDFTLPIOHKCB";
    int f = 0;
    // The dash is not in the order string, so it has to be handled before the loop or it would be
    // reported as an unknown letter.
    if (letters == "-")
        return 0;
    for (char c : letters) {
        const char *p = strchr(order, c);
        // An unknown letter is reported but does not stop the test. The check below keeps the null
        // pointer out of the subtraction.
        EXPECT_NE(p, nullptr) << letters;
        if (p)
            f |= 1 << (p - order);
    }
    return f;
}

// Maps a type word to its number, which must equal the value of the matching OPT_TYPE constant.
int type_from_name(const std::string &name)
{
    // The index in this array is the type number, from func as 0 to duration as 7. A new option
    // type needs its word at the right place here and a higher loop bound below.
    static const char *const names[] = {"func", "bool", "string", "int", "int64", "float", "double", "duration"};
    for (int i = 0; i < 8; i++)
        if (name == names[i])
            return i;
    // A misspelt type word fails the test by itself, and -1 matches none of the valid type
    // numbers.
    ADD_FAILURE() << name;
    return -1;
}

} // namespace

// The order is part of the contract, because lookup walks the table from the top. Adding, moving
// or reflagging a row means editing expected_rows at the same position.
TEST(KorvexOptionTable, EveryRowHasItsNameTypeAndFlagsInOrder)
{
    const OptionDefinition *t = korvex_option_table();
    // The common rows come first in the table and are compared by name only. The transcoder's own
    // rows start at index COMMON_OPTION_ROW_COUNT.
    for (int i = 0; i < COMMON_OPTION_ROW_COUNT; i++)
        EXPECT_STREQ(t[i].name, common_option_rows[i].name) << i;
    // Asserted before the loop, which uses the length of expected_rows to index the real table.
    // With unequal lengths the loop could run past its end or skip rows.
    ASSERT_EQ(std::size(expected_rows), (size_t)(KORVEX_OPTION_ROW_COUNT - COMMON_OPTION_ROW_COUNT));
    for (size_t i = 0; i < std::size(expected_rows); i++) {
        // Splits a row at its spaces into the three words, so names, types and flags must not
        // contain spaces themselves.
        std::istringstream in(expected_rows[i]);
        std::string name, type, flags;
        in >> name >> type >> flags;
        const OptionDefinition &row = t[COMMON_OPTION_ROW_COUNT + i];
        // Has to be an assertion: the next line compares the name with a std::string, which must
        // not be given a null pointer.
        ASSERT_NE(row.name, nullptr) << i;
        EXPECT_EQ(row.name, name) << "row " << COMMON_OPTION_ROW_COUNT + i;
        EXPECT_EQ(row.type, type_from_name(type)) << name;
        EXPECT_EQ(row.flags, flags_from_letters(flags)) << name;
        EXPECT_NE(row.help, nullptr) << name;
    }
    // The row after the last has a null name and ends the table. Loops such as the one in
    // AliasesNameARealRowAndAlternativesNameThemBack stop on it, so it must stay last.
    EXPECT_EQ(t[KORVEX_OPTION_ROW_COUNT].name, nullptr);
    EXPECT_EQ(t[KORVEX_OPTION_ROW_COUNT].u.func_arg, nullptr);
}

TEST(KorvexOptionTable, KeepsTheTableRulesAtRunTime)
{
    // The first call checks the table passed to it, the second takes no argument. Both report a
    // table that keeps the rules as 0.
    EXPECT_EQ(option_table_check_rules(korvex_option_table()), 0);
    EXPECT_EQ(korvex_option_table_check(), 0);
}

// Checks the links in both directions: from an alias to its canonical row, and from a row's
// alternatives back to that row. Adding an alias to only one side of a listed pair can therefore
// fail here.
TEST(KorvexOptionTable, AliasesNameARealRowAndAlternativesNameThemBack)
{
    const OptionDefinition *t = korvex_option_table();
    for (const OptionDefinition *r = t; r->name; r++) {
        if (r->flags & OPT_FLAG_ALIAS) {
            const OptionDefinition *c = lookup_option_row(t, r->alias_info.canonical_name);
            // A failed lookup returns a row with a null name, not a null pointer, so the name is
            // what has to be tested.
            ASSERT_NE(c->name, nullptr) << r->name;
            EXPECT_STREQ(c->name, r->alias_info.canonical_name) << r->name;
            // The canonical row may not be an alias itself, so a single step always reaches the
            // real option.
            EXPECT_FALSE(c->flags & OPT_FLAG_ALIAS) << r->name;
            // The alias writes the same place as its canonical row (or forwards to it).
            if (r->type != OPT_TYPE_FUNC && c->type != OPT_TYPE_FUNC) {
                // Offsets are compared only when neither row is a function, because the union then
                // holds an offset on both sides. For a function row it holds a pointer instead.
                EXPECT_EQ(r->u.off, c->u.off) << r->name;
            }
        }
        if (r->flags & OPT_FLAG_HAS_ALTERNATIVES) {
            // The list of alternative names ends with a null pointer.
            for (const char *const *a = r->alias_info.alternative_names; *a; a++) {
                const OptionDefinition *alt = lookup_option_row(t, *a);
                // This also catches a name that is not in the table, provided the row returned for
                // a failed lookup does not carry the alias flag.
                EXPECT_TRUE(alt->flags & OPT_FLAG_ALIAS) << *a;
                EXPECT_STREQ(alt->alias_info.canonical_name, r->name) << *a;
            }
        }
    }
}

// The name counts up to the first colon and must match a row completely there: "ss" does not stop
// at "s", and "map_metadata" does not stop at "map". A leading slash is skipped, so "/filter:v"
// finds "filter".
TEST(KorvexOptionTable, LookupTakesTheFirstRowTheTypedNameStartsWith)
{
    struct Case {
        const char *typed;
        const char *row;
    } cases[] = {
        {"c:v", "c"},         {"codec:a:1", "codec"}, {"copyts", "copyts"},   {"qscale:a", "qscale"},
        {"q:v", "q"},         {"ch_layout:1", "ch_layout"}, {"s", "s"},       {"ss", "ss"},
        {"map", "map"},       {"map_metadata", "map_metadata"}, {"/filter:v", "filter"},
        {"frames:d", "frames"}, {"b:v", "b"},
    };
    for (const Case &c : cases) {
        const OptionDefinition *r = lookup_option_row(korvex_option_table(), c.typed);
        // Stops before the text comparison when nothing was found, since the returned row then has
        // a null name.
        ASSERT_NE(r->name, nullptr) << c.typed;
        EXPECT_STREQ(r->name, c.row) << c.typed;
    }
    // "cc" begins with the name of the row "c", but no colon follows, so it is not accepted as
    // that option with a specifier.
    EXPECT_EQ(lookup_option_row(korvex_option_table(), "cc")->name, nullptr);
}

// The position in file_group_kinds is significant, as callers pick a kind by index: 0 is outputs,
// 1 inputs, 2 decoders.
TEST(KorvexOptionTable, GroupKindsCloseOutputsInputsAndDecoders)
{
    EXPECT_STREQ(file_group_kinds[0].name, "output url");
    // Outputs have no separator option, whereas inputs and decoders are introduced by "i" and
    // "dec".
    EXPECT_EQ(file_group_kinds[0].sep, nullptr);
    EXPECT_EQ(file_group_kinds[0].flags, OPT_FLAG_OUTPUT);
    EXPECT_STREQ(file_group_kinds[1].sep, "i");
    EXPECT_EQ(file_group_kinds[1].flags, OPT_FLAG_INPUT);
    EXPECT_STREQ(file_group_kinds[2].sep, "dec");
    EXPECT_EQ(file_group_kinds[2].flags, OPT_FLAG_DECODER);
}

TEST(KorvexFileOptions, ResetSetsTheDefaults)
{
    FileOptions o;
    // The record is filled with a non-zero pattern first, so a field that the reset forgets keeps
    // rubbish and fails. On zeroed memory the null and zero checks below would pass by luck.
    memset(&o, 0x5a, sizeof(o));
    ParsedOptionGroup g{};
    file_options_reset(&o, &g);
    // The record keeps the address of the caller's group and makes no copy, so the group has to
    // outlive it.
    EXPECT_EQ(o.group, &g);
    // Zero is a valid start time, so "not given" needs a marker of its own.
    EXPECT_EQ(o.start_time, NO_TIMESTAMP);
    EXPECT_EQ(o.start_time_from_end, NO_TIMESTAMP);
    EXPECT_EQ(o.accurate_seek, 1);
    EXPECT_EQ(o.isync, -1);
    EXPECT_EQ(o.find_stream_info, 1);
    EXPECT_EQ(o.map_chapters, INT32_MAX);
    // The largest value stands for no limit, so the duration, stop time and size limits can be
    // compared without a separate "is set" flag.
    EXPECT_EQ(o.duration, INT64_MAX);
    EXPECT_EQ(o.stop_time, INT64_MAX);
    EXPECT_EQ(o.size_limit, INT64_MAX);
    EXPECT_FLOAT_EQ(o.muxdelay, 0.7f);
    EXPECT_FLOAT_EQ(o.shortest_buf_duration, 10.0f);
    // Lists and pointers start empty. This matters for freeing too, since a leftover pointer would
    // be passed on as if it owned memory.
    EXPECT_EQ(o.codec.nb_opt, 0);
    EXPECT_EQ(o.stream_maps, nullptr);
    EXPECT_EQ(o.streamid, nullptr);
    EXPECT_EQ(o.format_name, nullptr);

    // No reset call is made here: the defaults must already be in place when the object is
    // constructed.
    TranscodeSettings s;
    EXPECT_FLOAT_EQ(s.dts_delta_threshold, 10.0f);
    EXPECT_FLOAT_EQ(s.dts_error_threshold, 108000.0f);
    // -1 differs from both 0 and 1, so a setting that the user left alone can be told from one
    // switched off or on.
    EXPECT_EQ(s.copytb, -1);
    EXPECT_EQ(s.stats, -1);
    EXPECT_EQ(s.interactive_stdin, 1);
    // The default is two thirds, which a float cannot hold exactly, so it is compared with a
    // tolerance.
    EXPECT_NEAR(s.max_error_rate, 0.6666667f, 1e-6);
    EXPECT_EQ(s.vstats_version, 2);
    EXPECT_EQ(s.auto_conversion_filters, 1);
    EXPECT_EQ(s.stats_period, 500000);
}
