// The player's option table, its handlers and its help.
#pragma once

#include "cmdutils/cmdutils.h"
#include "plovik/plovik_state.h"

// The whole table: common rows, the player's rows, the end row.
extern const OptionDefinition *const player_option_table;

int parse_width_option(void *optctx, const char *opt, const char *arg);
int parse_height_option(void *optctx, const char *opt, const char *arg);
int parse_format_option(void *optctx, const char *opt, const char *arg);
int parse_sync_option(void *optctx, const char *opt, const char *arg);
int add_video_filter_option(void *optctx, const char *opt, const char *arg);
int parse_show_mode_option(void *optctx, const char *opt, const char *arg);
int parse_codec_option(void *optctx, const char *opt, const char *arg);
int take_input_file_argument(void *optctx, const char *arg);

// The sync mode for a -sync value, or -1 when it names none.
int sync_mode_from_text(const char *arg);

void print_player_usage(void);
// Help for a plain -h (and topics the common options do not answer).
void print_player_help(void);
extern const char player_key_help[];

// Frees what the options allocated and restores every default (tests run many parses).
void reset_player_settings(void);
