// Stream languages given as BCP 47 tags, written by the built korvex into MP4: the media
// header holds the three-letter ISO 639-2/T code, the extended language box the whole tag,
// and copies into MP4 and Matroska keep both.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "korvex_e2e_support.h"

namespace fs = std::filesystem;

namespace {

std::string file_bytes(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The three letters of the first mdhd box's packed language, "" when there is none.
std::string mdhd_language(const std::string &mp4)
{
    size_t at = mp4.find("mdhd");
    if (at == std::string::npos || at + 40 > mp4.size())
        return "";
    size_t lang = at + (mp4[at + 4] == 1 ? 36 : 24);
    unsigned code = (uint8_t)mp4[lang] << 8 | (uint8_t)mp4[lang + 1];
    std::string out;
    for (int i = 0; i < 3; i++)
        out += (char)('a' - 1 + ((code >> (10 - 5 * i)) & 0x1F));
    return out;
}

// The string of the first elng box, "" when there is none.
std::string elng_tag(const std::string &mp4)
{
    size_t at = mp4.find("elng");
    if (at == std::string::npos)
        return "";
    return std::string(mp4.c_str() + at + 8);
}

std::string probe_language(const fs::path &file)
{
    CommandResult r = run_shell(std::string(KX_BINARY_DIR) +
                                "/bin/sondrix -v error -show_entries stream_tags=language -of csv=p=0 " + file.string());
    return r.all.substr(0, r.all.find('\n'));
}

struct LanguageCase {
    const char *tag;
    const char *mdhd;      // ISO 639-2/T
    const char *elng;      // "" when the media header says it all
    const char *matroska;  // the older Matroska field, ISO 639-2/B
    const char *mediainfo;
};

const LanguageCase cases[] = {
    {"fr-CA", "fra", "fr-CA", "fre", "fr"},
    {"fr", "fra", "fr", "fre", "fr"},
    {"de-AT", "deu", "de-AT", "ger", "de"},
    {"pt-BR", "por", "pt-BR", "por", "pt"},
    {"eng", "eng", "", "eng", "en"},
};

TEST(Mp4LanguageE2e, Bcp47TagsMapToTheMediaHeaderAndStayWhole)
{
    fs::path dir = make_test_dir("korvex_mp4_lang_");
    const bool mediainfo = run_shell("command -v mediainfo >/dev/null").status == 0;
    const bool mkvinfo = run_shell("command -v mkvinfo >/dev/null").status == 0;
    for (const LanguageCase &c : cases) {
        SCOPED_TRACE(c.tag);
        fs::path mp4 = dir / (std::string(c.tag) + ".mp4");
        CommandResult r = run_korvex("-f ltqfi -i sine=frequency=440:duration=0.2 -c:a libopus -metadata:s:a:0 language=" +
                                     std::string(c.tag) + " " + mp4.string());
        ASSERT_EQ(r.status, 0) << r.all;
        std::string bytes = file_bytes(mp4);
        EXPECT_EQ(mdhd_language(bytes), c.mdhd);
        EXPECT_EQ(elng_tag(bytes), c.elng);
        EXPECT_EQ(probe_language(mp4), c.tag);
        if (mediainfo) {
            CommandResult mi = run_shell("mediainfo --Inform='Audio;%Language%' " + mp4.string());
            EXPECT_EQ(mi.all.substr(0, mi.all.find('\n')), c.mediainfo);
        }

        fs::path copy = dir / (std::string(c.tag) + "_copy.mp4");
        r = run_korvex("-i " + mp4.string() + " -c copy " + copy.string());
        ASSERT_EQ(r.status, 0) << r.all;
        bytes = file_bytes(copy);
        EXPECT_EQ(mdhd_language(bytes), c.mdhd);
        EXPECT_EQ(elng_tag(bytes), c.elng);

        fs::path mkv = dir / (std::string(c.tag) + ".mkv");
        r = run_korvex("-i " + mp4.string() + " -c copy " + mkv.string());
        ASSERT_EQ(r.status, 0) << r.all;
        EXPECT_EQ(probe_language(mkv), c.tag);
        if (mkvinfo) {
            CommandResult info = run_shell("mkvinfo " + mkv.string());
            EXPECT_NE(info.all.find(std::string("Language: ") + c.matroska), std::string::npos) << info.all;
            if (*c.elng) {
                EXPECT_NE(info.all.find(std::string("Language (IETF BCP 47): ") + c.tag), std::string::npos)
                    << info.all;
            }
        }
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

} // namespace
