// Entry points of the units that open outputs, loopback decoders, filter graphs and
// hardware devices, which are still to come. Each refuses with ENOSYS and a message,
// so a command line that needs one fails clearly; remove a definition here when its unit
// provides it.
#include "korvex_files.h"

#include "tqutil/error.h"
#include "tqutil/log.h"
#include "tqutil/mem.h"

static int unit_missing(const char *what)
{
    tq_log(nullptr, LOG_LEVEL_ERROR, "%s is not available in this build yet.\n", what);
    return TQERROR(ENOSYS);
}

int dec_create(const FileOptions *, const char *, Scheduler *) { return unit_missing("Loopback decoding"); }

int filtergraph_create(FilterGraph **, char **graph_desc, Scheduler *, const OutputFilterOptions *)
{
    tq_freep(graph_desc);
    return unit_missing("Filtering");
}

// No graph can exist before filtergraph_create does, so there is nothing to bind.
int filtergraphs_bind_all(void) { return 0; }

int hwdev_create_from_spec(const char *, HwDeviceEntry **) { return unit_missing("Creating hardware devices"); }
HwDeviceEntry *hwdev_find_by_name(const char *) { return nullptr; }
