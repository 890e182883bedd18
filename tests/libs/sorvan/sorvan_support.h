// Helpers of the speech library's tests: a tone model on disk and tone samples in memory.
#pragma once

#include <string>
#include <vector>

#include "sorvan/sorvan.h"

struct Tone { double hz; double seconds; };

std::vector<float> tone_samples(const std::vector<Tone> &tones);
// Whether every program named is on the PATH (a test that needs one that is not skips).
bool have_programs(const std::vector<std::string> &names);
// Writes `text` to a fresh temporary file and returns its path (removed at exit).
std::string temp_file(const std::string &text);
// A small model: 500 Hz " one", 700 Hz " two", 900 Hz " three", 1100 Hz special "[x]".
std::string small_model_text();
sorvan_context *open_small_model();

// A one-rule grammar of phrases: alternatives of literal character sequences.
std::vector<sorvan_grammar_element> phrase_rule(const std::vector<std::string> &alternatives);
// Appends the characters of `text` to `rule` as literal elements.
std::vector<sorvan_grammar_element> &append_literal(std::vector<sorvan_grammar_element> &rule, const std::string &text);
