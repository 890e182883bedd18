// plovik: the media player.
#define SDL_MAIN_HANDLED
#include <SDL.h>

#include <csignal>
#include <unistd.h>

#include "cmdutils/cmdutils.h"
#include "opt_common/opt_common.h"
#include "opt_common/opt_common_info.h"
#include "plovik/plovik_events.h"
#include "plovik/plovik_options.h"
#include "plovik/plovik_start.h"
#include "tqdevice/tqdevice.h"
#include "tqformat/tqformat.h"
#include "tqutil/error.h"
#include "tqutil/log.h"

// Starts the player and turns the outcome of each stage into an exit code. main prepares logging,
// libraries and signals, reads the options into player_settings, starts SDL, creates the
// VideoState for the input and hands it to the event loop, whose result goes to shutdown_player.
// The stages depend on this order, since SDL start and stream opening read settings the options
// have filled in.
const char *tool_program_name = "plovik";
const int tool_first_year = 2003;

void tool_print_help(const char *, const char *) { print_player_help(); }

namespace {

// Ends the process at once: nothing here may take a lock or run exit handlers.
void on_terminate_signal(int) { _exit(123); }

} // namespace

int main(int argc, char **argv)
{
    // Required by SDL because SDL_MAIN_HANDLED keeps it from supplying its own main.
    SDL_SetMainReady();
    restrict_dll_search_path();
    tq_log_set_flags(LOG_FLAG_SKIP_REPEATED);
    use_media_library_layers();
    prescan_log_options(argc, argv, player_option_table);
    tqdevice_register_all();
    tqformat_network_init();
    signal(SIGINT, on_terminate_signal);
    signal(SIGTERM, on_terminate_signal);
    print_banner(argc, argv, player_option_table);

    int ret = parse_options_in_order(nullptr, argc, argv, player_option_table, take_input_file_argument);
    // ERRTAG_EXIT marks an option that finished its work, so it ends with 0 rather than as an
    // error.
    if (ret < 0)
        return ret == ERRTAG_EXIT ? 0 : 1;
    if (!player_settings.input_name) {
        print_player_usage();
        tq_log(nullptr, LOG_LEVEL_FATAL, "An input file must be specified\n");
        tq_log(nullptr, LOG_LEVEL_FATAL, "Use -h to get full help or, even better, run 'man %s'\n",
               tool_program_name);
        return 1;
    }
    if (player_settings.no_display)
        player_settings.video_disabled = 1;
    if ((ret = start_sdl()) != 0) {
        // Clean-up is needed once SDL or a window exists; before that a plain return is enough.
        if (player_window.window || player_window.renderer || SDL_WasInit(0))
            shutdown_player(nullptr, ret);
        return ret;
    }
    VideoState *is = create_video_state(player_settings.input_name, player_settings.forced_input_format);
    if (!is) {
        tq_log(nullptr, LOG_LEVEL_FATAL, "Failed to initialize VideoState!\n");
        // The lines below use is unchecked, so they rely on shutdown_player not returning.
        shutdown_player(nullptr, 1);
    }
    shutdown_player(is, run_event_loop(is));
}
