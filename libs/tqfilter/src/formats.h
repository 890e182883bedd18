// Choosing among allowed formats, and lists of them written as "a|b|c".
#pragma once

#include "tqutil/channel_layout.h"

// The entry of list (n > 0) that best keeps what src has.
int tqfi_best_pix_fmt(const int *list, unsigned n, int src);
int tqfi_best_sample_fmt(const int *list, unsigned n, int src);
int tqfi_best_sample_rate(const int *list, unsigned n, int src);
// Index of the layout that best fits src: an equal one, else one with as many channels, else 0.
unsigned tqfi_best_layout(const TQChannelLayout *list, unsigned n, const TQChannelLayout *src);
int tqfi_int_in_list(const int *list, unsigned n, int v);

// Parses "a|b|c" with parse_one (a name to a value, negative when unknown) into a new
// tq_malloc'ed array. 0, EINVAL (logged on log_ctx with `what`) or ENOMEM.
int tqfi_parse_int_list(const char *text, int (*parse_one)(const char *), int **list, unsigned *n, void *log_ctx,
                      const char *what);
int tqfi_parse_layout_list(const char *text, TQChannelLayout **list, unsigned *n, void *log_ctx);
void tqfi_free_layout_list(TQChannelLayout **list, unsigned *n);
