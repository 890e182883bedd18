// Matroska files cut short, as a full disk or a stopped download leaves them: they open,
// every block the cut left whole is read, the end is reported with a warning, and a cut
// before the track list is whole fails cleanly.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "../../../libs/tqformat/src/ebml.h"
#include "../../../libs/tqformat/src/matroska.h"
#include "format_test_support.h"
#include "matroska_support.h"
#include "tqutil/error.h"
#include "tqutil/log.h"
#include "support/log_text.h"

namespace {

std::mutex log_lock;
std::string warnings;

void capture_warnings(void *, int level, const char *fmt, va_list vl)
{
    if (level > LOG_LEVEL_WARNING)
        return;
    std::lock_guard<std::mutex> g(log_lock);
    append_formatted(warnings, fmt, vl);
}

class MatroskaTruncated : public testing::Test {
protected:
    static void SetUpTestSuite() { matroska_register_formats(); }
    void SetUp() override
    {
        warnings.clear();
        tq_log_set_callback(capture_warnings);
    }
    void TearDown() override { tq_log_set_callback(tq_log_default_callback); }
};

// A block element of the whole file: where it starts and ends, and the packet it gave.
struct Block {
    int64_t pos, end;
    PacketCopy packet;
};

// Every packet of the whole file with the byte range of its block element (one frame per
// block: the fixtures are written without lacing).
std::vector<Block> blocks_of(const std::string &file)
{
    std::vector<Block> out;
    MemInput in(file, "matroska");
    EXPECT_EQ(in.open_ret, 0);
    for (const PacketCopy &p : read_all(in.ctx)) {
        const uint8_t *at = reinterpret_cast<const uint8_t *>(file.data()) + p.pos;
        size_t avail = file.size() - (size_t)p.pos;
        uint32_t id;
        int id_len, size_len;
        uint64_t size;
        EXPECT_EQ(ebml_parse_id(at, avail, &id, &id_len), 0);
        EXPECT_EQ(ebml_parse_varint(at + id_len, avail - id_len, 8, &size, &size_len), 0);
        out.push_back(Block{p.pos, p.pos + id_len + size_len + (int64_t)size, p});
    }
    return out;
}

// The offsets of the level-1 element headers of a file (ID and position), Segment children only.
std::vector<std::pair<uint32_t, int64_t>> level1_of(const std::string &file)
{
    std::vector<std::pair<uint32_t, int64_t>> out;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(file.data());
    size_t pos = 0;
    bool in_segment = false;
    while (pos < file.size()) {
        uint32_t id;
        int id_len, size_len;
        uint64_t size;
        if (ebml_parse_id(p + pos, file.size() - pos, &id, &id_len) < 0 ||
            ebml_parse_varint(p + pos + id_len, file.size() - pos - id_len, 8, &size, &size_len) < 0)
            break;
        if (in_segment)
            out.emplace_back(id, (int64_t)pos);
        if (id == MKV_ID_SEGMENT) {
            in_segment = true;
            pos += (size_t)(id_len + size_len);
            continue;
        }
        pos += (size_t)(id_len + size_len) + (size_t)size;
    }
    return out;
}

// Opens file cut at `cut` bytes and checks that exactly the blocks ending at or before the
// cut come out, whole and in order, and that the read ends as an end of file.
void expect_salvaged(const std::string &file, const std::vector<Block> &blocks, int64_t cut, const char *where)
{
    SCOPED_TRACE(std::string(where) + ", cut at " + std::to_string(cut));
    warnings.clear();
    MemInput in(file.substr(0, (size_t)cut), "matroska");
    ASSERT_EQ(in.open_ret, 0);
    int end = 0;
    std::vector<PacketCopy> got = read_all(in.ctx, &end);
    EXPECT_EQ(end, ERRTAG_EOF);
    std::vector<const PacketCopy *> want;
    for (const Block &b : blocks)
        if (b.end <= cut)
            want.push_back(&b.packet);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].stream_index, want[i]->stream_index) << i;
        EXPECT_EQ(got[i].pts, want[i]->pts) << i;
        EXPECT_TRUE(got[i].data == want[i]->data) << "payload of packet " << i;
    }
    EXPECT_NE(warnings.find("cut"), std::string::npos) << warnings;
}

// Cut points inside the structure of file: inside a cluster's header, inside a block's
// header, inside a block's body, between two blocks, in the cluster after the first.
void expect_salvaged_at_every_kind_of_cut(const std::string &file)
{
    std::vector<Block> blocks = blocks_of(file);
    ASSERT_GE(blocks.size(), 8u);
    std::vector<int64_t> clusters;
    for (const auto &[id, pos] : level1_of(file))
        if (id == MKV_ID_CLUSTER)
            clusters.push_back(pos);
    ASSERT_GE(clusters.size(), 2u);
    const Block &mid = blocks[blocks.size() / 2];
    const Block &next = blocks[blocks.size() / 2 + 1];
    struct Cut {
        const char *where;
        int64_t at;
    } cuts[] = {
        {"inside the first cluster's header", clusters[0] + 2},
        {"inside the second cluster's header", clusters[1] + 3},
        {"inside a block's header", mid.pos + 1},
        {"inside a block's body", mid.pos + (mid.end - mid.pos) / 2},
        {"between two blocks", mid.end},
        {"one byte short of a block", next.end - 1},
        {"inside the last block", blocks.back().end - 1},
    };
    for (const Cut &c : cuts)
        expect_salvaged(file, blocks, c.at, c.where);
}

TEST_F(MatroskaTruncated, OwnFileReadsEveryBlockUpToTheCut)
{
    // Two PCM tracks, raw video, subtitles: the library's own reference file, with cues at the end.
    std::string file = reference_file_bytes();
    ASSERT_FALSE(file.empty());
    expect_salvaged_at_every_kind_of_cut(file);
}

bool have_mkvmerge() { return std::system("mkvmerge --version > /dev/null 2>&1") == 0; }

TEST_F(MatroskaTruncated, OutsideMuxersFileWithoutCuesReadsUpToTheCut)
{
    if (!have_mkvmerge())
        GTEST_SKIP() << "mkvtoolnix is not installed";
    // Half a second of 8 kHz 16-bit mono in 40 ms blocks, clusters of 200 ms, no cues.
    std::string pcm;
    for (int i = 0; i < 4000; i++) {
        pcm += (char)(i * 7);
        pcm += (char)(i >> 4);
    }
    auto le = [](uint32_t v, int n) {
        std::string s;
        for (int i = 0; i < n; i++)
            s += (char)(v >> (8 * i));
        return s;
    };
    std::string wav = "RIFF" + le(36 + (uint32_t)pcm.size(), 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) +
                      le(8000, 4) + le(16000, 4) + le(2, 2) + le(16, 2) + "data" + le((uint32_t)pcm.size(), 4) + pcm;
    std::string wav_path = temp_path("cut_source.wav"), mka_path = temp_path("cut_source.mka");
    write_file(wav_path, wav);
    std::string cmd = "mkvmerge -q --disable-lacing --no-cues --cluster-length 200ms -o '" + mka_path + "' '" +
                      wav_path + "' > /dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string file = read_file(mka_path);
    std::remove(wav_path.c_str());
    std::remove(mka_path.c_str());
    expect_salvaged_at_every_kind_of_cut(file);
}

TEST_F(MatroskaTruncated, CutBeforeTheTracksAreWholeFailsCleanly)
{
    std::string file = reference_file_bytes();
    int64_t tracks = -1;
    for (const auto &[id, pos] : level1_of(file))
        if (id == MKV_ID_TRACKS)
            tracks = pos;
    ASSERT_GT(tracks, 0);
    for (int64_t cut : {tracks + 1, tracks + 40}) {
        warnings.clear();
        MemInput in(file.substr(0, (size_t)cut), "matroska");
        EXPECT_EQ(in.open_ret, ERRTAG_INVALID_DATA) << cut;
        EXPECT_NE(warnings.find("before its track list is whole"), std::string::npos) << warnings;
    }
}

} // namespace
