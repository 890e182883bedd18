// Preset search, array growth and the display rotation.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>

#include "cmdutils_fixture.h"
#include "tqutil/display.h"
#include "tqutil/mem.h"

namespace {

// Sets an environment variable for the life of the object (unset: null value).
class EnvVar {
public:
    // Keeps the name pointer without copying the text, so the name must outlive the object; the
    // tests pass literals. The value is copied by setenv and may be a temporary.
    EnvVar(const char *name, const char *value)
        : name_(name)
    {
        // Saved as a copy before the change, since setenv may invalidate the pointer that getenv
        // returned. had_ tells a variable that was unset from one that was empty.
        if (const char *old = getenv(name)) {
            had_ = true;
            old_ = old;
        }
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // Nested objects for one variable unwind in reverse order, so the inner one restores the outer
    // one's value.
    ~EnvVar()
    {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char *name_;
    bool had_ = false;
    std::string old_;
};

// Takes over the file: it reads to the end and closes it, so the caller must not use f again.
std::string read_all(FILE *f)
{
    std::string s;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

TEST(PresetFiles, SearchesEachFolderForTheNameThenTheCodecVariant)
{
    TempDir tmp;
    const std::string data = tmp.path() + "/data", home = tmp.path() + "/home";
    EnvVar d("KORVEX_DATADIR", data.c_str()), h("HOME", home.c_str());
    struct Case {
        std::vector<std::string> files; // relative to tmp
        const char *codec;
        const char *opened; // relative to tmp, null: nothing opens
    };
    // The first file in a row that should win shows the order: the plain name, then "C-P", both in
    // the data folder before the home folder is tried. With a null codec the variant is passed
    // over, so the third row goes on to the home folder.
    const Case cases[] = {
        {{"data/P.kxpreset", "data/C-P.kxpreset", "home/.korvex/P.kxpreset"}, "C", "data/P.kxpreset"},
        {{"data/C-P.kxpreset", "home/.korvex/P.kxpreset"}, "C", "data/C-P.kxpreset"},
        {{"data/C-P.kxpreset", "home/.korvex/P.kxpreset"}, nullptr, "home/.korvex/P.kxpreset"},
        {{"home/.korvex/C-P.kxpreset"}, "C", "home/.korvex/C-P.kxpreset"},
        {{"home/P.kxpreset"}, "C", nullptr}, // HOME itself is not searched
    };
    for (const Case &c : cases) {
        TempDir dir;
        // Overrides the outer settings for one row, so files from an earlier row cannot be found.
        EnvVar d2("KORVEX_DATADIR", (dir.path() + "/data").c_str()), h2("HOME", (dir.path() + "/home").c_str());
        // The content of a file is its own relative path, which lets read_all tell which one was
        // opened.
        for (const std::string &f : c.files)
            dir.write(f, f);
        char name[1000];
        FILE *f = open_preset_file(name, sizeof(name), "P", 0, c.codec);
        if (c.opened) {
            ASSERT_NE(f, nullptr) << c.opened;
            EXPECT_EQ(read_all(f), c.opened);
            EXPECT_EQ(std::string(name), dir.path() + "/" + c.opened);
        } else {
            // Even on failure the buffer keeps the last path tried, which the check below relies
            // on.
            EXPECT_EQ(f, nullptr);
            // The last path tried is the codec variant in the program's own folder.
            char *progdir = get_program_directory();
            ASSERT_NE(progdir, nullptr);
            EXPECT_EQ(std::string(name), std::string(progdir) + "/kxpresets/C-P.kxpreset");
            tq_free(progdir);
        }
    }
}

TEST(PresetFiles, APathIsOpenedAsGivenAndMissingBasesAreSkipped)
{
    TempDir dir;
    std::string path = dir.write("my.kxpreset", "given");
    // Null removes both variables, so their folders have no base path to build on.
    EnvVar d("KORVEX_DATADIR", nullptr), h("HOME", nullptr);
    char name[1000];
    // With the path flag set, the codec "C" plays no part and the name buffer receives the path
    // unchanged.
    FILE *f = open_preset_file(name, sizeof(name), path.c_str(), 1, "C");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_all(f), "given");
    EXPECT_EQ(std::string(name), path);
    EXPECT_EQ(open_preset_file(name, sizeof(name), "nosuch", 0, nullptr), nullptr);
}

TEST(PresetFiles, APathLongerThanTheBufferIsSkippedNotCut)
{
    TempDir dir;
    // The folder name alone has 120 characters, more than the 100-byte buffer below can hold.
    const std::string deep = dir.path() + "/" + std::string(120, 'd');
    dir.write(std::string(120, 'd') + "/P.kxpreset", "deep");
    // Cut to the buffer, the deep path would name this file instead.
    dir.write("home/.korvex/P.kxpreset", "home");
    EnvVar d("KORVEX_DATADIR", deep.c_str()), h("HOME", (dir.path() + "/home").c_str());
    char name[100];
    FILE *f = open_preset_file(name, sizeof(name), "P", 0, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_all(f), "home");

    // The same limit applies to a path given directly, where there is no further folder to fall
    // back on.
    std::string long_path = deep + "/P.kxpreset";
    EXPECT_EQ(open_preset_file(name, sizeof(name), long_path.c_str(), 1, nullptr), nullptr);
}

TEST(GrowZeroedArray, GrowsZeroedAndStopsAtTheLimit)
{
    LogCapture log;
    int *a = nullptr;
    int n = 0;
    ASSERT_EQ(grow_zeroed_array(&a, sizeof(*a), &n, 3), 0);
    ASSERT_EQ(n, 3);
    a[0] = 7;
    a[2] = 9;
    // Growing from 3 to 6 must keep elements 0 to 2 and zero 3 to 5, even if the block moves.
    ASSERT_EQ(grow_zeroed_array(&a, sizeof(*a), &n, 6), 0);
    EXPECT_EQ(n, 6);
    EXPECT_EQ(a[0], 7);
    EXPECT_EQ(a[2], 9);
    EXPECT_EQ(a[3], 0);
    EXPECT_EQ(a[5], 0);
    EXPECT_EQ(grow_zeroed_array(&a, sizeof(*a), &n, 2), 0); // never shrinks
    EXPECT_EQ(n, 6);
    EXPECT_EQ(grow_zeroed_array(&a, sizeof(*a), &n, -1), TQERROR(EINVAL));

    // The limit lies at or below INT_MAX divided by the element size, and a refused request leaves
    // the count alone.
    EXPECT_EQ(grow_zeroed_array(&a, sizeof(*a), &n, INT_MAX / (int)sizeof(*a)), TQERROR(ERANGE));
    EXPECT_TRUE(log.contains("Array too big."));
    EXPECT_EQ(n, 6);

    int *before = a;
    // 100 ints need more than 64 bytes, so the allocation fails. The old block, its contents and n
    // must survive that.
    tq_max_alloc(64);
    EXPECT_EQ(grow_zeroed_array(&a, sizeof(*a), &n, 100), TQERROR(ENOMEM));
    // Lifted before the checks, because the limit affects later allocations in the whole process.
    tq_max_alloc(INT_MAX);
    EXPECT_EQ(a, before);
    EXPECT_EQ(n, 6);
    EXPECT_EQ(a[0], 7);
    tq_freep(&a);
}

TEST(GrowZeroedArray, TheLimitDependsOnTheElementSize)
{
    LogCapture log;
    char *a = nullptr;
    int n = 0;
    // With elements of 1 MiB, INT_MAX / big is 2047. That count is refused while 2 is accepted, so
    // the check has to weigh bytes and not just elements.
    const size_t big = 1u << 20;
    EXPECT_EQ(grow_zeroed_array(&a, big, &n, INT_MAX / (int)big), TQERROR(ERANGE));
    EXPECT_EQ(grow_zeroed_array(&a, big, &n, 2), 0);
    EXPECT_EQ(n, 2);
    tq_freep(&a);
}

TEST(AppendZeroedElement, AppendsOrLeavesTheArrayAlone)
{
    struct Elem {
        int a, b;
    };
    // The list stores pointers to separately allocated elements, so e1 stays valid when the list
    // grows. For the same reason the elements are freed one by one before the list.
    Elem **list = nullptr;
    int n = 0;
    Elem *e1 = (Elem *)append_zeroed_element(&list, &n, sizeof(Elem));
    Elem *e2 = (Elem *)append_zeroed_element(&list, &n, sizeof(Elem));
    ASSERT_NE(e1, nullptr);
    ASSERT_NE(e2, nullptr);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(list[0], e1);
    EXPECT_EQ(list[1], e2);
    EXPECT_EQ(e2->a | e2->b, 0);
    // Too small for an Elem of two ints, so the append must return null and leave n at 2.
    tq_max_alloc(4);
    EXPECT_EQ(append_zeroed_element(&list, &n, sizeof(Elem)), nullptr);
    tq_max_alloc(INT_MAX);
    EXPECT_EQ(n, 2);
    for (int i = 0; i < n; i++)
        tq_free(list[i]);
    tq_freep(&list);
}

// A matrix whose rotation (as tq_display_rotation_get reads it) is `degrees`.
void matrix_with_rotation(int32_t m[9], double degrees)
{
    // Tries one sign and reads it back; if the getter disagrees, the opposite sign is set. This
    // keeps the tests independent of the setter's direction. The tolerance absorbs the rounding of
    // the integer matrix.
    tq_display_rotation_set(m, degrees);
    if (std::fabs(tq_display_rotation_get(m) - degrees) > 0.01)
        tq_display_rotation_set(m, -degrees);
}

TEST(DisplayRotationAngle, NormalisesAndWarnsOnOddAngles)
{
    struct Case {
        double rotation;
        double angle;
        bool warns;
    };
    // The angle is the rounded rotation with its sign turned, brought into 0 to 359: 90 becomes
    // -90 and then 270, and 0.5 rounds to 1 and ends as 359. The warning depends on the distance
    // to a multiple of 90, where 2 degrees pass and 3 do not.
    const Case cases[] = {
        {-90, 90, false}, {90, 270, false}, {0.5, 359, false}, {-0.4, 0, false},
        {180, 180, false}, {45, 315, true}, {-1.5, 2, false}, {-3, 3, true},
    };
    for (const Case &c : cases) {
        // A fresh capture per row, so a warning from an earlier angle is not counted again.
        LogCapture log;
        int32_t m[9];
        matrix_with_rotation(m, c.rotation);
        EXPECT_DOUBLE_EQ(display_rotation_angle(m), c.angle) << c.rotation;
        EXPECT_EQ(log.contains("Odd rotation angle."), c.warns) << c.rotation;
    }
    LogCapture log;
    EXPECT_EQ(display_rotation_angle(nullptr), 0);
    // An all-zero matrix has no rotation to read; like a null pointer it gives 0, and neither may
    // log anything.
    const int32_t degenerate[9] = {};
    EXPECT_EQ(display_rotation_angle(degenerate), 0);
    EXPECT_EQ(log.text(), "");
}

} // namespace
