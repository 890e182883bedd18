// The resource manager: a table of the compiled-in gzip streams and a cache of their texts.
#include "korvex/korvex_resources.h"

#include <zlib.h>

#include <atomic>
#include <mutex>

#include "tqutil/dict.h"
#include "tqutil/error.h"
#include "tqutil/log.h"
#include "tqutil/mem.h"

// Written by the build (kx_embed_resource) from kxtools/korvex/resources/.
extern const unsigned char resource_graph_css[];
extern const uint32_t resource_graph_css_size;
extern const unsigned char resource_graph_html[];
extern const uint32_t resource_graph_html_size;

namespace {

struct ResourceRow {
    int id;
    const char *name;
    const unsigned char *data;
    const uint32_t *size;
};

const ResourceRow resources[] = {
    {RESOURCE_GRAPH_CSS, "graph.css", resource_graph_css, &resource_graph_css_size},
    {RESOURCE_GRAPH_HTML, "graph.html", resource_graph_html, &resource_graph_html_size},
};

const TQClass resource_manager_class = {
    "ResourceManager", nullptr, nullptr, 0, 0, 0, TQ_CLASS_CATEGORY_NA, nullptr, nullptr, nullptr,
};
struct {
    const TQClass *klass = &resource_manager_class;
} log_ctx;

// Guards `cache`. Texts stay where the dictionary put them while other keys are added, so
// the pointers handed out remain valid until the cache is released.
std::mutex cache_lock;
TQDictionary *cache;
std::atomic<int> inflations{0};

const ResourceRow *find_row(int id)
{
    for (const ResourceRow &r : resources)
        if (r.id == id)
            return &r;
    return nullptr;
}

} // namespace

int resource_inflate(const uint8_t *data, uint32_t size, char **out)
{
    *out = nullptr;
    char *buf = (char *)tq_mallocz(RESOURCE_BUFFER_SIZE);
    if (!buf) {
        tq_log(&log_ctx, LOG_LEVEL_ERROR, "Failed to allocate decompression buffer\n");
        return TQERROR(ENOMEM);
    }
    z_stream zs = {};
    zs.next_in = (Bytef *)data;
    zs.avail_in = size;
    // 31: gzip wrapper with the largest window, as the build writes them.
    int ret = inflateInit2(&zs, 31);
    if (ret != Z_OK) {
        tq_log(&log_ctx, LOG_LEVEL_ERROR, "Error during zlib initialization: %s\n", zs.msg ? zs.msg : "unknown");
        tq_free(buf);
        return ERRTAG_INVALID_DATA;
    }
    zs.next_out = (Bytef *)buf;
    zs.avail_out = RESOURCE_MAX_TEXT_SIZE;
    // One call must finish the stream with output space to spare: a text that fills the
    // buffer may have been cut, so it is an error like one that does not fit (Z_BUF_ERROR).
    ret = inflate(&zs, Z_FINISH);
    if (ret != Z_STREAM_END || zs.avail_out == 0) {
        tq_log(&log_ctx, LOG_LEVEL_ERROR, "Inflate failed: %d, %s\n", ret, zs.msg ? zs.msg : "incomplete data");
        if (zs.avail_out == 0)
            tq_log(&log_ctx, LOG_LEVEL_WARNING, "Decompression buffer may be too small\n");
        inflateEnd(&zs);
        tq_free(buf);
        return ERRTAG_INVALID_DATA;
    }
    buf[zs.total_out] = '\0';
    inflateEnd(&zs);
    inflations++;
    *out = buf;
    return 0;
}

const char *resource_manager_get(int id)
{
    const ResourceRow *row = find_row(id);
    if (!row) {
        tq_log(&log_ctx, LOG_LEVEL_ERROR, "Unknown resource with ID %d\n", id);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(cache_lock);
    if (const TQDictionaryEntry *e = tq_dict_get(cache, row->name, nullptr, TQ_DICT_MATCH_CASE))
        return e->value;
    char *text = nullptr;
    if (resource_inflate(row->data, *row->size, &text) < 0) {
        tq_log(&log_ctx, LOG_LEVEL_ERROR, "Unable to decompress the resource with ID %d\n", id);
        return nullptr;
    }
    // The cache keeps a copy of the text's own size, not the whole inflate buffer.
    int ret = tq_dict_set(&cache, row->name, text, TQ_DICT_MATCH_CASE);
    tq_free(text);
    if (ret < 0) {
        tq_log(&log_ctx, LOG_LEVEL_ERROR, "Failed to store decompressed resource in dictionary: %d\n", ret);
        return nullptr;
    }
    const TQDictionaryEntry *e = tq_dict_get(cache, row->name, nullptr, TQ_DICT_MATCH_CASE);
    if (!e) {
        tq_log(&log_ctx, LOG_LEVEL_ERROR, "Failed to retrieve resource from dictionary after storing it\n");
        return nullptr;
    }
    return e->value;
}

void resource_manager_release(void)
{
    std::lock_guard<std::mutex> guard(cache_lock);
    tq_dict_free(&cache);
}

int resource_manager_inflate_count(void) { return inflations.load(); }
