// The outside audio libraries print some of their complaints on standard error themselves;
// the reader catches those lines so that the tool passes them on in its own log.
#pragma once

#include <string>
#include <vector>

struct library_log_capture {
    int saved_fd = -1;
    int capture_fd = -1;
};

// From here on, what is written on standard error is kept aside. False (nothing kept aside)
// when no temporary file could be made.
bool library_log_begin(library_log_capture *c);
// Puts standard error back and appends the lines written meanwhile to `lines`.
void library_log_end(library_log_capture *c, std::vector<std::string> *lines);
