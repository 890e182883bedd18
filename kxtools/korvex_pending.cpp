// The processing-graph description printer is not part of this build: asking for it says
// so instead of printing nothing in silence. The transcode itself has already succeeded.
#include "korvex.h"

#include "tqutil/log.h"

int graph_print_all(void)
{
    tq_log(nullptr, LOG_LEVEL_WARNING, "Printing the processing graphs is not available in this build.\n");
    return 0;
}
