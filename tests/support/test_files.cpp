// Reading and writing whole files. Free of the test framework, so that the fuzz replays
// can share the helpers that use them.
#include "support/test_files.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    out.close();
    if (!out) {
        // A test without its input file would check nothing: stop it here, visibly.
        std::fprintf(stderr, "could not write %s\n", path.c_str());
        std::abort();
    }
}
