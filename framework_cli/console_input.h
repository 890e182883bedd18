// Console input of plyth: raw single keys, and small text helpers for line input.
#ifndef KX_PLYTH_IO_H
#define KX_PLYTH_IO_H

// Raw console mode (no line buffering, no echo; Ctrl-C still signals) when standard input is
// a terminal; the saved mode comes back at exit or from term_exit.
void term_init(void);
void term_exit(void);
// A key from the console, waiting at most 40 ms; -1 when there is none.
int term_read(void);

// In-place helpers; each returns its argument (null for null).
char* chomp(char* text);
char* trim(char* text);
char* strip_quotes(char* text);
// Stores def in *out, reads one line from standard input and stores its number when the line
// is not empty. Returns out, or null at the end of input.
int* get_int(int* out, int def);
int get_keypress(void);
void wait_for_any_key(const char* message);
void beep(void);

#endif
