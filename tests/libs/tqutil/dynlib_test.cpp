/*
 * Opens shared libraries by name, fills a table of function pointers from a list of symbol names,
 * and checks the error codes and reason texts when either step fails. Each TQDynSymbol pairs a
 * name with the byte offset of its slot in MathTable, which tells tq_dynlib_resolve where to store
 * the address. The order is open, resolve, call, close, since the pointers are good only while the
 * library is loaded. The tests count on a system that provides libm.so.6.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "support/test_files.h"
#include "tqutil/dynlib.h"
#include "tqutil/error.h"

namespace {

// Slots are filled through bare offsets, so the compiler cannot check that a slot's type matches
// the function stored in it.
struct MathTable {
    double (*cos)(double);
    double (*floor)(double);
};

const TQDynSymbol cos_floor[] = {{"cos", offsetof(MathTable, cos)}, {"floor", offsetof(MathTable, floor)}};
// This list and the next put the unknown name last and first, so a failure is seen both after a
// successful lookup and before one.
const TQDynSymbol cos_and_missing[] = {{"cos", offsetof(MathTable, cos)},
                                       {"kx_no_such_function", offsetof(MathTable, floor)}};
const TQDynSymbol missing_first[] = {{"kx_no_such_function", offsetof(MathTable, cos)},
                                     {"floor", offsetof(MathTable, floor)}};

// A negative open_ret ends the case after opening, so such rows may leave symbols null and their
// resolve_ret is not looked at.
struct LoadCase {
    const char *file;  // "$DIR/" stands for a scratch folder holding not_a_library.so
    const TQDynSymbol *symbols;
    size_t nb_symbols;
    int open_ret, resolve_ret;
    const char *why;  // a part of the reason given, when one is expected
};

const LoadCase load_cases[] = {
    {"libm.so.6", cos_floor, 2, 0, 0, nullptr},
    {"libkx-no-such-library.so.0", nullptr, 0, TQERROR(ENOENT), 0, "libkx-no-such-library.so.0"},
    {"/kx/no/such/folder/libm.so.6", nullptr, 0, TQERROR(ENOENT), 0, "/kx/no/such/folder/libm.so.6"},
    {"$DIR/not_a_library.so", nullptr, 0, TQERROR(ENOENT), 0, "not_a_library.so"},
    {"libm.so.6", cos_and_missing, 2, 0, TQERROR(ENOSYS), "kx_no_such_function"},
    {"libm.so.6", missing_first, 2, 0, TQERROR(ENOSYS), "kx_no_such_function"},
};

TEST(DynLib, OpensResolvesOrSaysWhyNot)
{
    ScratchDir dir("dynlib_");
    // The file exists but is no shared object. The table expects the same ENOENT for it as for a
    // file that is absent.
    write_file((dir.path / "not_a_library.so").string(), "plain text, no ELF header\n");
    for (const LoadCase &c : load_cases) {
        std::string file = c.file;
        // Only a leading "$DIR/" is replaced, and substr(5) drops exactly those five characters.
        if (file.rfind("$DIR/", 0) == 0)
            file = (dir.path / file.substr(5)).string();
        SCOPED_TRACE(file);
        // The text is preset so that a reason never written fails the search for c.why.
        char why[256] = "untouched";
        TQDynLib *lib = nullptr;
        ASSERT_EQ(tq_dynlib_open(&lib, file.c_str(), 0, why, sizeof(why)), c.open_ret);
        if (c.open_ret < 0) {
            EXPECT_EQ(lib, nullptr);
            EXPECT_NE(std::strstr(why, c.why), nullptr) << why;
            continue;
        }
        ASSERT_NE(lib, nullptr);
        // Pointers that were set before must not survive a failed resolution.
        static double (*const stale)(double) = [](double x) { return x; };
        // With cos_and_missing the first name is found, yet its slot must end up null too: a
        // failure clears both slots, not just the one without a symbol.
        MathTable table{stale, stale};
        EXPECT_EQ(tq_dynlib_resolve(lib, c.symbols, c.nb_symbols, &table, why, sizeof(why)), c.resolve_ret);
        if (c.resolve_ret < 0) {
            EXPECT_NE(std::strstr(why, c.why), nullptr) << why;
            EXPECT_EQ(table.cos, nullptr);
            EXPECT_EQ(table.floor, nullptr);
        } else {
            ASSERT_NE(table.cos, nullptr);
            ASSERT_NE(table.floor, nullptr);
            // Both results are exact, so plain equality works. Calling the two functions also
            // shows that each address went into its own slot.
            EXPECT_EQ(table.cos(0.0), 1.0);
            EXPECT_EQ(table.floor(2.75), 2.0);
        }
        tq_dynlib_close(&lib);
        EXPECT_EQ(lib, nullptr);
    }
}

TEST(DynLib, RefusesMissingArgumentsAndIgnoresNullOnClose)
{
    MathTable table{};
    TQDynLib *lib = nullptr;
    EXPECT_EQ(tq_dynlib_open(nullptr, "libm.so.6", 0, nullptr, 0), TQERROR(EINVAL));
    EXPECT_EQ(tq_dynlib_open(&lib, nullptr, 0, nullptr, 0), TQERROR(EINVAL));
    EXPECT_EQ(tq_dynlib_resolve(nullptr, cos_floor, 2, &table, nullptr, 0), TQERROR(EINVAL));
    // No place for the reason: the error alone comes back.
    EXPECT_EQ(tq_dynlib_open(&lib, "libkx-no-such-library.so.0", 0, nullptr, 0), TQERROR(ENOENT));
    ASSERT_EQ(tq_dynlib_open(&lib, "libm.so.6", 0, nullptr, 0), 0);
    EXPECT_EQ(tq_dynlib_resolve(lib, cos_floor, 2, nullptr, nullptr, 0), TQERROR(EINVAL));
    EXPECT_EQ(tq_dynlib_resolve(lib, missing_first, 2, &table, nullptr, 0), TQERROR(ENOSYS));
    // The first close sets lib to null, so the second is handed the address of a null pointer and
    // the third a null address; neither has anything to close.
    tq_dynlib_close(&lib);
    tq_dynlib_close(&lib);
    tq_dynlib_close(nullptr);
}

// The size is what the function is told, which can be less than the 64 bytes really there, and it
// includes the terminating zero.
struct FileNameCase {
    const char *base;
    int major;
    size_t size;
    int ret;
    const char *name;
};

// "libm.so.6" has 9 characters and needs 10 bytes, so a size of 10 fits and 9 does not. Major 16
// adds a digit and no longer fits in 10.
const FileNameCase file_name_cases[] = {
    {"theoradec", 1, 64, 0, "libtheoradec.so.1"},
    {"m", 6, sizeof("libm.so.6"), 0, "libm.so.6"},
    {"m", 6, sizeof("libm.so.6") - 1, TQERROR(ENAMETOOLONG), nullptr},
    {"m", 16, sizeof("libm.so.6"), TQERROR(ENAMETOOLONG), nullptr},
    {"m", -1, 64, TQERROR(EINVAL), nullptr},
    {nullptr, 1, 64, TQERROR(EINVAL), nullptr},
};

TEST(DynLib, NamesLibraryFilesAsTheLoaderLooksThemUp)
{
    for (const FileNameCase &c : file_name_cases) {
        char buf[64] = "";
        // Streaming a null character pointer is not allowed, so the message substitutes a text for
        // the row without a base name.
        EXPECT_EQ(tq_dynlib_file_name(buf, c.size, c.base, c.major), c.ret) << (c.base ? c.base : "(null)") << c.size;
        if (c.name) {
            EXPECT_STREQ(buf, c.name);
        }
    }
    // What it names, the loader finds.
    char name[64];
    ASSERT_EQ(tq_dynlib_file_name(name, sizeof(name), "m", 6), 0);
    TQDynLib *lib = nullptr;
    EXPECT_EQ(tq_dynlib_open(&lib, name, 0, nullptr, 0), 0);
    tq_dynlib_close(&lib);
}

} // namespace
