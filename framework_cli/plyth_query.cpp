// Catalogue queries: services by kind, one service's metadata, profiles, presets, formats.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plyth.h"

namespace {

// One row per service kind. The plural heads a listing, the singular is matched in "singular=id"
// arguments and named in messages, and either word on its own asks for the listing.
struct ServiceKind {
    const char* plural;
    const char* singular;
    int type;
    qpf_properties (*list)(qpf_repository);
};

const ServiceKind kinds[] = {
    {"consumers", "consumer", QPF_SERVICE_CONSUMER, qpf_repository_consumers},
    {"filters", "filter", QPF_SERVICE_FILTER, qpf_repository_filters},
    {"links", "link", QPF_SERVICE_LINK, qpf_repository_links},
    {"producers", "producer", QPF_SERVICE_PRODUCER, qpf_repository_producers},
    {"transitions", "transition", QPF_SERVICE_TRANSITION, qpf_repository_transitions},
};

// A service is hidden when one of its metadata tags is exactly "Hidden", case included. Only
// listings apply this: query_metadata does not check it, so a hidden service can still be queried
// by its id.
bool is_hidden(qpf_repository repository, int type, const char* id)
{
    qpf_properties tags = qpf_properties_get_properties(qpf_repository_metadata(repository, type, id), "tags");
    for (int i = 0; i < qpf_properties_count(tags); i++) {
        const char* tag = qpf_properties_get_value(tags, i);
        if (tag && !strcmp(tag, "Hidden"))
            return true;
    }
    return false;
}

void query_services(qpf_repository repository, const ServiceKind& kind)
{
    // This list is only read and not closed, unlike the ones handed to query_names and
    // query_entry.
    qpf_properties list = kind.list(repository);
    printf("---\n%s:\n", kind.plural);
    for (int i = 0; i < qpf_properties_count(list); i++) {
        const char* id = qpf_properties_get_name(list, i);
        if (!is_hidden(repository, kind.type, id))
            printf("  - %s\n", id);
    }
    printf("...\n");
}

void print_yaml(qpf_properties p)
{
    // The text is a heap buffer that this function must free. free accepts null, so a failed
    // serialisation takes the same way out.
    char* text = qpf_properties_serialise_yaml(p);
    if (text)
        fputs(text, stdout);
    free(text);
}

void query_metadata(qpf_repository repository, const ServiceKind& kind, const char* id)
{
    qpf_properties metadata = qpf_repository_metadata(repository, kind.type, id);
    if (!metadata) {
        // The leading # makes the message a YAML comment, so the output still parses as YAML.
        printf("# No metadata for %s \"%s\"\n", kind.singular, id);
        return;
    }
    print_yaml(metadata);
}

// Profiles and presets: both lists are new references the query closes.
void query_names(qpf_properties list, const char* key)
{
    printf("---\n%s:\n", key);
    for (int i = 0; i < qpf_properties_count(list); i++)
        printf("  - %s\n", qpf_properties_get_name(list, i));
    printf("...\n");
    qpf_properties_close(list);
}

// Takes over the list and closes it on both paths. The close comes last because the entry was
// looked up inside that list and is still being printed before it.
void query_entry(qpf_properties list, const char* kind, const char* name)
{
    qpf_properties entry = qpf_properties_get_properties(list, name);
    if (entry)
        print_yaml(entry);
    else
        printf("# No metadata for %s \"%s\"\n", kind, name);
    qpf_properties_close(list);
}

void query_tqformat(const char* property, const char* what)
{
    qpf_consumer consumer = qpf_factory_consumer(nullptr, "tqformat", nullptr);
    if (!consumer) {
        printf("# No %s - failed to load tqformat consumer\n", what);
        return;
    }
    // Nothing is printed here on success: the listing is left to the consumer, which must have the
    // value "list" set before it starts.
    qpf_properties_set(qpf_consumer_properties(consumer), property, "list");
    qpf_consumer_start(consumer);
    qpf_consumer_close(consumer);
}

bool starts_with(const char* text, const char* prefix)
{
    // A text shorter than the prefix fails at its terminator, so "form" does not match "format"
    // and is not read past its end.
    return !strncmp(text, prefix, strlen(prefix));
}

// "kind=id" forms; true when the argument was one.
bool query_one(qpf_repository repository, const char* arg)
{
    const char* eq = strchr(arg, '=');
    if (!eq)
        return false;
    const char* id = eq + 1;
    // For "filter=blur" n is 6 and id points at "blur". The length is compared as well as the
    // letters, otherwise "pro=x" would match "producer" on its first three.
    size_t n = size_t(eq - arg);
    for (const ServiceKind& k : kinds)
        if (strlen(k.singular) == n && !strncmp(arg, k.singular, n)) {
            query_metadata(repository, k, id);
            return true;
        }
    if (n == 7 && !strncmp(arg, "profile", n)) {
        query_entry(qpf_profile_list(), "profile", id);
        return true;
    }
    if (n == 6 && !strncmp(arg, "preset", n)) {
        query_entry(qpf_repository_presets(repository), "preset", id);
        return true;
    }
    return false;
}

} // namespace

void query(qpf_repository repository, const char* arg)
{
    // A word starting with a dash is taken as the next option, not as the subject of the query,
    // and gives the full listing.
    if (arg && arg[0] == '-')
        arg = nullptr;
    if (arg) {
        for (const ServiceKind& k : kinds)
            if (!strcmp(arg, k.plural) || !strcmp(arg, k.singular)) {
                query_services(repository, k);
                return;
            }
        if (!strcmp(arg, "profiles") || !strcmp(arg, "profile")) {
            query_names(qpf_profile_list(), "profiles");
            return;
        }
        if (!strcmp(arg, "presets") || !strcmp(arg, "preset")) {
            query_names(qpf_repository_presets(repository), "presets");
            return;
        }
        // A prefix test, so "format" and "formats" both work. It runs before query_one, so an
        // argument such as "format=x" ends up here too.
        if (starts_with(arg, "format")) {
            query_tqformat("f", "formats");
            return;
        }
        if (starts_with(arg, "acodec") || !strcmp(arg, "audio_codecs")) {
            query_tqformat("acodec", "audio codecs");
            return;
        }
        if (starts_with(arg, "vcodec") || !strcmp(arg, "video_codecs")) {
            query_tqformat("vcodec", "video codecs");
            return;
        }
        // An argument that matches nothing is not an error: it falls through to the full listing
        // and the hint below.
        if (query_one(repository, arg))
            return;
    }
    for (const ServiceKind& k : kinds)
        query_services(repository, k);
    printf("# You can query the metadata for a specific service using:\n"
           "# -query <type>=<identifier>\n"
           "# where <type> is one of: consumer, filter, producer, or transition.\n");
}
