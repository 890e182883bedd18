// The compiled-in diagram resources: inflation, the cache and its release, damaged data, and
// the build tool's refusal of a text that does not fit.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <string>

#include "korvex_e2e_support.h"
#include "korvex/korvex_resources.h"
#include "korvex_test_support.h"
#include "tqutil/error.h"
#include "tqutil/log.h"
#include "tqutil/mem.h"

namespace {

// Exercises the embedded diagram texts from both ends: the cache that inflates them on request,
// and the build tool that embeds them. The cache and its inflate counter are process-wide, so
// tests compare the counter with a starting value and release the cache when done. Damaged streams
// are made by compressing a text here and then cutting it or choosing it too long. The tool is run
// as a separate program and judged by its exit status and the source it writes. Both sides are
// held to the same size limit.
std::string gzip_text(const std::string &text)
{
    z_stream zs = {};
    // Window bits of 31 are 15 for the largest window plus 16, which makes zlib write a gzip
    // header and trailer instead of its own.
    EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
    // The bound is taken after the setup, so it covers the chosen format. With that much room a
    // single Z_FINISH call completes the stream.
    std::string out(deflateBound(&zs, (uLong)text.size()) + 32, '\0');
    zs.next_in = (Bytef *)text.data();
    zs.avail_in = (uInt)text.size();
    zs.next_out = (Bytef *)out.data();
    zs.avail_out = (uInt)out.size();
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    // Cuts off the unused part of the buffer; trailing zero bytes would otherwise count as part of
    // the compressed data.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

int count_of(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
        n++;
    return n;
}

} // namespace

TEST(Resources, InflateOnceAndAgainAfterRelease)
{
    // An earlier test in the same process may have filled the cache, so it is emptied first. The
    // counter is not reset by a release, hence the comparison with a starting value.
    resource_manager_release();
    const int before = resource_manager_inflate_count();
    const char *css = resource_manager_get(RESOURCE_GRAPH_CSS);
    ASSERT_NE(css, nullptr);
    // A second request returns the very same pointer and leaves the counter at one more than
    // before.
    EXPECT_EQ(resource_manager_get(RESOURCE_GRAPH_CSS), css);
    EXPECT_EQ(resource_manager_inflate_count(), before + 1);

    const char *html = resource_manager_get(RESOURCE_GRAPH_HTML);
    ASSERT_NE(html, nullptr);
    EXPECT_EQ(resource_manager_inflate_count(), before + 2);
    // The first text stays where it was while the second joined the cache.
    EXPECT_EQ(resource_manager_get(RESOURCE_GRAPH_CSS), css);

    // After a release the pointers obtained above are no longer used; asking again must inflate
    // again, which makes three in all.
    resource_manager_release();
    ASSERT_NE(resource_manager_get(RESOURCE_GRAPH_CSS), nullptr);
    EXPECT_EQ(resource_manager_inflate_count(), before + 3);
    resource_manager_release();
}

TEST(Resources, TextsAreWhatTheDiagramsNeed)
{
    // The texts are copied into strings, so the checks do not depend on how long the cache keeps
    // its own.
    const std::string css = resource_manager_get(RESOURCE_GRAPH_CSS);
    const std::string html = resource_manager_get(RESOURCE_GRAPH_HTML);
    EXPECT_EQ(css.find('\n'), std::string::npos) << "the style sheet is one line";
    EXPECT_EQ(css.find('"'), std::string::npos) << "double quotes would end the directive's string";
    // The diagram renderer drops a style sheet that holds either (it could close the element).
    EXPECT_EQ(css.find_first_of("<>"), std::string::npos);
    EXPECT_NE(css.find("kx-filtergradient"), std::string::npos);
    EXPECT_NE(css.find("[id^=video-]"), std::string::npos);

    // The marker must be unique and stand alone on its line inside the element that mermaid
    // renders, so that replacing it touches one place.
    EXPECT_EQ(count_of(html, "__###__"), 1);
    EXPECT_NE(html.find("<pre class=\"mermaid\">\n__###__\n</pre>"), std::string::npos);
    // Every outside script is pinned to one version and checked by its hash.
    EXPECT_EQ(count_of(html, "<script src="), 1);
    EXPECT_EQ(count_of(html, "integrity=\"sha384-"), 1);
    // Browsers can check the hash of a script from another origin only when it is fetched with
    // this attribute.
    EXPECT_NE(html.find("crossorigin=\"anonymous\""), std::string::npos);
    EXPECT_NE(html.find("mermaid@11."), std::string::npos);
    resource_manager_release();
}

// Each damaged stream must give the same error code, its own message and no text.
TEST(Resources, DamagedOrOversizedStreamsFail)
{
    struct BadCase {
        const char *what;
        std::string data;
        const char *message;
    };
    const std::string good = gzip_text("fits");
    // The last text has as many characters as the whole limit, which leaves no room for the
    // terminating zero; one character less would fit.
    const BadCase cases[] = {
        {"not gzip", "plain text, not compressed", "Inflate failed"},
        {"cut short", good.substr(0, good.size() / 2), "Inflate failed"},
        {"too large", gzip_text(std::string(RESOURCE_MAX_TEXT_SIZE, 'x')), "Decompression buffer may be too small"},
    };
    for (const BadCase &c : cases) {
        // A recorder per case, so a message from an earlier case cannot satisfy this one.
        LogRecorder logs(LOG_LEVEL_WARNING);
        logs.install();
        char *text = nullptr;
        EXPECT_EQ(resource_inflate((const uint8_t *)c.data.data(), (uint32_t)c.data.size(), &text),
                  ERRTAG_INVALID_DATA)
            << c.what;
        EXPECT_EQ(text, nullptr) << c.what;
        EXPECT_TRUE(logs.contains(c.message)) << c.what << ": " << logs.text();
    }
    // The intact stream rules out that the failures come from the helper. On success the caller
    // owns the text and releases it with tq_free.
    char *text = nullptr;
    ASSERT_EQ(resource_inflate((const uint8_t *)good.data(), (uint32_t)good.size(), &text), 0);
    EXPECT_STREQ(text, "fits");
    tq_free(text);
    // An unknown resource number yields null.
    EXPECT_EQ(resource_manager_get(7), nullptr);
}

TEST(ResourceBuildTool, RefusesTextsThatDoNotFitAndJoinsLines)
{
    const auto dir = make_test_dir("embed");
    const std::string tool = std::string(KX_BINARY_DIR) + "/bin/kx_embed_resource";
    struct SizeCase {
        size_t size;
        int status;
    };
    // The two sizes lie on either side of the limit: one below it still leaves a byte for the
    // terminating zero, the limit itself does not.
    const SizeCase cases[] = {{RESOURCE_MAX_TEXT_SIZE - 1, 0}, {RESOURCE_MAX_TEXT_SIZE, 1}};
    for (const SizeCase &c : cases) {
        // The temporary stream is closed at the end of the statement, so the tool sees the
        // complete file.
        std::ofstream(dir / "big.txt") << std::string(c.size, 'y');
        // The first case leaves an output behind; without the removal the refused case would find
        // that one and look as if it had written it.
        std::filesystem::remove(dir / "out.cpp");
        CommandResult r = run_shell(tool + " " + (dir / "out.cpp").string() + " sym " + (dir / "big.txt").string() +
                                    " text");
        EXPECT_EQ(r.status, c.status) << c.size << ": " << r.all;
        EXPECT_EQ(std::filesystem::exists(dir / "out.cpp"), c.status == 0) << c.size;
    }
    std::ofstream(dir / "a.css") << "a {\n    color: red;\n}\n";
    ASSERT_EQ(run_shell(tool + " " + (dir / "out.cpp").string() + " sym " + (dir / "a.css").string() + " oneline")
                  .status,
              0);
    std::ifstream in(dir / "out.cpp");
    std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Line breaks with their indentation become single spaces and the last break goes, giving "a {
    // color: red; }": 3 + 1 + 11 + 1 + 1 = 17 characters.
    EXPECT_NE(source.find("const uint32_t sym_inflated_size = 17;"), std::string::npos) << source;
    // The generated source repeats the size limit as a compile-time check.
    EXPECT_NE(source.find("static_assert(17 <= RESOURCE_MAX_TEXT_SIZE - 1"), std::string::npos);
}
