// Value printers: units and prefixes, times, rationals, data dumps and digests.
#include <gtest/gtest.h>

#include <string>

#include "golden_tree.h"
#include "textformat/tqtextformat.h"
#include "textformat_support.h"
#include "tqutil/common.h"

namespace {

// Single bits, so that a case can combine them with |.
enum { PREFIX = 1, BINARY = 2, UNIT = 4, SEXAGESIMAL = 8 };

// Formats without opening a context: a zeroed one with four options set is enough here. The
// returned std::string is its own copy, so it does not depend on the local buffer.
std::string format_unit(TQTextUnitValue uv, int flags)
{
    TQTextContext ctx = {};
    ctx.options.use_prefix = !!(flags & PREFIX);
    ctx.options.byte_binary_prefix = !!(flags & BINARY);
    ctx.options.show_unit = !!(flags & UNIT);
    ctx.options.sexagesimal = !!(flags & SEXAGESIMAL);
    char buf[TQ_TEXTFORMAT_UNIT_VALUE_SIZE];
    return tqtext_format_unit_value(&ctx, buf, uv);
}

// Fills val.i, so it is paired with the byte and integer formats; double_value fills val.d for the
// double, time and decibel formats.
TQTextUnitValue int_value(int64_t v, int format, const char *unit)
{
    TQTextUnitValue uv = {};
    uv.val.i = v;
    uv.format = format;
    uv.unit = unit;
    return uv;
}

TQTextUnitValue double_value(double v, int format, const char *unit)
{
    TQTextUnitValue uv = {};
    uv.val.d = v;
    uv.format = format;
    uv.unit = unit;
    return uv;
}

// The body of one packet section printed by "default" without keys.
std::string render_values(const std::function<void(TQTextContext *)> &body, TQTextOutputOptions o,
                          const char *hash = nullptr)
{
    // The packet section is begun as the outermost one, without the root, so the text holds
    // nothing but its header, its values and its footer.
    RenderResult r = render("default=nk=1", o, golden_sections, G_NB_SECTIONS, [&](TQTextContext *ctx) {
        tqtext_begin_section(ctx, nullptr, G_PACKET);
        body(ctx);
        tqtext_end_section(ctx);
    }, 0, hash);
    EXPECT_EQ(r.open_ret, 0);
    const std::string head = "[PACKET]\n", tail = "[/PACKET]\n";
    // EXPECT_EQ does not stop the test, so a failed open can arrive here with little or no text.
    // Without this check the length passed to substr would wrap around. For
    // "[PACKET]\nN/A\n[/PACKET]\n", 23 characters minus 9 and 10 leaves the 4 of "N/A\n".
    if (r.text.size() < head.size() + tail.size())
        return "(short) " + r.text;
    return r.text.substr(head.size(), r.text.size() - head.size() - tail.size());
}

// With 1, absent optional values are printed as N/A, which lets the tests below see them.
TQTextOutputOptions show_all()
{
    TQTextOutputOptions o = {};
    o.show_optional_fields = 1;
    return o;
}

} // namespace

TEST(UnitValues, PrefixesUnitsAndSexagesimal)
{
    const int B = TQ_TEXTFORMAT_VALUE_FMT_BYTES, I = TQ_TEXTFORMAT_VALUE_FMT_INTEGER;
    const int D = TQ_TEXTFORMAT_VALUE_FMT_DOUBLE, T = TQ_TEXTFORMAT_VALUE_FMT_TIME;
    const int DB = TQ_TEXTFORMAT_VALUE_FMT_DECIBEL;
    struct Case {
        TQTextUnitValue uv;
        int flags;
        const char *expected;
    };
    // Prefixes start at 1000, so 999 stays bare, and whole quotients lose their decimals: 3000
    // gives "3 K" but 1500 gives "1.500000 K". The binary flag affects byte values only, so 1536
    // bit/s still becomes 1.536 K. Pi is the largest prefix, which leaves 2 << 60 as 2048 Pi.
    // Negative integers get no prefix. Sexagesimal times ignore unit and prefix: 3725.5 is 1 h, 2
    // min and 5.5 s. Decibels are 20 * log10(value), so 1e60 gives 1200, shown as 1.2 K.
    const Case cases[] = {
        {int_value(1, B, "byte"), PREFIX | UNIT, "1 byte"},
        {int_value(999, B, "byte"), PREFIX, "999"},
        {int_value(1500, B, "byte"), PREFIX | UNIT, "1.500000 Kbyte"},
        {int_value(3000, B, "byte"), PREFIX, "3 K"},
        {int_value(1536, B, "byte"), PREFIX | BINARY | UNIT, "1.500000 Kibyte"},
        {int_value(1536, I, "bit/s"), PREFIX | BINARY | UNIT, "1.536000 Kbit/s"},
        {int_value(2000, I, "bit/s"), UNIT, "2000 bit/s"},
        {int_value(2000, I, "bit/s"), 0, "2000"},
        {int_value(0, B, "byte"), PREFIX | UNIT, "0 byte"},
        {int_value(-5000, I, "x"), PREFIX | UNIT, "-5000 x"},
        {int_value(5, I, ""), UNIT, "5"},
        {int_value(3LL << 50, B, "byte"), PREFIX | BINARY | UNIT, "3 Pibyte"},
        {int_value(2LL << 60, B, "byte"), PREFIX | BINARY, "2048 Pi"},
        {int_value(7000000000LL, I, "Hz"), PREFIX | UNIT, "7 GHz"},
        {double_value(1500.0, D, "Hz"), PREFIX | UNIT, "1.500000 KHz"},
        {double_value(2.5, T, "s"), UNIT, "2.500000 s"},
        {double_value(3725.5, T, "s"), SEXAGESIMAL | UNIT | PREFIX, "1:02:05.500000"},
        {double_value(-3725.5, T, "s"), SEXAGESIMAL, "-1:02:05.500000"},
        {double_value(0.25, T, "s"), SEXAGESIMAL, "0:00:00.250000"},
        {double_value(360000.0, T, "s"), SEXAGESIMAL, "100:00:00.000000"},
        {double_value(1.0, DB, "dB"), 0, "0.0"},
        {double_value(10.0, DB, "dB"), UNIT, "20.0 dB"},
        {double_value(1e60, DB, "dB"), PREFIX | UNIT, "1.2 KdB"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(format_unit(c.uv, c.flags), c.expected) << c.expected;
}

TEST(ValuePrinters, TimesTimestampsAndRationals)
{
    const TQRational ms = {1, 1000}, broken = {1, 0};
    // The last argument of the time and timestamp calls marks a duration, for which 0 means
    // unknown. That is why 0 prints N/A with the flag set and "0" without it. A zero denominator
    // in the time base also gives N/A, while a rational is printed as it stands, even -1/0.
    std::string out = render_values([&](TQTextContext *ctx) {
        tqtext_put_time(ctx, "t", 2500, &ms, 0);
        tqtext_put_time(ctx, "t", NO_TIMESTAMP, &ms, 0);
        tqtext_put_time(ctx, "d", 0, &ms, 1);
        tqtext_put_time(ctx, "t", 10, &broken, 0);
        tqtext_put_ts(ctx, "ts", -7, 0);
        tqtext_put_ts(ctx, "ts", NO_TIMESTAMP, 0);
        tqtext_put_ts(ctx, "ts", 0, 1);
        tqtext_put_ts(ctx, "ts", 0, 0);
        tqtext_put_rational(ctx, "sar", 16, 9, ':');
        tqtext_put_rational(ctx, "tb", -1, 0, '/');
    }, show_all());
    EXPECT_EQ(out, "2.500000\nN/A\nN/A\nN/A\n-7\nN/A\nN/A\n0\n16:9\n-1/0\n");
}

TEST(DataDumps, HexDumpLaysOutSixteenBytesPerLine)
{
    uint8_t data[17];
    // Multiplying by 17 (0x11) repeats the hex digit, giving 00, 11, 22 up to ff, so a swapped or
    // lost byte is easy to spot.
    for (int i = 0; i < 16; i++)
        data[i] = (uint8_t)(i * 17);
    data[16] = 'A';
    std::string out = render_values([&](TQTextContext *ctx) { tqtext_put_data(ctx, "data", data, 17); }, show_all());
    // A full hex column is eight groups of four digits with seven spaces, 39 characters, then two
    // spaces before the text column. The last line fills 2 of those 41 with "41", leaving 39
    // spaces before "A". Bytes outside printable ASCII show as dots.
    EXPECT_EQ(out, "\n"
                   "00000000: 0011 2233 4455 6677 8899 aabb ccdd eeff  ..\"3DUfw........\n"
                   "00000010: 41" + std::string(39, ' ') + "A\n"
                   "\n");
}

TEST(DataDumps, Base64DumpHasSixtyBytesPerLine)
{
    // Sixty zero bytes encode to exactly 80 "A" characters, filling one line. The byte left over,
    // 0xfb, splits into 62 and 48, which are "+" and "w", and two "=" pad the group.
    uint8_t data[61] = {};
    data[60] = 0xfb;
    TQTextOutputOptions o = show_all();
    o.data_dump_base64 = 1;
    std::string out = render_values([&](TQTextContext *ctx) { tqtext_put_data(ctx, "data", data, 61); }, o);
    EXPECT_EQ(out, "\n" + std::string(80, 'A') + "\n+w==\n\n");
}

TEST(DataDumps, EmptyDumpAndGateZero)
{
    const uint8_t byte = 1;
    // An empty dump still prints its leading newline, and the second newline ends the field.
    EXPECT_EQ(render_values([&](TQTextContext *ctx) { tqtext_put_data(ctx, "data", &byte, 0); }, show_all()), "\n\n");
    // With show_optional_fields at 0 the dump is left out entirely, even though there is a byte to
    // print.
    TQTextOutputOptions none = {};
    EXPECT_EQ(render_values([&](TQTextContext *ctx) { tqtext_put_data(ctx, "data", &byte, 1); }, none), "");
}

TEST(DataHashes, DigestTextCarriesTheAlgorithmName)
{
    struct Case {
        const char *hash;
        const char *expected;
    };
    // The printed name is the algorithm's own spelling, so "sha256" comes out as SHA256. With no
    // hash chosen the field is left out, not printed empty.
    const Case cases[] = {
        {"MD5", "MD5:900150983cd24fb0d6963f7d28e17f72\n"},
        {"sha256", "SHA256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n"},
        {"SHA512", "SHA512:ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                   "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f\n"},
        {nullptr, ""},
    };
    for (const Case &c : cases) {
        std::string out = render_values([](TQTextContext *ctx) {
            // The length 3 keeps the terminating zero of the literal out of the digest.
            tqtext_put_data_hash(ctx, "hash", (const uint8_t *)"abc", 3);
        }, show_all(), c.hash);
        EXPECT_EQ(out, c.expected) << (c.hash ? c.hash : "no hash");
    }
}
