// Entry points that belong to transcoder units still to come (input
// and output files, filter graphs, decoders, progress report, graph printer, hardware
// devices). Each works on the process-wide
// lists, which nothing fills yet; remove a definition here when its unit provides it.
#include "korvex.h"

#include "cmdutils.h"

#include "tqutil/error.h"
#include "tqutil/log.h"

void print_stream_mapping(void) {}
void print_progress_report(int, int64_t, int64_t, int64_t) {}
void filtergraph_free(FilterGraph **) {}
void decoder_free(Decoder **) {}
void filtergraph_send_command_all(const FilterCommand *, int) {}
int graph_print_all(void) { return 0; }
void hw_device_free_all(void) {}
