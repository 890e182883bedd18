// Text descriptions: "[in]kind@name=k=v:pos[out],next;..." into segments, then into filters.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "internal.h"
#include "tqutil/mem.h"

// Turns a textual graph description into a segment of chains and filter parameters, then turns
// that segment into filters in stages. The parsing functions share one text cursor: each level
// reads its own part and leaves the cursor on the first character it does not understand, for its
// caller to judge. New records are hooked into the segment before they are filled, so one call
// that frees the segment also cleans up after a failed parse. The stages run in the order create,
// apply options, initialise, because the later ones skip entries that have no filter yet.
static const char *skip_ws(const char *p)
{
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
        p++;
    return p;
}

// Scans quoted text and escapes from p up to the first unquoted, unescaped character of
// `stops` (or the end). *end receives that position. 0 or EINVAL for bad quoting.
static int scan_quoted(const char *p, const char *stops, const char **end, void *log_ctx)
{
    while (*p && !strchr(stops, *p)) {
        if (*p == '\\') {
            // Stepping over two characters here would jump past the terminating zero, so a
            // backslash at the very end is refused. For "a\:b:c" with stops ":", the escaped colon
            // is skipped and the scan ends at index 4.
            if (!p[1]) {
                tq_log(log_ctx, LOG_LEVEL_ERROR, "Trailing backslash in '%s'\n", p);
                return TQERROR(EINVAL);
            }
            p += 2;
        } else if (*p == '\'') {
            // A backslash has no special meaning between quotes: the next quote character closes
            // the text whatever stands before it.
            const char *q = strchr(p + 1, '\'');
            if (!q) {
                tq_log(log_ctx, LOG_LEVEL_ERROR, "Unterminated quoted text near '%s'\n", p);
                return TQERROR(EINVAL);
            }
            p = q + 1;
        } else {
            p++;
        }
    }
    *end = p;
    return 0;
}

// Removes one level of quoting and escaping from [b, e).
static std::string unquote(const char *b, const char *e)
{
    // Blanks around the raw text are not part of the value; quoted blanks are.
    while (b < e && strchr(" \t\n\r", *b))
        b++;
    while (e > b && strchr(" \t\n\r", e[-1]) && !(e - 1 > b && e[-2] == '\\'))
        e--;
    std::string out;
    while (b < e) {
        if (*b == '\\' && b + 1 < e) {
            out += b[1];
            b += 2;
        } else if (*b == '\'') {
            // The search is bounded by e because the range need not end in a zero. Without a
            // closing quote, everything up to e is taken as quoted.
            const char *q = static_cast<const char *>(memchr(b + 1, '\'', e - b - 1));
            if (!q)
                q = e;
            out.append(b + 1, q);
            b = q < e ? q + 1 : e;
        } else {
            out += *b++;
        }
    }
    return out;
}

// Splits in two passes, first at ':' into items, then at the first '=' into key and value.
// "640:h=480" gives "#0"="640" and "h"="480". On an error the entries already set stay in *out,
// which remains the caller's to free.
int tqfi_parse_filter_args(const char *args, TQDictionary **out, void *log_ctx)
{
    const char *p = args;
    int positional = 0, named_seen = 0;
    while (*p) {
        const char *item_end, *eq;
        int ret = scan_quoted(p, ":", &item_end, log_ctx);
        if (ret < 0)
            return ret;
        std::string item(p, item_end);
        // Steps over the ':' but never over the terminating zero, so the loop condition still sees
        // the end.
        p = *item_end ? item_end + 1 : item_end;
        // Empty items use up no position: "a::b" gives "#0"="a" and "#1"="b".
        if (item.find_first_not_of(" \t\n\r") == std::string::npos)
            continue;  // an empty item, such as the one a trailing ':' leaves
        const char *ib = item.c_str(), *ie = ib + item.size();
        // The item still carries its quotes and escapes, so a quoted or escaped '=' does not split
        // it. Only the first bare one does: "k=a=b" has the value "a=b".
        ret = scan_quoted(ib, "=", &eq, log_ctx);
        if (ret < 0)
            return ret;
        std::string key, value;
        if (*eq == '=') {
            key = unquote(ib, eq);
            value = unquote(eq + 1, ie);
            if (key.empty()) {
                tq_log(log_ctx, LOG_LEVEL_ERROR, "No option name near '%s'\n", item.c_str());
                return TQERROR(EINVAL);
            }
            named_seen = 1;
        } else {
            // Positional values must come before named ones; after a name, a bare value has no
            // defined place in the option order.
            if (named_seen) {
                tq_log(log_ctx, LOG_LEVEL_ERROR, "No option name near '%s'\n", item.c_str());
                return TQERROR(EINVAL);
            }
            key = "#" + std::to_string(positional++);
            value = unquote(ib, ie);
        }
        ret = tq_dict_set(out, key.c_str(), value.c_str(), TQ_DICT_MATCH_CASE);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// The nth option of a class in declared order, constants and aliases (an earlier row
// with the same field) left out.
static const TQOption *nth_option(const TQClass *cls, int n)
{
    const TQOption *opts = cls ? cls->option : nullptr;
    // The option table ends at a row whose name is null. A null class gives a null table and so no
    // option at all.
    for (int i = 0; opts && opts[i].name; i++) {
        if (opts[i].type == TQ_OPT_TYPE_CONST)
            continue;
        int alias = 0;
        for (int j = 0; j < i && !alias; j++)
            alias = opts[j].type != TQ_OPT_TYPE_CONST && opts[j].offset == opts[i].offset;
        // n only counts down on rows that are not aliases. With rows w and width at one offset and
        // h at another, n = 1 skips width and returns h.
        if (!alias && n-- == 0)
            return &opts[i];
    }
    return nullptr;
}

// Builds a second dictionary in the same order and swaps it in only when every entry has been
// mapped. On failure the partial copy is freed and *opts is left as it was.
int tqfi_map_positional_args(TQFilterContext *ctx, TQDictionary **opts)
{
    TQDictionary *mapped = nullptr;
    const TQDictionaryEntry *e = nullptr;
    while ((e = tq_dict_iterate(*opts, e))) {
        const char *key = e->key;
        if (key[0] == '#') {
            const TQOption *o = nth_option(ctx->filter->priv_class, atoi(key + 1));
            if (!o) {
                tq_log(ctx, LOG_LEVEL_ERROR, "Too many positional arguments for filter '%s' near '%s'\n",
                       ctx->filter->name, e->value);
                tq_dict_free(&mapped);
                return TQERROR(EINVAL);
            }
            key = o->name;
        }
        int ret = tq_dict_set(&mapped, key, e->value, TQ_DICT_MATCH_CASE);
        if (ret < 0) {
            tq_dict_free(&mapped);
            return ret;
        }
    }
    // The old dictionary has to live until here, since the iterator, the keys and the values read
    // above all point into it.
    tq_dict_free(opts);
    *opts = mapped;
    return 0;
}

// Reads any number of "[label]" groups, with blanks allowed between them, and appends one record
// for each. *pp moves only on success; labels stored before a failure stay in the array for its
// owner to free.
static int parse_labels(const char **pp, TQFilterPadParams ***labels, unsigned *nb, void *log_ctx)
{
    const char *p = *pp;
    while (*(p = skip_ws(p)) == '[') {
        // Labels know no quoting: the first ']' ends the label, so a label cannot contain one.
        const char *end = strchr(p + 1, ']');
        if (!end) {
            tq_log(log_ctx, LOG_LEVEL_ERROR, "Unterminated label '%s'\n", p);
            return TQERROR(EINVAL);
        }
        if (end == p + 1) {
            tq_log(log_ctx, LOG_LEVEL_ERROR, "Empty label near '%s'\n", p);
            return TQERROR(EINVAL);
        }
        auto *pad = static_cast<TQFilterPadParams *>(tq_mallocz(sizeof(TQFilterPadParams)));
        if (!pad || !(pad->label = tq_strndup(p + 1, end - p - 1)) ||
            tq_grow_array(labels, *nb, sizeof(**labels)) < 0) {
            // The record is not in the array yet when any of the three steps fails, so nobody else
            // would free it.
            if (pad)
                tq_free(pad->label);
            tq_free(pad);
            return TQERROR(ENOMEM);
        }
        (*labels)[(*nb)++] = pad;
        p = end + 1;
    }
    *pp = p;
    return 0;
}

static void pad_params_free(TQFilterPadParams ***pads, unsigned *nb)
{
    for (unsigned i = 0; i < *nb; i++) {
        tq_free((*pads)[i]->label);
        tq_free((*pads)[i]);
    }
    tq_freep(pads);
    *nb = 0;
}

// Releases the parsed parameters but not the filter context made from them, which was allocated in
// the graph and outlives the segment.
static void filter_params_free(TQFilterParams **pp)
{
    TQFilterParams *p = *pp;
    if (!p)
        return;
    tq_free(p->filter_name);
    tq_free(p->instance_name);
    tq_dict_free(&p->opts);
    pad_params_free(&p->inputs, &p->nb_inputs);
    pad_params_free(&p->outputs, &p->nb_outputs);
    tq_freep(pp);
}

// Reads one "[in]kind@name=args[out]" into fp and leaves *pp on the next character that is not
// blank. On failure fp may be half filled; it already belongs to the chain and is freed with the
// segment.
static int parse_filter(const char **pp, TQFilterParams *fp, void *log_ctx)
{
    int ret = parse_labels(pp, &fp->inputs, &fp->nb_inputs, log_ctx);
    if (ret < 0)
        return ret;
    const char *p = skip_ws(*pp);
    // An empty name is an error, which is also what catches "a,,b" and a chain ending in ','.
    size_t len = strcspn(p, " \t\n\r=,;[]");
    if (!len) {
        tq_log(log_ctx, LOG_LEVEL_ERROR, "No filter name near '%s'\n", p);
        return TQERROR(EINVAL);
    }
    // Looks for '@' within the name only, so one inside the arguments is not mistaken for it. In
    // "scale@big=2" len is 9 and '@' is at 5, giving "scale" and an instance name of 9 - 5 - 1 = 3
    // characters, "big".
    const char *at = static_cast<const char *>(memchr(p, '@', len));
    fp->filter_name = tq_strndup(p, at ? (size_t)(at - p) : len);
    if (!fp->filter_name || (at && !(fp->instance_name = tq_strndup(at + 1, len - (at - p) - 1))))
        return TQERROR(ENOMEM);
    p = skip_ws(p + len);
    if (*p == '=') {
        const char *end;
        // Only characters that end a filter stop this scan; ':' and '=' are left for
        // tqfi_parse_filter_args. The quotes stay in the text too, so that quoting is removed just
        // once, for each key and value.
        if ((ret = scan_quoted(p + 1, "[],;", &end, log_ctx)) < 0)
            return ret;
        std::string args(p + 1, end);
        if ((ret = tqfi_parse_filter_args(args.c_str(), &fp->opts, log_ctx)) < 0)
            return ret;
        p = end;
    }
    ret = parse_labels(&p, &fp->outputs, &fp->nb_outputs, log_ctx);
    *pp = skip_ws(p);
    return ret;
}

// Appends to an array of pointers of whatever record type, hence the untyped parameter. On failure
// nothing is stored and elem still belongs to the caller.
static int append_ptr(void *array, size_t *nb, void *elem)
{
    void **&a = *static_cast<void ***>(array);
    if (tq_grow_array(&a, *nb, sizeof(void *)) < 0)
        return TQERROR(ENOMEM);
    a[(*nb)++] = elem;
    return 0;
}

static int parse_chain(const char **pp, TQFilterChain *chain, void *log_ctx)
{
    for (;;) {
        auto *fp = static_cast<TQFilterParams *>(tq_mallocz(sizeof(TQFilterParams)));
        // The record joins the chain before it is parsed, so whatever parse_filter has allocated
        // by the time it fails is reached when the segment is freed.
        if (!fp || append_ptr(&chain->filters, &chain->nb_filters, fp) < 0) {
            tq_free(fp);
            return TQERROR(ENOMEM);
        }
        int ret = parse_filter(pp, fp, log_ctx);
        if (ret < 0)
            return ret;
        // Anything other than ',' ends the chain without being consumed; the caller decides
        // whether it is a ';', the end of the text or an error.
        if (**pp != ',')
            return 0;
        (*pp)++;
    }
}

int tqfilter_graph_segment_parse(TQFilterGraph *graph, const char *graph_str, int flags, TQFilterGraphSegment **pseg)
{
    if (!graph || !graph_str || !pseg || flags)
        return TQERROR(EINVAL);
    auto *seg = static_cast<TQFilterGraphSegment *>(tq_mallocz(sizeof(TQFilterGraphSegment)));
    if (!seg)
        return TQERROR(ENOMEM);
    seg->graph = graph;
    const char *p = skip_ws(graph_str);
    int ret = 0;
    // Blank text gives a segment with no chains and counts as success. A final ';' is accepted as
    // well, because the loop ends before another chain is begun.
    while (*p) {
        auto *chain = static_cast<TQFilterChain *>(tq_mallocz(sizeof(TQFilterChain)));
        if (!chain || append_ptr(&seg->chains, &seg->nb_chains, chain) < 0) {
            tq_free(chain);
            ret = TQERROR(ENOMEM);
            break;
        }
        if ((ret = parse_chain(&p, chain, graph)) < 0)
            break;
        if (*p == ';') {
            p = skip_ws(p + 1);
        } else if (*p) {
            tq_log(graph, LOG_LEVEL_ERROR, "Unexpected character near '%s'\n", p);
            ret = TQERROR(EINVAL);
            break;
        }
    }
    // *pseg is written only on success, so after an error the caller has nothing to free.
    if (ret < 0) {
        tqfilter_graph_segment_free(&seg);
        return ret;
    }
    *pseg = seg;
    return 0;
}

void tqfilter_graph_segment_free(TQFilterGraphSegment **pseg)
{
    if (!pseg || !*pseg)
        return;
    TQFilterGraphSegment *seg = *pseg;
    for (size_t i = 0; i < seg->nb_chains; i++) {
        TQFilterChain *c = seg->chains[i];
        for (size_t j = 0; j < c->nb_filters; j++)
            filter_params_free(&c->filters[j]);
        tq_free(c->filters);
        tq_free(c);
    }
    tq_free(seg->chains);
    tq_free(seg->scale_tqs_opts);
    tq_freep(pseg);
}

// Makes a context for each parsed entry that has none. On an error the contexts made so far stay
// in the graph and in their entries.
int tqfilter_graph_segment_create_filters(TQFilterGraphSegment *seg, int flags)
{
    if (!seg || flags)
        return TQERROR(EINVAL);
    int idx = 0;
    for (size_t i = 0; i < seg->nb_chains; i++) {
        // idx also advances over entries that are skipped, so a generated name depends only on the
        // position in the text: in "a,b;c" the last filter becomes "Parsed_c_2".
        for (size_t j = 0; j < seg->chains[i]->nb_filters; j++, idx++) {
            TQFilterParams *fp = seg->chains[i]->filters[j];
            if (fp->filter)
                continue;
            const TQFilter *kind = tqfilter_get_by_name(fp->filter_name);
            if (!kind) {
                tq_log(seg->graph, LOG_LEVEL_ERROR, "No such filter: '%s'\n", fp->filter_name);
                return ERRTAG_FILTER_NOT_FOUND;
            }
            std::string name = fp->instance_name ? std::string(fp->instance_name)
                                                 : "Parsed_" + std::string(kind->name) + "_" + std::to_string(idx);
            fp->filter = tqfilter_graph_alloc_filter(seg->graph, kind, name.c_str());
            if (!fp->filter)
                return TQERROR(ENOMEM);
            if (fp->opts) {
                // Positional values can get their names only now, as the option order comes from
                // the class of the filter kind. Afterwards the dictionary holds option names that
                // a caller can inspect or change before they are applied.
                int ret = tqfi_map_positional_args(fp->filter, &fp->opts);
                if (ret < 0)
                    return ret;
            }
        }
    }
    return 0;
}

// Reads a whole file. 0 or an error (logged).
static int read_option_file(TQFilterContext *f, const char *path, std::string *out)
{
    FILE *fp = fopen(path, "rb");
    if (!fp) {
        // errno is saved before logging, which could overwrite it.
        int err = TQERROR(errno);
        tq_log(f, LOG_LEVEL_ERROR, "Cannot open file '%s'\n", path);
        return err;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0)
        out->append(buf, n);
    // fread returns 0 both at the end of the file and on an error; ferror tells them apart and
    // must be asked before fclose.
    int failed = ferror(fp);
    fclose(fp);
    if (failed) {
        tq_log(f, LOG_LEVEL_ERROR, "Error reading file %s\n", path);
        return TQERROR(EIO);
    }
    return 0;
}

// "/name=path": option `name` takes the contents of the file at path (raw bytes for
// binary options). Callers may do this themselves and remove the entry first.
static int apply_file_option(TQFilterContext *f, const char *key, const char *path)
{
    const TQOption *o = tq_opt_find(f, key + 1, nullptr, 0, TQ_OPT_SEARCH_CHILDREN);
    if (!o) {
        tq_log(f, LOG_LEVEL_ERROR, "Option '%s' not found\n", key + 1);
        return ERRTAG_OPTION_NOT_FOUND;
    }
    std::string data;
    int ret = read_option_file(f, path, &data);
    // The length is passed on as an int, so contents of 0x7fffffff bytes or more are refused
    // before the cast.
    if (ret >= 0 && data.size() >= 0x7fffffff)
        ret = TQERROR(EIO);
    // Binary options get the exact byte count. Others get a C string, which ends at the first zero
    // byte, and a newline at the end of the file stays in the value.
    if (ret >= 0)
        ret = o->type == TQ_OPT_TYPE_BINARY
                  ? tq_opt_set_bin(f, key + 1, reinterpret_cast<const uint8_t *>(data.data()), (int)data.size(),
                                   TQ_OPT_SEARCH_CHILDREN)
                  : tq_opt_set(f, key + 1, data.c_str(), TQ_OPT_SEARCH_CHILDREN);
    if (ret < 0)
        tq_log(f, LOG_LEVEL_ERROR, "Error loading value for option '%s' from file '%s'\n", key + 1, path);
    return ret;
}

// Sets plain options first and file options after them, stopping at the first failure. Entries
// without a context are passed over and keep their options for a later call.
int tqfilter_graph_segment_apply_opts(TQFilterGraphSegment *seg, int flags)
{
    if (!seg || flags)
        return TQERROR(EINVAL);
    for (size_t i = 0; i < seg->nb_chains; i++) {
        for (size_t j = 0; j < seg->chains[i]->nb_filters; j++) {
            TQFilterParams *fp = seg->chains[i]->filters[j];
            if (!fp->filter || !fp->opts)
                continue;
            int ret = tqfi_filter_set_opts(fp->filter, fp->opts);
            const TQDictionaryEntry *e = nullptr;
            while (ret >= 0 && (e = tq_dict_iterate(fp->opts, e)))
                if (e->key[0] == '/')
                    ret = apply_file_option(fp->filter, e->key, e->value);
            if (ret < 0)
                return ret;
            // Dropping the dictionary marks the options as applied, so another call does not set
            // them again. After a failure it is kept.
            tq_dict_free(&fp->opts);
        }
    }
    return 0;
}

// Must follow the applying of options and precede tqfilter_graph_config, which refuses a graph
// holding an uninitialised filter. Filters already initialised are left alone.
int tqfilter_graph_segment_init(TQFilterGraphSegment *seg, int flags)
{
    if (!seg || flags)
        return TQERROR(EINVAL);
    for (size_t i = 0; i < seg->nb_chains; i++) {
        for (size_t j = 0; j < seg->chains[i]->nb_filters; j++) {
            TQFilterContext *f = seg->chains[i]->filters[j]->filter;
            if (!f || f->initialized)
                continue;
            int ret = tqfi_filter_init(f);
            if (ret < 0) {
                tq_log(f, LOG_LEVEL_ERROR, "Error initializing filter '%s'\n", f->filter->name);
                return ret;
            }
        }
    }
    return 0;
}
