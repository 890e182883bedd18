// Helpers shared by the side-data printers (sondrix_side_data*.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "sondrix/sondrix.h"

struct TQMasteringDisplayMetadata;

namespace side_data_detail {

// Logs that a payload of `size` bytes of kind `kind` could not be read whole.
void warn_short(const char *kind, size_t size);
void put_q(TQTextContext *tfc, const char *key, TQRational q);
// The name, or "unknown" for a value the library has no name for.
void put_name(TQTextContext *tfc, const char *key, const char *name);
// data holds at least nine 32-bit values.
void print_display_matrix(TQTextContext *tfc, const uint8_t *data);
void print_mastering_display(TQTextContext *tfc, const TQMasteringDisplayMetadata *m);

// The record kinds with counts inside: each reads the payload through the library's
// checked reader, clamps every count to its array and warns on a short payload.
void print_dynamic_hdr(TQTextContext *tfc, const uint8_t *data, size_t size, const char *kind);
void print_film_grain(TQTextContext *tfc, const uint8_t *data, size_t size, const char *kind);
void print_dovi_metadata(TQTextContext *tfc, const uint8_t *data, size_t size, const char *kind);
void print_hdr_vivid(TQTextContext *tfc, const uint8_t *data, size_t size, const char *kind);
void print_gain_map(TQTextContext *tfc, const uint8_t *data, size_t size, const char *kind);

} // namespace side_data_detail
