// Chapter discovery by camera file names, and the opening walk over the chapters.
#include "chapters.h"
#include "gpmf_builder.h"
#include "mp4_writer.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <string>
#include <vector>

using namespace gpmf_test;

namespace {

// One zero byte is enough, because the discovery tests compare names and never open the files. A
// failed ASSERT here returns from this helper only, and the calling test goes on.
void touch(const std::string &path) { ASSERT_TRUE(write_file(path, {0})); }

// Cuts the folder prefix so that expected lists can hold bare names. A path outside the folder
// stays whole and so shows up as a mismatch; with an empty dir the prefix is "/", which leaves
// relative names as they are.
std::vector<std::string> names_of(ListNode *list, const std::string &dir)
{
    std::vector<std::string> out;
    for (ListNode *n = list; n; n = n->next) {
        std::string p = static_cast<const char *>(n->data);
        out.push_back(p.rfind(dir + "/", 0) == 0 ? p.substr(dir.size() + 1) : p);
    }
    return out;
}

// The index counts from 0. GH and GX names write it plus one, so 0 gives 01 and 98 gives 99. In
// the other families index 0 has a prefix of its own (GPFR, GPBK, GOPR) and index 1 gives 01.
TEST(ChapterNames, FollowTheCameraFamilies)
{
    struct Case {
        int index, number, type;
        const char *name;
    } cases[] = {
        {0, 123, NAMING_GH, "GH010123.MP4"}, {98, 1, NAMING_GX, "GX990001.MP4"},
        {0, 42, NAMING_GF, "GPFR0042.MP4"},  {1, 42, NAMING_GF, "GF010042.MP4"},
        {0, 42, NAMING_GB, "GPBK0042.MP4"},  {3, 42, NAMING_GP, "GP030042.MP4"},
        {0, 7, NAMING_GP, "GOPR0007.MP4"},
    };
    for (const Case &c : cases) {
        char *name = make_camera_mp4_name(c.index, c.number, c.type);
        EXPECT_STREQ(name, c.name);
        free(name);
    }
}

// The search stops at the first gap: GH03 with only GH01 present finds itself alone, because 02 is
// missing, and GX04 is not reached past a missing 03. Sibling names are made in upper case, so
// gh010123.mp4 finds GH020123.MP4 and not gh020123.mp4.
TEST(ChapterDiscovery, FindsTheSiblingsOfEveryNamingFamily)
{
    struct Case {
        const char *given;
        std::vector<const char *> present;  // besides the given file
        bool single;
        std::vector<std::string> expected;
        // How many chapters stand ahead of the given file in the list: GH03 after GH01 and GH02
        // gives 2.
        size_t before;
    } cases[] = {
        {"GH030123.MP4", {"GH010123.MP4", "GH020123.MP4", "GH040123.MP4"}, false,
         {"GH010123.MP4", "GH020123.MP4", "GH030123.MP4", "GH040123.MP4"}, 2},
        {"GH030123.MP4", {"GH010123.MP4"}, false, {"GH030123.MP4"}, 0},
        {"GX020077.MP4", {"GX010077.MP4", "GX040077.MP4"}, false, {"GX010077.MP4", "GX020077.MP4"}, 1},
        {"GOPR0123.MP4", {"GP010123.MP4", "GP020123.MP4"}, false, {"GOPR0123.MP4", "GP010123.MP4", "GP020123.MP4"}, 0},
        {"GP020123.MP4", {"GP010123.MP4", "GOPR0123.MP4"}, false, {"GOPR0123.MP4", "GP010123.MP4", "GP020123.MP4"}, 2},
        {"GPFR0042.MP4", {"GF010042.MP4", "GF020042.MP4"}, false, {"GPFR0042.MP4", "GF010042.MP4", "GF020042.MP4"}, 0},
        {"GPBK0042.MP4", {"GB010042.MP4"}, false, {"GPBK0042.MP4", "GB010042.MP4"}, 0},
        {"GH030123.MP4", {"GH010123.MP4", "GH020123.MP4"}, true, {"GH030123.MP4"}, 0},
        {"GH010123A.MP4", {"GH020123.MP4"}, false, {"GH010123A.MP4"}, 0},
        {"GH010123.MOV", {"GH020123.MOV", "GH020123.MP4"}, false, {"GH010123.MOV"}, 0},
        {"GH000123.MP4", {"GH010123.MP4"}, false, {"GH000123.MP4"}, 0},
        {"GH01ABCD.MP4", {"GH02ABCD.MP4"}, false, {"GH01ABCD.MP4"}, 0},
        {"GH010000.MP4", {"GH020000.MP4"}, false, {"GH010000.MP4"}, 0},
        {"gh010123.mp4", {"GH020123.MP4", "gh020123.mp4"}, false, {"gh010123.mp4", "GH020123.MP4"}, 0},
        {"GH990123.MP4", {"GH980123.MP4"}, false, {"GH980123.MP4", "GH990123.MP4"}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.given);
        // A new folder for each case, so that files left by an earlier case cannot be found as
        // siblings.
        TempDir dir;
        touch(dir.file(c.given));
        for (const char *p : c.present)
            touch(dir.file(p));
        std::string path = dir.file(c.given);
        // No case expects 99, so a call that leaves the count unset fails the comparison.
        size_t before = 99;
        ListNode *names = get_related_filenames(path.c_str(), c.single, &before);
        EXPECT_EQ(names_of(names, dir.path()), c.expected);
        EXPECT_EQ(before, c.before);
        free_related_filenames(&names, path.c_str());
    }
}

TEST(ChapterDiscovery, WorksWithoutADirectoryPart)
{
    TempDir dir;
    touch(dir.file("GH010123.MP4"));
    touch(dir.file("GH020123.MP4"));
    char *cwd = getcwd(nullptr, 0);
    // The working directory belongs to the whole process, so it is put back before the test ends.
    // The name check in between uses EXPECT, so a mismatch still gets as far as restoring it.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    size_t before;
    ListNode *names = get_related_filenames("GH020123.MP4", false, &before);
    EXPECT_EQ(names_of(names, ""), (std::vector<std::string>{"GH010123.MP4", "GH020123.MP4"}));
    free_related_filenames(&names, "GH020123.MP4");
    ASSERT_EQ(chdir(cwd), 0);
    free(cwd);
}

// Starting at chapter 3, the walk back meets unusable chapter 2 and never tries 1, though 1 is
// usable. The walk forward opens 4 and stops at 5, so 6 is left out.
TEST(ChapterOpening, StopsAtTheFirstUnusableChapterInEachDirection)
{
    TempDir dir;
    Mp4Spec good;
    good.payloads = {device({stream({ints("TICK", 'L', {1})})})};
    Mp4Spec no_track = good;
    no_track.meta_format = "avc1";
    Mp4Spec no_duration = good;
    no_duration.delta = 0;
    // 1 usable, 2 unusable (no metadata track), 3 named, 4 usable, 5 duration 0, 6 usable.
    const std::pair<const char *, const Mp4Spec *> files[] = {
        {"GH010123.MP4", &good}, {"GH020123.MP4", &no_track}, {"GH030123.MP4", &good},
        {"GH040123.MP4", &good}, {"GH050123.MP4", &no_duration}, {"GH060123.MP4", &good}};
    for (auto [name, spec] : files)
        ASSERT_TRUE(write_file(dir.file(name), build_mp4(*spec)));

    std::string path = dir.file("GH030123.MP4");
    size_t before;
    ListNode *names = get_related_filenames(path.c_str(), false, &before);
    // All six are listed because discovery goes by file name; whether a chapter is usable is
    // decided when it is opened.
    ASSERT_EQ(list_size(names), 6u);
    ListNode *opened = filter_and_open_mp4s(names, path.c_str(), before);
    // The name list is released before the records are read, so a record's path has to outlive
    // that list. It is then freed separately from the record, below.
    free_related_filenames(&names, path.c_str());
    std::vector<std::string> paths;
    while (opened) {
        auto *record = static_cast<OpenedMp4 *>(list_popleft(&opened));
        paths.push_back(record->path);
        CloseSource(record->source);
        free(record->path);
        free(record);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{dir.file("GH030123.MP4"), dir.file("GH040123.MP4")}));

    std::string unusable = dir.file("GH020123.MP4");
    names = get_related_filenames(unusable.c_str(), true, &before);
    EXPECT_EQ(filter_and_open_mp4s(names, unusable.c_str(), before), nullptr);
    free_related_filenames(&names, unusable.c_str());

    char *kept = strdup(dir.file("GH040123.MP4").c_str());
    ListNode *one = open_mp4_with_name(kept);
    ASSERT_NE(one, nullptr);
    auto *record = static_cast<OpenedMp4 *>(one->data);
    // Compares the addresses, not the text: the record holds the caller's own string. That is why
    // record->path is not freed here and kept is freed once, at the end.
    EXPECT_EQ(record->path, kept);
    CloseSource(record->source);
    free(record);
    list_free(&one);
    free(kept);
}

} // namespace
