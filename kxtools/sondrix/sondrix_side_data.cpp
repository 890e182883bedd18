// Side-data printers: packet, stream and stream-group side data (coded numbering) and
// frame side data. A record is read only when its payload holds all of it; a payload
// that is too short prints its type and a warning, never what lies past its end.
#include <cmath>
#include <cstring>
#include <string>

#include "sondrix/sondrix.h"
#include "sondrix/sondrix_side_data.h"
#include "tqcodec/packet.h"
#include "tqformat/tqformat.h"
#include "tqutil/coded_records.h"
#include "tqutil/dict.h"
#include "tqutil/display.h"
#include "tqutil/dovi_meta.h"
#include "tqutil/downmix_info.h"
#include "tqutil/frame.h"
#include "tqutil/iamf.h"
#include "tqutil/mastering_display.h"
#include "tqutil/side_data_read.h"
#include "tqutil/spherical.h"
#include "tqutil/stereo3d.h"
#include "tqutil/timecode.h"

using namespace side_data_detail;

// Turns the side data of packets, streams, stream groups and frames into fields of the text
// output. print_side_data decodes a few small layouts itself and passes the other coded kinds to
// print_coded_record; print_frame_side_data opens a list and sends its items through
// print_one_frame_side_data. The two paths share printers such as print_mastering_display, and
// read_record copies a payload into a local struct before such a printer sees it. Sections nest,
// so each one begun must also be ended, which print_side_data leaves to its caller.
void side_data_detail::warn_short(const char *kind, size_t size)
{
    tq_log(nullptr, LOG_LEVEL_WARNING, "Side data '%s' of %zu bytes is too short or damaged; only its type is shown\n",
           kind, size);
}

// Passes numerator and denominator on as stored. Nothing is divided here, so a zero denominator
// does no harm at this point.
void side_data_detail::put_q(TQTextContext *tfc, const char *key, TQRational q)
{
    tqtext_put_rational(tfc, key, q.num, q.den, '/');
}

// Lets callers pass the result of a name lookup straight on, since a null name becomes "unknown".
void side_data_detail::put_name(TQTextContext *tfc, const char *key, const char *name)
{
    tqtext_put_string(tfc, key, name ? name : "unknown", 0);
}

// Reads 36 bytes without a check of its own, so callers must test the size first. The matrix is
// written as one multi-line string, followed by the rotation derived from it.
void side_data_detail::print_display_matrix(TQTextContext *tfc, const uint8_t *data)
{
    int32_t matrix[9];
    // Copying avoids reading int32_t values through a byte pointer that may not be aligned for
    // them.
    memcpy(matrix, data, sizeof(matrix));
    std::string text;
    char buf[32];
    for (int row = 0; row < 3; row++) {
        // The longest piece is 12 characters, a space and an 11-wide number, which is also the
        // width of -2147483648. The 32-byte buffer therefore holds any row label or value.
        snprintf(buf, sizeof(buf), "\n%08x: ", row);
        text += buf;
        for (int col = 0; col < 3; col++) {
            snprintf(buf, sizeof(buf), " %11d", matrix[row * 3 + col]);
            text += buf;
        }
    }
    text += "\n";
    tqtext_put_string(tfc, "displaymatrix", text.c_str(), 0);
    double rotation = tq_display_rotation_get(matrix);
    // Converting NaN to an integer is undefined, so it is replaced by 0. Other angles lose their
    // fraction towards zero: -89.6 prints as -89.
    tqtext_put_integer(tfc, "rotation", std::isnan(rotation) ? 0 : (int64_t)rotation, 0);
}

// The two groups are independent. A group whose flag is clear prints no fields at all, rather than
// zeros.
void side_data_detail::print_mastering_display(TQTextContext *tfc, const TQMasteringDisplayMetadata *m)
{
    if (m->has_primaries) {
        // The key order has to match display_primaries: the first index is the colour in the order
        // red, green, blue, the second is x or y.
        static const char *const keys[3][2] = {{"red_x", "red_y"}, {"green_x", "green_y"}, {"blue_x", "blue_y"}};
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 2; j++)
                put_q(tfc, keys[i][j], m->display_primaries[i][j]);
        put_q(tfc, "white_point_x", m->white_point[0]);
        put_q(tfc, "white_point_y", m->white_point[1]);
    }
    if (m->has_luminance) {
        put_q(tfc, "min_luminance", m->min_luminance);
        put_q(tfc, "max_luminance", m->max_luminance);
    }
}

namespace {

// Fills out and returns true, or logs a warning and returns false. After false the caller must not
// use out, which is why each printer call sits behind this test. The kind text serves only the
// warning.
template <typename T> bool read_record(T *out, const uint8_t *data, size_t size, const char *kind)
{
    if (tq_side_data_read(out, data, size) < 0) {
        warn_short(kind, size);
        return false;
    }
    return true;
}

// The enum values come from the payload and may lie outside the known ones; put_name then turns a
// failed lookup into "unknown".
void print_stereo3d(TQTextContext *tfc, const TQStereo3D *s)
{
    put_name(tfc, "type", tq_stereo3d_type_name(raw_enum(s->type)));
    // The double negation reduces the masked flag bit to 0 or 1.
    tqtext_put_integer(tfc, "inverted", !!(s->flags & TQ_STEREO3D_FLAG_INVERT), 0);
    put_name(tfc, "view", tq_stereo3d_view_name(raw_enum(s->view)));
    put_name(tfc, "primary_eye", tq_stereo3d_primary_eye_name(raw_enum(s->primary_eye)));
    tqtext_put_integer(tfc, "baseline", s->baseline, 0);
    put_q(tfc, "horizontal_disparity_adjustment", s->horizontal_disparity_adjustment);
    put_q(tfc, "horizontal_field_of_view", s->horizontal_field_of_view);
}

// Width and height matter only for the tile projection, where the bounds are computed from them.
// Other projections ignore both.
void print_spherical(TQTextContext *tfc, const TQSphericalMapping *m, int width, int height)
{
    int projection = raw_enum(m->projection);
    put_name(tfc, "projection", tq_spherical_projection_name(projection));
    if (projection == TQ_SPHERICAL_EQUIRECTANGULAR_TILE) {
        size_t l, t, r, b;
        tq_spherical_tile_bounds(m, width, height, &l, &t, &r, &b);
        tqtext_put_integer(tfc, "bound_left", (int64_t)l, 0);
        tqtext_put_integer(tfc, "bound_top", (int64_t)t, 0);
        tqtext_put_integer(tfc, "bound_right", (int64_t)r, 0);
        tqtext_put_integer(tfc, "bound_bottom", (int64_t)b, 0);
    } else if (projection == TQ_SPHERICAL_CUBEMAP) {
        tqtext_put_integer(tfc, "padding", m->padding, 0);
    }
    // The angles are stored in units of 1/65536. Dividing as double and then casting drops the
    // fraction towards zero: -98304 is -1.5 and prints as -1, where a right shift would give -2.
    tqtext_put_integer(tfc, "yaw", (int64_t)((double)m->yaw / (1 << 16)), 0);
    tqtext_put_integer(tfc, "pitch", (int64_t)((double)m->pitch / (1 << 16)), 0);
    tqtext_put_integer(tfc, "roll", (int64_t)((double)m->roll / (1 << 16)), 0);
}

void print_dovi_config(TQTextContext *tfc, const TQDOVIDecoderConfigurationRecord *d)
{
    tqtext_put_integer(tfc, "dv_version_major", d->dv_version_major, 0);
    tqtext_put_integer(tfc, "dv_version_minor", d->dv_version_minor, 0);
    tqtext_put_integer(tfc, "dv_profile", d->dv_profile, 0);
    tqtext_put_integer(tfc, "dv_level", d->dv_level, 0);
    tqtext_put_integer(tfc, "rpu_present_flag", d->rpu_present_flag, 0);
    tqtext_put_integer(tfc, "el_present_flag", d->el_present_flag, 0);
    tqtext_put_integer(tfc, "bl_present_flag", d->bl_present_flag, 0);
    tqtext_put_integer(tfc, "dv_bl_signal_compatibility_id", d->dv_bl_signal_compatibility_id, 0);
    static const char *const compression[] = {"none", "limited", "reserved", "extended"};
    // The bound equals the number of names in the table, so a value of 4 or more gives "unknown"
    // instead of an index past its end.
    const char *name = d->dv_md_compression < 4 ? compression[d->dv_md_compression] : "unknown";
    tqtext_put_string(tfc, "dv_md_compression", name, 0);
}

void print_ambient(TQTextContext *tfc, const TQAmbientViewingEnvironment *a)
{
    put_q(tfc, "ambient_illuminance", a->ambient_illuminance);
    put_q(tfc, "ambient_light_x", a->ambient_light_x);
    put_q(tfc, "ambient_light_y", a->ambient_light_y);
}

void print_light_level(TQTextContext *tfc, const TQContentLightMetadata *c)
{
    tqtext_put_integer(tfc, "max_content", c->MaxCLL, 0);
    tqtext_put_integer(tfc, "max_average", c->MaxFALL, 0);
}

void print_cpb(TQTextContext *tfc, const TQCPBProperties *cpb)
{
    tqtext_put_integer(tfc, "max_bitrate", cpb->max_bitrate, 0);
    tqtext_put_integer(tfc, "min_bitrate", cpb->min_bitrate, 0);
    tqtext_put_integer(tfc, "avg_bitrate", cpb->avg_bitrate, 0);
    tqtext_put_integer(tfc, "buffer_size", cpb->buffer_size, 0);
    tqtext_put_integer(tfc, "vbv_delay", (int64_t)cpb->vbv_delay, 0);
}

// Builds the value from single bytes, so neither alignment nor host byte order matters; the bytes
// 01 02 00 00 give 513. The top byte is widened before the shift because 0x80 << 24 does not fit
// in an int. The caller guarantees 4 bytes.
uint32_t read_le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

// Takes the most significant byte first, so a payload ending in 01 2C after six zero bytes gives
// 300. The caller guarantees 8 bytes.
uint64_t read_be64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = v << 8 | p[i];
    return v;
}

// The coded kinds whose payload is a plain record.
void print_coded_record(TQTextContext *tfc, const TQPacketSideData *sd, int width, int height)
{
    // Needed for the warnings only; print_side_data has already written the type as a field.
    const char *kind = tq_packet_side_data_name(sd->type);
    kind = kind ? kind : "unknown";
    switch (sd->type) {
    case TQ_PKT_DATA_STEREO3D: {
        TQStereo3D s;
        if (read_record(&s, sd->data, sd->size, kind))
            print_stereo3d(tfc, &s);
        break;
    }
    case TQ_PKT_DATA_AUDIO_SERVICE_TYPE: {
        int32_t service;
        if (read_record(&service, sd->data, sd->size, kind))
            tqtext_put_integer(tfc, "service_type", service, 0);
        break;
    }
    case TQ_PKT_DATA_CPB_PROPERTIES: {
        TQCPBProperties cpb;
        if (read_record(&cpb, sd->data, sd->size, kind))
            print_cpb(tfc, &cpb);
        break;
    }
    // The local's type sets how much is read: a single byte here, four for the service type above.
    case TQ_PKT_DATA_MPEGTS_STREAM_ID: {
        uint8_t id;
        if (read_record(&id, sd->data, sd->size, kind))
            tqtext_put_integer(tfc, "id", id, 0);
        break;
    }
    case TQ_PKT_DATA_MASTERING_DISPLAY_METADATA: {
        TQMasteringDisplayMetadata m;
        if (read_record(&m, sd->data, sd->size, kind))
            print_mastering_display(tfc, &m);
        break;
    }
    case TQ_PKT_DATA_SPHERICAL: {
        TQSphericalMapping m;
        if (read_record(&m, sd->data, sd->size, kind))
            print_spherical(tfc, &m, width, height);
        break;
    }
    case TQ_PKT_DATA_CONTENT_LIGHT_LEVEL: {
        TQContentLightMetadata c;
        if (read_record(&c, sd->data, sd->size, kind))
            print_light_level(tfc, &c);
        break;
    }
    case TQ_PKT_DATA_DOVI_CONF: {
        TQDOVIDecoderConfigurationRecord d;
        if (read_record(&d, sd->data, sd->size, kind))
            print_dovi_config(tfc, &d);
        break;
    }
    // This kind does not go through read_record. Its printer gets the payload together with its
    // size and is shared with the frame path.
    case TQ_PKT_DATA_DYNAMIC_HDR10_PLUS:
        print_dynamic_hdr(tfc, sd->data, sd->size, kind);
        break;
    case TQ_PKT_DATA_AMBIENT_VIEWING_ENVIRONMENT: {
        TQAmbientViewingEnvironment a;
        if (read_record(&a, sd->data, sd->size, kind))
            print_ambient(tfc, &a);
        break;
    }
    // An unhandled kind adds nothing to the type that is already printed.
    default: break;
    }
}

} // namespace

// Opens the section and returns with it still open, so the caller has to end it. The record is
// passed as section data because the type callback of these rows reads it, so section_id must name
// a row that expects a TQPacketSideData.
void print_side_data(TQTextContext *tfc, int width, int height, const TQPacketSideData *sd, int section_id)
{
    const char *name = tq_packet_side_data_name(sd->type);
    tqtext_begin_section(tfc, sd, section_id);
    tqtext_put_string(tfc, "side_data_type", name ? name : "unknown", 0);
    const uint8_t *data = sd->data;
    switch (sd->type) {
    case TQ_PKT_DATA_DISPLAYMATRIX:
        // Nine 32-bit values, 36 bytes, are what print_display_matrix copies. Longer payloads are
        // accepted and the rest is ignored.
        if (sd->size >= 9 * sizeof(int32_t))
            print_display_matrix(tfc, data);
        break;
    case TQ_PKT_DATA_SKIP_SAMPLES:
        // The layout is fixed: two 32-bit counts and two single bytes, 4 + 4 + 1 + 1 = 10. With
        // any other size just the type is shown.
        if (sd->size == 10) {
            tqtext_put_integer(tfc, "skip_samples", read_le32(data), 0);
            tqtext_put_integer(tfc, "discard_padding", read_le32(data + 4), 0);
            tqtext_put_integer(tfc, "skip_reason", data[8], 0);
            tqtext_put_integer(tfc, "discard_reason", data[9], 0);
        }
        break;
    case TQ_PKT_DATA_MATROSKA_BLOCKADDITIONAL:
        // The first 8 bytes are the id and the rest is the data. A payload of exactly 8 bytes is
        // valid and has data of length 0.
        if (sd->size >= 8) {
            // The cast to signed means that an id with its top bit set prints as a negative
            // number.
            tqtext_put_integer(tfc, "block_additional_id", (int64_t)read_be64(data), 0);
            if (sondrix.show_data)
                tqtext_put_data(tfc, "block_additional_data", data + 8, (int)(sd->size - 8));
        }
        break;
    case TQ_PKT_DATA_WEBVTT_IDENTIFIER:
    case TQ_PKT_DATA_WEBVTT_SETTINGS:
        // The raw text depends on the show_data option, while the hash call below is made either
        // way.
        if (sondrix.show_data)
            tqtext_put_data(tfc, "data", data, (int)sd->size);
        tqtext_put_data_hash(tfc, "data_hash", data, (int)sd->size);
        break;
    case TQ_PKT_DATA_AFD:
        // An empty payload has no first byte to read.
        if (sd->size)
            tqtext_put_integer(tfc, "active_format", data[0], 0);
        break;
    case TQ_PKT_DATA_FRAME_CROPPING:
        // Four 32-bit values of 4 bytes each, in the order top, bottom, left, right.
        if (sd->size >= 16) {
            tqtext_put_integer(tfc, "crop_top", read_le32(data), 0);
            tqtext_put_integer(tfc, "crop_bottom", read_le32(data + 4), 0);
            tqtext_put_integer(tfc, "crop_left", read_le32(data + 8), 0);
            tqtext_put_integer(tfc, "crop_right", read_le32(data + 12), 0);
        }
        break;
    case TQ_PKT_DATA_EXIF:
        // Only the length is reported; the contents are not parsed here.
        tqtext_put_integer(tfc, "size", (int64_t)sd->size, 0);
        break;
    default:
        print_coded_record(tfc, sd, width, height);
        break;
    }
}

namespace {

void print_downmix(TQTextContext *tfc, const TQDownmixInfo *d)
{
    static const char *const types[] = {"unknown", "loro", "ltrt", "dplII"};
    int type = raw_enum(d->preferred_downmix_type);
    // Values outside 1 to 3, negative ones included, give "unknown" without touching the table. 2
    // gives "ltrt".
    tqtext_put_string(tfc, "preferred_downmix_type", type > 0 && type < 4 ? types[type] : "unknown", 0);
    const std::pair<const char *, double> levels[] = {
        {"center_mix_level_db", d->center_mix_level},
        {"center_mix_level_ltrt_db", d->center_mix_level_ltrt},
        {"surround_mix_level_db", d->surround_mix_level},
        {"surround_mix_level_ltrt_db", d->surround_mix_level_ltrt},
        {"lfe_mix_level_db", d->lfe_mix_level},
    };
    for (const auto &l : levels)
        tqtext_put_unit_double(tfc, l.first, l.second, TQ_TEXTFORMAT_VALUE_FMT_DECIBEL, "");
}

// Expects exactly four 32-bit words, which the caller checks. The frame rate comes from st, so st
// must not be null for this kind.
void print_s12m_timecodes(TQTextContext *tfc, const uint8_t *data, const TQStream *st)
{
    uint32_t words[4];
    memcpy(words, data, sizeof(words));
    // The first word is a count taken from the payload, and only three timecode words follow it. A
    // count of 7 is cut to 3, so words[i + 1] never goes past words[3].
    unsigned count = words[0] < 3 ? words[0] : 3;
    // Neither of the timecode sections has a type callback, so null section data is fine.
    tqtext_begin_section(tfc, nullptr, SECTION_ID_FRAME_SIDE_DATA_TIMECODE_LIST);
    for (unsigned i = 0; i < count; i++) {
        char tc[32];
        tq_timecode_make_smpte_tc_string2(tc, st->avg_frame_rate, words[i + 1], 0, 0);
        tqtext_begin_section(tfc, nullptr, SECTION_ID_FRAME_SIDE_DATA_TIMECODE);
        tqtext_put_string(tfc, "value", tc, 0);
        tqtext_end_section(tfc);
    }
    tqtext_end_section(tfc);
}

// Writes fields into the section that print_frame_side_data has opened and will end. The stream is
// used only for the S12M timecodes.
void print_one_frame_side_data(TQTextContext *tfc, const TQFrameSideData *sd, const TQStream *st)
{
    const char *kind = tq_frame_side_data_name(sd->type);
    kind = kind ? kind : "unknown";
    const uint8_t *data = sd->data;
    switch (sd->type) {
    case TQ_FRAME_DATA_DOWNMIX_INFO: {
        TQDownmixInfo d;
        if (read_record(&d, data, sd->size, kind))
            print_downmix(tfc, &d);
        break;
    }
    case TQ_FRAME_DATA_DISPLAYMATRIX:
        if (sd->size >= 9 * sizeof(int32_t))
            print_display_matrix(tfc, data);
        break;
    case TQ_FRAME_DATA_AFD:
        if (sd->size)
            tqtext_put_integer(tfc, "active_format", data[0], 0);
        break;
    case TQ_FRAME_DATA_MASTERING_DISPLAY_METADATA: {
        TQMasteringDisplayMetadata m;
        if (read_record(&m, data, sd->size, kind))
            print_mastering_display(tfc, &m);
        break;
    }
    case TQ_FRAME_DATA_GOP_TIMECODE:
        if (sd->size >= 8) {
            int64_t value;
            // Copies 8 bytes in host byte order. The cast below then keeps the low 32 bits for the
            // timecode text.
            memcpy(&value, data, sizeof(value));
            char tc[32];
            tqtext_put_string(tfc, "timecode", tq_timecode_make_mpeg_tc_string(tc, (uint32_t)value), 0);
        }
        break;
    case TQ_FRAME_DATA_CONTENT_LIGHT_LEVEL: {
        TQContentLightMetadata c;
        if (read_record(&c, data, sd->size, kind))
            print_light_level(tfc, &c);
        break;
    }
    case TQ_FRAME_DATA_ICC_PROFILE: {
        const TQDictionaryEntry *e = tq_dict_get(sd->metadata, "name", nullptr, TQ_DICT_MATCH_CASE);
        // The profile name is optional metadata and is left out when absent. Being free text, it
        // is printed with the validate flag, unlike the fixed names elsewhere.
        if (e)
            tqtext_put_string(tfc, "name", e->value, TQ_TEXTFORMAT_PRINT_VALIDATE);
        tqtext_put_integer(tfc, "size", (int64_t)sd->size, 0);
        break;
    }
    case TQ_FRAME_DATA_S12M_TIMECODE:
        // print_s12m_timecodes copies 16 bytes without looking at the size.
        if (sd->size == 16)
            print_s12m_timecodes(tfc, data, st);
        break;
    case TQ_FRAME_DATA_DYNAMIC_HDR_PLUS:
        print_dynamic_hdr(tfc, data, sd->size, kind);
        break;
    case TQ_FRAME_DATA_FILM_GRAIN_PARAMS:
        print_film_grain(tfc, data, sd->size, kind);
        break;
    case TQ_FRAME_DATA_DOVI_METADATA:
        print_dovi_metadata(tfc, data, sd->size, kind);
        break;
    case TQ_FRAME_DATA_DYNAMIC_HDR_VIVID:
        print_hdr_vivid(tfc, data, sd->size, kind);
        break;
    case TQ_FRAME_DATA_AMBIENT_VIEWING_ENVIRONMENT: {
        TQAmbientViewingEnvironment a;
        if (read_record(&a, data, sd->size, kind))
            print_ambient(tfc, &a);
        break;
    }
    case TQ_FRAME_DATA_VIEW_ID: {
        int32_t view;
        if (read_record(&view, data, sd->size, kind))
            tqtext_put_integer(tfc, "view_id", view, 0);
        break;
    }
    case TQ_FRAME_DATA_EXIF:
        tqtext_put_integer(tfc, "size", (int64_t)sd->size, 0);
        break;
    case TQ_FRAME_DATA_HDR_GAIN_MAP:
        print_gain_map(tfc, data, sd->size, kind);
        break;
    case TQ_FRAME_DATA_IAMF_MIX_GAIN_PARAM:
    case TQ_FRAME_DATA_IAMF_DEMIXING_INFO_PARAM:
    case TQ_FRAME_DATA_IAMF_RECON_GAIN_INFO_PARAM:
        // The check has to come first, because the printer receives the payload without its size
        // and cannot tell where it ends.
        if (tq_iamf_param_definition_check(data, sd->size) < 0)
            warn_short(kind, sd->size);
        else
            print_iamf_param_definition(tfc, nullptr, data, SECTION_ID_FRAME_SIDE_DATA);
        break;
    default: break;
    }
}

} // namespace

// The list is opened even when the frame has no side data, which yields an empty list; a caller
// that wants none must test nb_side_data itself.
void print_frame_side_data(TQTextContext *tfc, const TQFrame *frame, const TQStream *st)
{
    tqtext_begin_section(tfc, nullptr, SECTION_ID_FRAME_SIDE_DATA_LIST);
    for (int i = 0; i < frame->nb_side_data; i++) {
        const TQFrameSideData *sd = frame->side_data[i];
        const char *name = tq_frame_side_data_name(sd->type);
        // The item is passed as section data because the type callback of this row dereferences
        // it.
        tqtext_begin_section(tfc, sd, SECTION_ID_FRAME_SIDE_DATA);
        tqtext_put_string(tfc, "side_data_type", name ? name : "unknown", 0);
        print_one_frame_side_data(tfc, sd, st);
        // Ends the item here, after whatever nested sections its printer opened and closed, so
        // that the next item becomes a sibling and not a child.
        tqtext_end_section(tfc);
    }
    tqtext_end_section(tfc);
}
