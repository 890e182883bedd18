// A test object carrying one option of every type, with a child object of its own class
// family, and a capture of log lines.
#pragma once

#include <cstdint>
#include <string>

#include "tqutil/channel_layout.h"
#include "tqutil/error.h"
#include "tqutil/dict.h"
#include "tqutil/log.h"
#include "tqutil/opt.h"
#include "tqutil/rational.h"

struct TestChild {
    const TQClass *cls;
    int depth;
    char *label;
};

struct TestObject {
    const TQClass *cls;
    int i;
    int64_t i64;
    unsigned u;
    double d;
    float f;
    char *s;
    TQRational q;
    uint8_t *bin;
    int bin_size;
    TQDictionary *dict;
    int size[2];
    int pix_fmt;
    int sample_fmt;
    TQRational rate;
    int64_t duration;
    uint8_t color[4];
    int b;
    TQChannelLayout layout;
    int flags;
    int mode;
    int *ints;
    unsigned nb_ints;
    TQChannelLayout *layouts;
    unsigned nb_layouts;
    char *exported;
    TestChild *child; // null: no child
};

extern const TQClass test_object_class;
extern const TQClass test_child_class;

// Allocates and defaults an object (with a child when with_child), and frees it.
TestObject *test_object_new(bool with_child);
void test_object_free(TestObject **obj);

// Collects every log line while alive; restores the previous callback afterwards.
struct LogCapture {
    LogCapture();
    ~LogCapture();
    std::string text() const;
};
