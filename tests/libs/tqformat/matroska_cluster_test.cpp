// Matroska clusters gathered as element bytes plus payload references, and the pooled
// buffers block bodies are read into.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include "../../../libs/tqformat/src/ebml.h"
#include "../../../libs/tqformat/src/matroska.h"
#include "../../../libs/tqformat/src/matroska_cluster.h"
#include "../../../libs/tqformat/src/payload_pools.h"
#include "tqutil/buffer.h"
#include "tqutil/mem.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t n, int seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = (uint8_t)(i * 7 + seed + i / 251);
    return b;
}

Bytes read_whole(const std::string &path)
{
    Bytes out;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return out;
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        out.insert(out.end(), chunk, chunk + n);
    std::fclose(f);
    return out;
}

} // namespace

// A cluster written in pieces (element bytes, payloads by reference or copied) is the
// element a one-piece write of the same body gives, in memory and in a file (which takes
// gathered writes), and the payloads stay alive after their packets let go of them.
TEST(MatroskaCluster, PiecesWriteTheSameElementAsOneBody)
{
    struct Case {
        const char *name;
        std::vector<int> payloads;  // sizes; a negative one is added without a reference
    };
    const std::vector<int> many(700, 300);
    const Case cases[] = {
        {"no payload", {}},
        {"one small payload", {20}},
        {"a copied payload between referenced ones", {100, -50, 100}},
        {"payloads past the output's buffer", {200000, 16384, 300000}},
        {"more pieces than one gathered write takes", many},
    };
    for (const Case &c : cases) {
        for (bool to_file : {false, true}) {
            MkvCluster cluster;
            ASSERT_EQ(mkv_cluster_open(&cluster), 0);
            Bytes body;
            auto element_bytes = [&](size_t n, int seed) {
                const Bytes b = pattern(n, seed);
                tqio_write(cluster.head, b.data(), (int)b.size());
                body.insert(body.end(), b.begin(), b.end());
            };
            element_bytes(3, 1);
            int seed = 2;
            for (int n : c.payloads) {
                element_bytes(4, seed++);
                const Bytes p = pattern((size_t)std::abs(n), seed++);
                TQBufferRef *ref = tq_buffer_alloc(p.size());
                ASSERT_NE(ref, nullptr);
                std::copy(p.begin(), p.end(), ref->data);
                ASSERT_EQ(mkv_cluster_add_payload(&cluster, n < 0 ? nullptr : ref, ref->data, (int)p.size()), 0);
                tq_buffer_unref(&ref);  // the packet is gone; the cluster keeps what it needs
                body.insert(body.end(), p.begin(), p.end());
            }
            element_bytes(2, seed);
            EXPECT_EQ(mkv_cluster_size(&cluster), (int64_t)body.size()) << c.name;

            TQIOContext *expect_pb = nullptr;
            ASSERT_EQ(tqio_open_dyn_buf(&expect_pb), 0);
            ebml_put_master(expect_pb, MKV_ID_CLUSTER, body.data(), body.size());
            uint8_t *expect = nullptr;
            const int expect_size = tqio_close_dyn_buf(&expect_pb, &expect);
            ASSERT_GT(expect_size, 0);
            const Bytes want(expect, expect + expect_size);
            tq_free(expect);

            Bytes got;
            const std::string path = std::string(testing::TempDir()) + "cluster_" + std::to_string(getpid());
            TQIOContext *pb = nullptr;
            ASSERT_EQ(to_file ? tqio_open(&pb, path.c_str(), TQIO_FLAG_WRITE) : tqio_open_dyn_buf(&pb), 0);
            EXPECT_EQ(mkv_cluster_write(&cluster, pb, MKV_ID_CLUSTER), 0) << c.name;
            EXPECT_EQ(cluster.head, nullptr);
            EXPECT_TRUE(cluster.payloads.empty());
            if (to_file) {
                EXPECT_EQ(tqio_closep(&pb), 0);
                got = read_whole(path);
                std::remove(path.c_str());
            } else {
                uint8_t *buf = nullptr;
                const int n = tqio_close_dyn_buf(&pb, &buf);
                got.assign(buf, buf + (n > 0 ? n : 0));
                tq_free(buf);
            }
            EXPECT_TRUE(got == want) << c.name << (to_file ? ", to a file" : ", to memory");
            mkv_cluster_free(&cluster);
        }
    }
}

// On a seekable output a cluster starts going out once its size has settled on 4 bytes,
// and its size is filled in at the end: the same bytes as a cluster written whole. Smaller
// clusters are only gathered.
TEST(MatroskaCluster, StreamedClustersEqualGatheredOnes)
{
    struct Case {
        const char *name;
        int payloads, payload_size;
        bool streams;
    };
    const Case cases[] = {
        {"under 2 MiB", 6, 300000, false},
        {"past 2 MiB in large frames", 12, 300000, true},
        {"past 2 MiB in small frames", 200, 16384, true},
    };
    for (const Case &c : cases) {
        Bytes results[2];
        for (int streamed = 0; streamed < 2; streamed++) {
            const std::string path = std::string(testing::TempDir()) + "streamed_" + std::to_string(getpid());
            TQIOContext *pb = nullptr;
            ASSERT_EQ(tqio_open(&pb, path.c_str(), TQIO_FLAG_WRITE), 0);
            tqio_write(pb, reinterpret_cast<const uint8_t *>("lead"), 4);
            MkvCluster cluster;
            ASSERT_EQ(mkv_cluster_open(&cluster), 0);
            bool went_out = false;
            for (int i = 0; i < c.payloads; i++) {
                const Bytes head = pattern(5, i), p = pattern((size_t)c.payload_size, i + 1);
                tqio_write(cluster.head, head.data(), (int)head.size());
                TQBufferRef *ref = tq_buffer_alloc(p.size());
                std::copy(p.begin(), p.end(), ref->data);
                ASSERT_TRUE(mkv_cluster_has_room(&cluster, (int64_t)p.size()));
                ASSERT_EQ(mkv_cluster_add_payload(&cluster, ref, ref->data, (int)p.size()), 0);
                tq_buffer_unref(&ref);
                if (streamed) {
                    ASSERT_EQ(mkv_cluster_stream(&cluster, pb, MKV_ID_CLUSTER), 0);
                    went_out = went_out || cluster.size_pos >= 0;
                }
            }
            EXPECT_EQ(went_out, streamed && c.streams) << c.name;
            EXPECT_EQ(mkv_cluster_write(&cluster, pb, MKV_ID_CLUSTER), 0) << c.name;
            tqio_write(pb, reinterpret_cast<const uint8_t *>("tail"), 4);
            EXPECT_EQ(tqio_closep(&pb), 0);
            results[streamed] = read_whole(path);
            std::remove(path.c_str());
            mkv_cluster_free(&cluster);
        }
        EXPECT_GT(results[0].size(), (size_t)c.payloads * c.payload_size) << c.name;
        EXPECT_TRUE(results[0] == results[1]) << c.name;
    }
}

// A streamed cluster's size field has 4 bytes: a block that would take it past them has
// to wait for the next cluster. A gathered cluster has no such bound.
TEST(MatroskaCluster, StreamedClustersRefuseBlocksPastTheirSizeField)
{
    MkvCluster cluster;
    ASSERT_EQ(mkv_cluster_open(&cluster), 0);
    EXPECT_TRUE(mkv_cluster_has_room(&cluster, (int64_t)kMaxStreamedSize + 10));
    cluster.size_pos = 10;
    cluster.emitted = (int64_t)kMaxStreamedSize - 100;
    EXPECT_TRUE(mkv_cluster_has_room(&cluster, 99));
    EXPECT_FALSE(mkv_cluster_has_room(&cluster, 100));
    mkv_cluster_free(&cluster);
}

TEST(MatroskaCluster, FreeingUnwrittenReleasesThePayloads)
{
    MkvCluster cluster;
    ASSERT_EQ(mkv_cluster_open(&cluster), 0);
    TQBufferRef *ref = tq_buffer_alloc(64);
    ASSERT_EQ(mkv_cluster_add_payload(&cluster, ref, ref->data, 64), 0);
    EXPECT_FALSE(tq_buffer_is_writable(ref)) << "the cluster holds a reference";
    mkv_cluster_free(&cluster);
    EXPECT_TRUE(tq_buffer_is_writable(ref)) << "and lets it go";
    tq_buffer_unref(&ref);
}

// Pooled buffers are at least as large as asked, come back from the pool once let go, and
// start on a page boundary from 64 KiB up.
TEST(PayloadPools, BuffersFitAreRecycledAndLargeOnesArePageAligned)
{
    const size_t sizes[] = {1, 1000, 2048, 4096, 4097, 16448, 65600, 1 << 20, (1 << 20) + 1};
    PayloadPools pools;
    for (size_t size : sizes) {
        TQBufferRef *a = payload_pools_get(&pools, size);
        ASSERT_NE(a, nullptr) << size;
        EXPECT_GE(a->size, size);
        if (size >= (64 << 10)) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(a->data) % 4096, 0u) << size;
        }
        uint8_t *first = a->data;
        tq_buffer_unref(&a);
        if (size >= 2048) {
            TQBufferRef *b = payload_pools_get(&pools, size);
            EXPECT_EQ(b->data, first) << size << ": the same buffer again";
            tq_buffer_unref(&b);
        }
    }
    TQBufferRef *kept = payload_pools_get(&pools, 5000);
    payload_pools_uninit(&pools);
    kept->data[4999] = 1;  // still usable after the pools are gone
    tq_buffer_unref(&kept);
}
