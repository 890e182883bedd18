// Factory and repository: the registered services and how to make them.
#ifndef KX_QPF_FACTORY_H
#define KX_QPF_FACTORY_H

#include "qpf/profile.h"
#include "qpf/properties.h"
#include "qpf/service.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qpf_repository_s* qpf_repository;

// Builds the process repository once: the built-in services and one "frei0r.NAME" filter for
// every NAME.so in `directory` and `directory`/frei0r (the build's plug-in folder when
// directory is null). A second call returns the same repository. Null on failure.
qpf_repository qpf_factory_init(const char* directory);
// The repository of qpf_factory_init, or null before it.
qpf_repository qpf_factory_repository(void);
// Closes every plug-in and frees the repository; services still open must be closed first.
void qpf_factory_close(void);

// For id "plyth" the input is the null-terminated argument vector (without the program name);
// for other producers it is the argument text or null. Null when the service is unknown or
// cannot be built from the input.
qpf_producer qpf_factory_producer(qpf_profile profile, const char* id, const void* input);
// A null id gives the default consumer ("null"). The argument text becomes "target". A null
// profile gives the consumer a default profile of its own.
qpf_consumer qpf_factory_consumer(qpf_profile profile, const char* id, const char* arg);
qpf_filter qpf_factory_filter(qpf_profile profile, const char* id, const char* arg);

// Lists of registered names (owned by the repository; iterate by index, names are the keys).
qpf_properties qpf_repository_consumers(qpf_repository repository);
qpf_properties qpf_repository_filters(qpf_repository repository);
qpf_properties qpf_repository_links(qpf_repository repository);
qpf_properties qpf_repository_producers(qpf_repository repository);
qpf_properties qpf_repository_transitions(qpf_repository repository);
// Metadata of one service (owned by the repository; a "tags" list), or null when unknown.
qpf_properties qpf_repository_metadata(qpf_repository repository, int type, const char* id);
// Presets: name -> nested properties. A new reference the caller closes.
qpf_properties qpf_repository_presets(qpf_repository repository);

// The layer's version text.
const char* qpf_version(void);

#ifdef __cplusplus
}
#endif

#endif
