/*
 * Covers how an option is looked up by name, unit, flag mask and search mode, and how rows, child
 * objects and child classes are walked. Lookups run from a table of cases against a parent with a
 * child, where the name "i" exists in both and so shows which is searched first. Further tests
 * look up through a class alone and count what the iterators return.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "opt_fixture.h"
#include "tqutil/opt.h"

namespace {

// Tells which object the lookup must report as the owner. NONE means that no option may be found.
enum Owner { NONE, PARENT, CHILD };

struct FindCase {
    const char *name;
    const char *unit;
    int opt_flags;
    int search_flags;
    Owner owner;
};

const FindCase find_cases[] = {
    // Every bit of the mask must be present.
    {"i", nullptr, TQ_OPT_FLAG_DECODING_PARAM | TQ_OPT_FLAG_VIDEO_PARAM, 0, PARENT},
    {"i", nullptr, TQ_OPT_FLAG_ENCODING_PARAM | TQ_OPT_FLAG_VIDEO_PARAM, 0, NONE},
    {"i", nullptr, TQ_OPT_FLAG_DECODING_PARAM, 0, PARENT},
    {"u", nullptr, TQ_OPT_FLAG_ENCODING_PARAM | TQ_OPT_FLAG_AUDIO_PARAM, 0, PARENT},
    {"u", nullptr, TQ_OPT_FLAG_ENCODING_PARAM | TQ_OPT_FLAG_AUDIO_PARAM | TQ_OPT_FLAG_VIDEO_PARAM, 0, NONE},
    // Children only with search flag 1; they are searched before the parent.
    {"depth", nullptr, 0, 0, NONE},
    {"depth", nullptr, 0, TQ_OPT_SEARCH_CHILDREN, CHILD},
    {"depth", nullptr, TQ_OPT_FLAG_DECODING_PARAM, TQ_OPT_SEARCH_CHILDREN, NONE},
    {"i", nullptr, 0, TQ_OPT_SEARCH_CHILDREN, CHILD},
    {"i", nullptr, TQ_OPT_FLAG_VIDEO_PARAM, TQ_OPT_SEARCH_CHILDREN, PARENT},
    // Constants are found only through their unit, options only without one.
    {"fast", nullptr, 0, 0, NONE},
    {"fast", "flags", 0, 0, PARENT},
    {"fast", "mode", 0, 0, NONE},
    {"flags", "flags", 0, 0, NONE},
    {"nosuch", nullptr, 0, TQ_OPT_SEARCH_CHILDREN, NONE},
};

TEST(OptFind, MasksChildrenAndUnits)
{
    TestObject *obj = test_object_new(true);
    for (const FindCase &c : find_cases) {
        // A non-null marker that is neither object, so a lookup that left the target unwritten
        // would fail the comparison below.
        void *target = (void *)1;
        const TQOption *o = tq_opt_find2(obj, c.name, c.unit, c.opt_flags, c.search_flags, &target);
        SCOPED_TRACE(std::string(c.name) + " flags " + std::to_string(c.opt_flags) + " search " +
                     std::to_string(c.search_flags));
        if (c.owner == NONE) {
            EXPECT_EQ(o, nullptr);
            // A miss is judged by the null option alone; what target holds then is not checked.
            continue;
        }
        ASSERT_NE(o, nullptr);
        EXPECT_STREQ(o->name, c.name);
        // The child's own address is expected when the child's row matched. A caller needs that
        // address, since the row's offset counts from the start of the owning object.
        EXPECT_EQ(target, c.owner == CHILD ? (void *)obj->child : (void *)obj);
    }
    test_object_free(&obj);
}

TEST(OptFind, ClassWithoutObject)
{
    // The address of a class pointer looks like an object whose first field is its class, which is
    // what the lookup reads.
    const TQClass *cls = &test_object_class;
    // Search flag 2: the argument is a class; 3 also walks the child classes.
    EXPECT_NE(tq_opt_find(&cls, "s", nullptr, 0, TQ_OPT_SEARCH_FAKE_OBJ), nullptr);
    EXPECT_EQ(tq_opt_find(&cls, "depth", nullptr, 0, TQ_OPT_SEARCH_FAKE_OBJ), nullptr);
    // The mask has to match the child's row, and "depth" carries both the encoding and the video
    // flag.
    const TQOption *o = tq_opt_find(&cls, "depth", nullptr, TQ_OPT_FLAG_ENCODING_PARAM | TQ_OPT_FLAG_VIDEO_PARAM,
                                    TQ_OPT_SEARCH_CHILDREN | TQ_OPT_SEARCH_FAKE_OBJ);
    ASSERT_NE(o, nullptr);
    EXPECT_STREQ(o->help, "child depth");
    void *target = (void *)1;
    tq_opt_find2(&cls, "s", nullptr, 0, TQ_OPT_SEARCH_FAKE_OBJ, &target);
    // With only a class there is no object to write into, so the marker is replaced by null.
    EXPECT_EQ(target, nullptr);
    // A class cannot be written to.
    EXPECT_EQ(tq_opt_set(&cls, "s", "x", TQ_OPT_SEARCH_FAKE_OBJ), TQERROR(EINVAL));
}

TEST(OptFind, IteratesRowsChildrenAndChildClasses)
{
    TestObject *obj = test_object_new(true);
    int rows = 0;
    for (const TQOption *o = tq_opt_next(obj, nullptr); o; o = tq_opt_next(obj, o))
        rows++;
    // The count is 22 options plus 6 named constants. The empty end row and the child's rows are
    // left out, so a row added to the fixture table changes this number.
    EXPECT_EQ(rows, 28);
    EXPECT_EQ(tq_opt_child_next(obj, nullptr), obj->child);
    EXPECT_EQ(tq_opt_child_next(obj, obj->child), nullptr);
    void *iter = nullptr;
    EXPECT_EQ(tq_opt_child_class_iterate(&test_object_class, &iter), &test_child_class);
    EXPECT_EQ(tq_opt_child_class_iterate(&test_object_class, &iter), nullptr);
    // The iterator keeps its position here, so it goes back to null before another class is
    // walked.
    iter = nullptr;
    EXPECT_EQ(tq_opt_child_class_iterate(&test_child_class, &iter), nullptr);
    test_object_free(&obj);
}

} // namespace
