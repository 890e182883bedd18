// List, string and averaging helpers of the extractor.
#include "list_utils.h"
#include "fatal_exit.h"
#include "gps_extract.h"
#include "string_utils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Checks right-to-left string searches, file name derivation, a running mean and the edits of a
// linked list. The string tests run tables of cases through the helpers, null arguments included.
// The list tests build their lists with NumberList, whose nodes point at integers it owns, and
// compare contents() after an edit. A node that a test takes out of a list, or never gets into
// one, must be freed by that test, while the NumberList destructor frees what is still linked.
TEST(StringSearchFromTheEnd, Tables)
{
    // rspn counts trailing characters that are in the set and rcspn trailing characters that are
    // not. For "a/b//" with "/", the last match is at index 4, two slashes end the text, so rspn
    // is 2 and rcspn is 0. A null text or null set gives no match and zero counts.
    struct Case {
        const char *text, *set;
        int rpbrk;  // index of the match, -1 for null
        size_t rspn, rcspn;
    } cases[] = {
        {"dir/sub/file.MP4", "/", 7, 0, 8},
        {"a/b//", "/", 4, 2, 0},
        {"name", "/", -1, 0, 4},
        {"x.y", "./", 1, 0, 1},
        {"", "/", -1, 0, 0},
        {"abc", "", -1, 0, 0},
        {nullptr, "/", -1, 0, 0},
        {"abc", nullptr, -1, 0, 0},
    };
    for (const Case &c : cases) {
        std::string label = std::string(c.text ? c.text : "(null)") + " / " + (c.set ? c.set : "(null)");
        const char *p = strrpbrk(c.text, c.set);
        EXPECT_EQ(p ? int(p - c.text) : -1, c.rpbrk) << label;
        EXPECT_EQ(strrspn(c.text, c.set), c.rspn) << label;
        EXPECT_EQ(strrcspn(c.text, c.set), c.rcspn) << label;
    }
}

TEST(StringSearchFromTheEnd, TokensFromTheEndUntilNone)
{
    char text[] = "a/b/c//";
    std::vector<std::string> tokens;
    // As with strtok, the text is passed once and nullptr continues the scan, so the position is
    // held between calls and two scans cannot be interleaved. The trailing "//" yields no empty
    // tokens.
    for (char *t = strrtok(text, "/"); t; t = strrtok(nullptr, "/"))
        tokens.push_back(t);
    EXPECT_EQ(tokens, (std::vector<std::string>{"c", "b", "a"}));
    char separators[] = "///";
    EXPECT_EQ(strrtok(separators, "/"), nullptr);
}

TEST(FileNames, NamesAndExtensions)
{
    EXPECT_STREQ(file_name("/media/GH010123.MP4"), "GH010123.MP4");
    EXPECT_STREQ(file_name("GH010123.MP4"), "GH010123.MP4");
    EXPECT_EQ(file_name(nullptr), nullptr);

    // The extension is compared without regard to case, and just the last one is replaced:
    // "two.dots.Mp4" becomes "two.dots.gpx". A dot in a directory name, as in "dir.v2/x", does not
    // count as an extension.
    struct Case {
        const char *path;
        const char *expected;  // null when no name can be derived
    } cases[] = {
        {"x.MP4", "x.gpx"},
        {"dir/GH010123.mp4", "dir/GH010123.gpx"},
        {"x.mov", nullptr},
        {"dir.v2/x", nullptr},
        {"noextension", nullptr},
        {"two.dots.Mp4", "two.dots.gpx"},
    };
    for (const Case &c : cases) {
        char *got = filename_from_filename(c.path, "mp4", "gpx");
        if (c.expected)
            EXPECT_STREQ(got, c.expected) << c.path;
        else
            EXPECT_EQ(got, nullptr) << c.path;
        // The derived name is heap memory that the caller releases; free(nullptr) does nothing, so
        // the cases without a result need no branch.
        free(got);
    }
    EXPECT_TRUE(file_exists("/"));
    EXPECT_FALSE(file_exists("/nonexistent/file"));
}

TEST(RunningMean, FoldsOneValueAtATime)
{
    double mean = 0;
    const double values[] = {10, 20, 60};
    // The second argument is the number of values already folded in, not counting the new one: 10,
    // then (10 + 20) / 2 = 15, then (15 * 2 + 60) / 3 = 30.
    for (int i = 0; i < 3; i++)
        update_average(&mean, i, values[i]);
    EXPECT_DOUBLE_EQ(mean, 30.0);
    EXPECT_DOUBLE_EQ(update_average(&mean, 3, 30), 30.0);
}

// A list of nodes holding the numbers given, for the list tests.
struct NumberList {
    // The nodes store pointers into this array, so it has to outlive them, and n must not exceed
    // 8.
    int values[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    ListNode *head = nullptr;
    explicit NumberList(int n)
    {
        for (int i = 0; i < n; i++) {
            ListNode *node = list_node(&values[i]);
            // list_append takes the head by value and cannot set it, so the first node has to
            // become the head here.
            if (!head)
                head = node;
            else
                list_append(node, head);
        }
    }
    ~NumberList() { list_free(&head); }
    std::vector<int> contents() const
    {
        std::vector<int> out;
        for (ListNode *n = head; n; n = n->next)
            out.push_back(*static_cast<int *>(n->data));
        return out;
    }
};

TEST(List, OperationsThatChangeTheHead)
{
    NumberList l(3);
    int extra = 9;
    ListNode *front = list_node(&extra);
    list_insert(front, &l.head);
    EXPECT_EQ(l.contents(), (std::vector<int>{9, 0, 1, 2}));
    EXPECT_EQ(list_remove_one(front, &l.head), 1);
    // A removed node no longer points into the list, so freeing it leaves the others untouched.
    EXPECT_EQ(front->next, nullptr);
    free(front);
    EXPECT_EQ(l.contents(), (std::vector<int>{0, 1, 2}));

    ListNode *first = list_remove_at_index(0, &l.head);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(*static_cast<int *>(first->data), 0);
    free(first);
    EXPECT_EQ(l.contents(), (std::vector<int>{1, 2}));
    // Returns the data pointer and not the node, so there is no node for the test to free.
    EXPECT_EQ(*static_cast<int *>(list_popleft(&l.head)), 1);
    EXPECT_EQ(l.contents(), (std::vector<int>{2}));
}

TEST(List, MiddleAndTailOperations)
{
    NumberList l(4);
    EXPECT_EQ(list_size(l.head), 4u);
    EXPECT_EQ(*static_cast<int *>(list_tail(l.head)->data), 3);
    ListNode *second = list_element_at_index(1, l.head);
    EXPECT_EQ(list_previous(second, l.head), l.head);
    EXPECT_EQ(list_previous(l.head, l.head), nullptr);
    EXPECT_EQ(list_find(second, l.head), 1);

    int extra = 9;
    ListNode *node = list_node(&extra);
    // The new node takes index 2 and pushes the old occupant back, giving 0, 1, 9, 2, 3.
    list_insert_at_index(2, node, &l.head);
    EXPECT_EQ(l.contents(), (std::vector<int>{0, 1, 9, 2, 3}));
    list_insert_at_index(0, node, &l.head);  // index 0 changes nothing
    EXPECT_EQ(l.contents(), (std::vector<int>{0, 1, 9, 2, 3}));
    ListNode *removed = list_remove_at_index(2, &l.head);
    EXPECT_EQ(removed, node);
    free(removed);
    EXPECT_EQ(list_remove_at_index(9, &l.head), nullptr);
    // Four nodes remain, at indices 0 to 3, so 4 is the first index past the end.
    EXPECT_EQ(list_element_at_index(4, l.head), nullptr);
}

TEST(List, EmptyListsAreLeftAlone)
{
    ListNode *empty = nullptr;
    int v = 1;
    ListNode *node = list_node(&v);
    // The node comes back even though nothing was linked, so the return value does not tell
    // whether the insert happened.
    EXPECT_EQ(list_insert(node, &empty), node);
    EXPECT_EQ(empty, nullptr);
    list_append(node, empty);
    EXPECT_EQ(empty, nullptr);
    EXPECT_EQ(list_popleft(&empty), nullptr);
    EXPECT_EQ(list_remove_at_index(0, &empty), nullptr);
    EXPECT_EQ(list_remove_one(node, &empty), 0);
    EXPECT_EQ(list_tail(empty), nullptr);
    EXPECT_EQ(list_size(empty), 0u);
    list_insert_at_index(1, node, &empty);
    EXPECT_EQ(empty, nullptr);
    list_free(&empty);
    free(node);
}

} // namespace
