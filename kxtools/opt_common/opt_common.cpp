// The common rows are checked here once, at compile time, so that every program table
// built from them starts from rows that keep the table rules.
#include "opt_common/opt_common.h"

namespace {
constexpr std::array<OptionDefinition, COMMON_OPTION_ROW_COUNT + 1> common_table_only = [] {
    std::array<OptionDefinition, COMMON_OPTION_ROW_COUNT + 1> t{};
    for (size_t i = 0; i < COMMON_OPTION_ROW_COUNT; i++)
        t[i] = common_option_rows[i];
    return t;
}();
static_assert(option_table_first_bad_row(common_table_only.data()) < 0);
} // namespace
