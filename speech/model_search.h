// Where sorvan-cli looks for its default model when -m is not given.
#pragma once

#include <string>
#include <vector>

// The places a model name relative to no folder in particular is looked for, in order:
// the data folders beside the program (`program_dir`/../models and
// `program_dir`/../share/kxsuite/models, for the build tree and an installed tree), then
// the name as given (relative to the current folder). An absolute name is its only place.
std::vector<std::string> model_candidates(const std::string &name, const std::string &program_dir);

// Folder of the running program, empty when it cannot be found.
std::string program_directory();
