/*
 * Picks a protocol from the scheme in a URL and manages the context of an open resource. A name
 * with no scheme goes to the file protocol, and an unknown scheme is an error. Opening allocates
 * the context, applies the protocol's options and then calls its open function; closing calls the
 * protocol's close function first, while private data and filename still exist. The lookup and
 * enumeration functions share one protocol table.
 */
#include "url.h"

#include <poll.h>

#include <cstring>
#include <initializer_list>

#include "tqutil/dict.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"
#include "tqutil/tqstring.h"

namespace {

const TQURLProtocol *const url_protocols[] = {
    &tq_file_protocol,
    &tq_pipe_protocol,
    &tq_fd_protocol,
};

const char *url_context_item_name(void *ctx)
{
    const TQURLContext *h = static_cast<const TQURLContext *>(ctx);
    return h->prot ? h->prot->name : "NULL";
}

const TQClass url_context_class = {
    "URLContext", url_context_item_name, nullptr, 0, 0, 0, TQ_CLASS_CATEGORY_INPUT, nullptr, nullptr, nullptr,
};

bool is_scheme_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.' || c == '_';
}

// Copies the scheme of url into name; empty when url is a plain path.
void url_scheme(const char *url, char *name, size_t size)
{
    name[0] = '\0';
    if (std::strcmp(url, "-") == 0) {
        tq_strlcpy(name, "pipe", size);
        return;
    }
    // A scheme is one or more allowed characters followed by a colon: "pipe:1" gives "pipe", while
    // "dir/a:b" stops at the slash and stays a path.
    size_t len = 0;
    while (url[len] && is_scheme_char(url[len]))
        len++;
    if (url[len] != ':' || len == 0)
        return;
    // "C:\dir\file" and "C:/dir/file" are paths with a drive letter, not schemes.
    if (len == 1 && (url[2] == '\\' || url[2] == '/'))
        return;
    // An overlong scheme is cut to leave room for the terminator, 63 characters in the 64-byte
    // buffer used here.
    if (len + 1 > size)
        len = size - 1;
    std::memcpy(name, url, len);
    name[len] = '\0';
}

} // namespace

// The match is case-sensitive. A relative file name with an early colon, such as "a1:b", counts as
// having a scheme and gives null.
const TQURLProtocol *url_find_protocol(const char *url)
{
    char scheme[64];
    url_scheme(url, scheme, sizeof(scheme));
    if (!scheme[0])
        return &tq_file_protocol;
    for (const TQURLProtocol *p : url_protocols)
        if (!std::strcmp(p->name, scheme))
            return p;
    return nullptr;
}

int url_interrupted(const TQURLContext *h)
{
    return h && h->interrupt_callback.callback && h->interrupt_callback.callback(h->interrupt_callback.opaque);
}

// The interrupt check comes before each poll, so a pending request wins even when fd is already
// ready.
int url_wait_fd(TQURLContext *h, int fd, int for_write)
{
    // Poll in short slices so that an interrupt request is seen within 100 ms.
    for (;;) {
        if (url_interrupted(h))
            return ERRTAG_EXIT;
        struct pollfd p = {fd, (short)(for_write ? POLLOUT : POLLIN), 0};
        int ret = poll(&p, 1, 100);
        // Hangups and error events also end the wait, leaving the caller's next read or write to
        // meet them.
        if (ret > 0)
            return 0;
        if (ret < 0 && errno != EINTR)
            return TQERROR(errno);
        // Reached after a quiet slice or a signal: a non-blocking context gives up after one
        // round, others poll again.
        if (h->flags & TQIO_FLAG_NONBLOCK)
            return TQERROR(EAGAIN);
    }
}

int url_open(TQURLContext **puc, const char *url, int flags, const TQIOInterruptCB *int_cb,
             TQDictionary **options)
{
    *puc = nullptr;
    if (!url || !(flags & TQIO_FLAG_READ_WRITE))
        return TQERROR(EINVAL);
    const TQURLProtocol *prot = url_find_protocol(url);
    if (!prot) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "Protocol not found for '%s'\n", url);
        return ERRTAG_PROTOCOL_NOT_FOUND;
    }
    TQURLContext *h = static_cast<TQURLContext *>(tq_mallocz(sizeof(*h)));
    if (!h)
        return TQERROR(ENOMEM);
    h->tq_class = &url_context_class;
    h->prot = prot;
    h->flags = flags;
    if (int_cb)
        h->interrupt_callback = *int_cb;
    h->filename = tq_strdup(url);
    int ret = 0;
    if (!h->filename) {
        ret = TQERROR(ENOMEM);
        goto fail;
    }
    // The block starts zeroed, and its class pointer has to be stored before the option calls run
    // on it.
    if (prot->priv_data_size) {
        h->priv_data = tq_mallocz(prot->priv_data_size);
        if (!h->priv_data) {
            ret = TQERROR(ENOMEM);
            goto fail;
        }
        *static_cast<const TQClass **>(h->priv_data) = prot->priv_data_class;
        // The protocol's own options come out of the caller's dictionary; the rest stay.
        if (prot->priv_data_class) {
            tq_opt_set_defaults(h->priv_data);
            if (options && *options && (ret = tq_opt_set_dict(h->priv_data, options)) < 0)
                goto fail;
        }
    }
    if (url_interrupted(h)) {
        ret = ERRTAG_EXIT;
        goto fail;
    }
    // A failure here skips url_close, so the protocol must itself release whatever its open
    // function acquired.
    ret = prot->url_open(h, url, flags);
    if (ret < 0)
        goto fail;
    *puc = h;
    return 0;
fail:
    if (h->priv_data && prot->priv_data_class)
        tq_opt_free(h->priv_data);
    tq_freep(&h->priv_data);
    tq_freep(&h->filename);
    tq_free(h);
    return ret;
}

void url_closep(TQURLContext **puc)
{
    TQURLContext *h = *puc;
    if (!h)
        return;
    if (h->prot->url_close)
        h->prot->url_close(h);
    if (h->priv_data && h->prot->priv_data_class)
        tq_opt_free(h->priv_data);
    tq_freep(&h->priv_data);
    tq_freep(&h->filename);
    tq_freep(puc);
}

int tqio_check(const char *url, int flags)
{
    if (!url)
        return TQERROR(EINVAL);
    const TQURLProtocol *prot = url_find_protocol(url);
    if (!prot)
        return ERRTAG_PROTOCOL_NOT_FOUND;
    int mask = flags & TQIO_FLAG_READ_WRITE;
    if (!mask)
        mask = TQIO_FLAG_READ_WRITE;
    // The result is a mix of the read and write bits; a direction that fails to open just leaves
    // its bit out.
    if (!prot->url_check) {
        // Without a check of its own, try opening for each direction asked about.
        int ret = 0;
        for (int dir : {TQIO_FLAG_READ, TQIO_FLAG_WRITE}) {
            if (!(mask & dir))
                continue;
            TQURLContext *h = nullptr;
            if (url_open(&h, url, dir, nullptr, nullptr) == 0) {
                ret |= dir;
                url_closep(&h);
            }
        }
        return ret;
    }
    // This context lives on the stack, borrows the caller's string and has no private data, so it
    // must not reach url_closep, and url_check can't count on options.
    TQURLContext tmp = {};
    tmp.prot = prot;
    tmp.filename = const_cast<char *>(url);
    return prot->url_check(&tmp, mask);
}

const char *tqio_find_protocol_name(const char *url)
{
    const TQURLProtocol *p = url ? url_find_protocol(url) : nullptr;
    return p ? p->name : nullptr;
}

// Start with *opaque null and pass it back unchanged. It holds the next index to try, so a match
// at index 1 stores 2. At the end it stays at the table size, and further calls keep returning
// null.
const char *tqio_enum_protocols(void **opaque, int output)
{
    uintptr_t i = reinterpret_cast<uintptr_t>(*opaque);
    for (; i < TQ_ARRAY_ELEMS(url_protocols); i++) {
        const TQURLProtocol *p = url_protocols[i];
        if ((output && p->url_write) || (!output && p->url_read)) {
            *opaque = reinterpret_cast<void *>(i + 1);
            return p->name;
        }
    }
    *opaque = reinterpret_cast<void *>(i);
    return nullptr;
}

const TQClass *tqio_protocol_get_class(const char *name)
{
    for (const TQURLProtocol *p : url_protocols)
        if (name && !std::strcmp(p->name, name))
            return p->priv_data_class;
    return nullptr;
}
