// Entry points that belong to transcoder units still to come (command-line driver, input
// and output files, filter graphs, decoders, progress report, graph printer, hardware
// devices, early log options, banner, device registry). Each works on the process-wide
// lists, which nothing fills yet; remove a definition here when its unit provides it.
#include "korvex.h"

#include "cmdutils.h"

#include "tqutil/error.h"
#include "tqutil/log.h"

int parse_command_line(int argc, char **, Scheduler *)
{
    if (argc <= 1)
        return 0;
    tq_log(nullptr, LOG_LEVEL_FATAL, "Transcoding options are not available in this build yet\n");
    return TQERROR(ENOSYS);
}

void print_usage(void)
{
    tq_log(nullptr, LOG_LEVEL_INFO, "Universal media converter\n");
    tq_log(nullptr, LOG_LEVEL_INFO, "usage: %s [options] [[infile options] -i infile]... {[outfile options] outfile}...\n",
           tool_program_name);
    tq_log(nullptr, LOG_LEVEL_INFO, "\n");
}

void tool_print_help(const char *, const char *) { print_usage(); }

void print_stream_mapping(void) {}
void print_progress_report(int, int64_t, int64_t, int64_t) {}
int output_file_write_trailer(OutputFile *) { return 0; }
void output_file_free(OutputFile **) {}
void input_file_close(InputFile **) {}
void filtergraph_free(FilterGraph **) {}
void decoder_free(Decoder **) {}
void filtergraph_send_command_all(const FilterCommand *, int) {}
int graph_print_all(void) { return 0; }
void hw_device_free_all(void) {}
void stats_files_close(void) {}
void prescan_log_options(int, char **) {}
void print_banner(int, char **) {}
void tqdevice_register_all(void) {}
