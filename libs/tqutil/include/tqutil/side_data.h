// Side data: typed blobs attached to packets and stream parameters (coded numbering) and
// to decoded frames (frame numbering), with their descriptors and list operations.
#pragma once

#include <cstddef>
#include <cstdint>

struct TQBufferRef;
struct TQDictionary;

// Coded side data (packets, stream parameters, stream groups).
enum TQPacketSideDataType {
    TQ_PKT_DATA_PALETTE = 0,
    TQ_PKT_DATA_NEW_EXTRADATA = 1,
    TQ_PKT_DATA_PARAM_CHANGE = 2,
    TQ_PKT_DATA_H263_MB_INFO = 3,
    TQ_PKT_DATA_REPLAYGAIN = 4,
    TQ_PKT_DATA_DISPLAYMATRIX = 5,
    TQ_PKT_DATA_STEREO3D = 6,
    TQ_PKT_DATA_AUDIO_SERVICE_TYPE = 7,
    TQ_PKT_DATA_QUALITY_STATS = 8,
    TQ_PKT_DATA_FALLBACK_TRACK = 9,
    TQ_PKT_DATA_CPB_PROPERTIES = 10,
    TQ_PKT_DATA_SKIP_SAMPLES = 11,
    TQ_PKT_DATA_JP_DUALMONO = 12,
    TQ_PKT_DATA_STRINGS_METADATA = 13,  // key NUL value NUL pairs
    TQ_PKT_DATA_SUBTITLE_POSITION = 14,
    TQ_PKT_DATA_MATROSKA_BLOCKADDITIONAL = 15,
    TQ_PKT_DATA_WEBVTT_IDENTIFIER = 16,
    TQ_PKT_DATA_WEBVTT_SETTINGS = 17,
    TQ_PKT_DATA_METADATA_UPDATE = 18,
    TQ_PKT_DATA_MPEGTS_STREAM_ID = 19,
    TQ_PKT_DATA_MASTERING_DISPLAY_METADATA = 20,
    TQ_PKT_DATA_SPHERICAL = 21,
    TQ_PKT_DATA_CONTENT_LIGHT_LEVEL = 22,
    TQ_PKT_DATA_A53_CC = 23,
    TQ_PKT_DATA_ENCRYPTION_INIT_INFO = 24,
    TQ_PKT_DATA_ENCRYPTION_INFO = 25,
    TQ_PKT_DATA_AFD = 26,
    TQ_PKT_DATA_PRFT = 27,
    TQ_PKT_DATA_ICC_PROFILE = 28,
    TQ_PKT_DATA_DOVI_CONF = 29,
    TQ_PKT_DATA_S12M_TIMECODE = 30,
    TQ_PKT_DATA_DYNAMIC_HDR10_PLUS = 31,
    TQ_PKT_DATA_IAMF_MIX_GAIN_PARAM = 32,
    TQ_PKT_DATA_IAMF_DEMIXING_INFO_PARAM = 33,
    TQ_PKT_DATA_IAMF_RECON_GAIN_INFO_PARAM = 34,
    TQ_PKT_DATA_AMBIENT_VIEWING_ENVIRONMENT = 35,
    TQ_PKT_DATA_FRAME_CROPPING = 36,  // four little-endian uint32: top, bottom, left, right
    TQ_PKT_DATA_LCEVC = 37,
    TQ_PKT_DATA_3D_REFERENCE_DISPLAYS = 38,
    TQ_PKT_DATA_RTCP_SR = 39,
    TQ_PKT_DATA_EXIF = 40,
    TQ_PKT_DATA_NB
};

// The printers dispatch on these numbers.
static_assert(TQ_PKT_DATA_DISPLAYMATRIX == 5 && TQ_PKT_DATA_STEREO3D == 6 && TQ_PKT_DATA_AUDIO_SERVICE_TYPE == 7);
static_assert(TQ_PKT_DATA_CPB_PROPERTIES == 10 && TQ_PKT_DATA_SKIP_SAMPLES == 11);
static_assert(TQ_PKT_DATA_MATROSKA_BLOCKADDITIONAL == 15 && TQ_PKT_DATA_WEBVTT_IDENTIFIER == 16 &&
              TQ_PKT_DATA_WEBVTT_SETTINGS == 17 && TQ_PKT_DATA_MPEGTS_STREAM_ID == 19);
static_assert(TQ_PKT_DATA_MASTERING_DISPLAY_METADATA == 20 && TQ_PKT_DATA_SPHERICAL == 21 &&
              TQ_PKT_DATA_CONTENT_LIGHT_LEVEL == 22 && TQ_PKT_DATA_AFD == 26 && TQ_PKT_DATA_DOVI_CONF == 29);
static_assert(TQ_PKT_DATA_DYNAMIC_HDR10_PLUS == 31 && TQ_PKT_DATA_AMBIENT_VIEWING_ENVIRONMENT == 35 &&
              TQ_PKT_DATA_FRAME_CROPPING == 36 && TQ_PKT_DATA_EXIF == 40);

// Frame side data.
enum TQFrameSideDataType {
    TQ_FRAME_DATA_PANSCAN = 0,
    TQ_FRAME_DATA_A53_CC = 1,
    TQ_FRAME_DATA_STEREO3D = 2,
    TQ_FRAME_DATA_MATRIXENCODING = 3,
    TQ_FRAME_DATA_DOWNMIX_INFO = 4,
    TQ_FRAME_DATA_REPLAYGAIN = 5,
    TQ_FRAME_DATA_DISPLAYMATRIX = 6,
    TQ_FRAME_DATA_AFD = 7,
    TQ_FRAME_DATA_MOTION_VECTORS = 8,
    TQ_FRAME_DATA_SKIP_HISTOGRAM = 9,
    TQ_FRAME_DATA_AUDIO_SERVICE_TYPE = 10,
    TQ_FRAME_DATA_MASTERING_DISPLAY_METADATA = 11,
    TQ_FRAME_DATA_GOP_TIMECODE = 12,
    TQ_FRAME_DATA_SPHERICAL = 13,
    TQ_FRAME_DATA_CONTENT_LIGHT_LEVEL = 14,
    TQ_FRAME_DATA_ICC_PROFILE = 15,
    TQ_FRAME_DATA_S12M_TIMECODE = 16,
    TQ_FRAME_DATA_DYNAMIC_HDR_PLUS = 17,
    TQ_FRAME_DATA_REGIONS_OF_INTEREST = 18,
    TQ_FRAME_DATA_VIDEO_ENC_PARAMS = 19,
    TQ_FRAME_DATA_SEI_UNREGISTERED = 20,
    TQ_FRAME_DATA_FILM_GRAIN_PARAMS = 21,
    TQ_FRAME_DATA_DETECTION_BBOXES = 22,
    TQ_FRAME_DATA_DOVI_RPU_BUFFER = 23,
    TQ_FRAME_DATA_DOVI_METADATA = 24,
    TQ_FRAME_DATA_DYNAMIC_HDR_VIVID = 25,
    TQ_FRAME_DATA_AMBIENT_VIEWING_ENVIRONMENT = 26,
    TQ_FRAME_DATA_VIDEO_HINT = 27,
    TQ_FRAME_DATA_LCEVC = 28,
    TQ_FRAME_DATA_VIEW_ID = 29,
    TQ_FRAME_DATA_3D_REFERENCE_DISPLAYS = 30,
    TQ_FRAME_DATA_EXIF = 31,
    TQ_FRAME_DATA_HDR_GAIN_MAP = 32,
    TQ_FRAME_DATA_IAMF_MIX_GAIN_PARAM = 33,
    TQ_FRAME_DATA_IAMF_DEMIXING_INFO_PARAM = 34,
    TQ_FRAME_DATA_IAMF_RECON_GAIN_INFO_PARAM = 35,
    TQ_FRAME_DATA_NB
};

static_assert(TQ_FRAME_DATA_DOWNMIX_INFO == 4 && TQ_FRAME_DATA_DISPLAYMATRIX == 6 && TQ_FRAME_DATA_AFD == 7);
static_assert(TQ_FRAME_DATA_MASTERING_DISPLAY_METADATA == 11 && TQ_FRAME_DATA_GOP_TIMECODE == 12 &&
              TQ_FRAME_DATA_CONTENT_LIGHT_LEVEL == 14 && TQ_FRAME_DATA_ICC_PROFILE == 15);
static_assert(TQ_FRAME_DATA_S12M_TIMECODE == 16 && TQ_FRAME_DATA_DYNAMIC_HDR_PLUS == 17 &&
              TQ_FRAME_DATA_FILM_GRAIN_PARAMS == 21 && TQ_FRAME_DATA_DOVI_METADATA == 24 &&
              TQ_FRAME_DATA_DYNAMIC_HDR_VIVID == 25 && TQ_FRAME_DATA_AMBIENT_VIEWING_ENVIRONMENT == 26);
static_assert(TQ_FRAME_DATA_VIEW_ID == 29 && TQ_FRAME_DATA_EXIF == 31 && TQ_FRAME_DATA_HDR_GAIN_MAP == 32 &&
              TQ_FRAME_DATA_IAMF_MIX_GAIN_PARAM == 33 && TQ_FRAME_DATA_IAMF_DEMIXING_INFO_PARAM == 34 &&
              TQ_FRAME_DATA_IAMF_RECON_GAIN_INFO_PARAM == 35);

// Descriptor properties of a frame side-data kind.
#define TQ_SIDE_DATA_PROP_GLOBAL 1  // describes the whole stream (carried in stream parameters too)
#define TQ_SIDE_DATA_PROP_MULTI  2  // several entries of the kind may coexist

struct TQSideDataDescriptor {
    const char *name;
    unsigned props;
};

// The descriptor of a frame kind, or null.
const TQSideDataDescriptor *tq_frame_side_data_desc(int type);
// The name of a frame / coded kind, or null when the kind has none.
const char *tq_frame_side_data_name(int type);
const char *tq_packet_side_data_name(int type);
// The frame kind that carries a coded kind, or -1 when there is none.
int tq_packet_side_data_to_frame_type(int type);

// ---- coded side data: plain arrays of entries ----
struct TQPacketSideData {
    uint8_t *data;  // tq_malloc'ed
    size_t size;
    TQPacketSideDataType type;
};

// Adds an entry that takes ownership of data (replacing an existing one of that type).
// Returns the entry or null (data is then still the caller's).
TQPacketSideData *tq_packet_side_data_add(TQPacketSideData **sd, int *nb_sd, TQPacketSideDataType type,
                                          void *data, size_t size, int flags);
// Adds (or replaces) an entry with `size` zeroed bytes; returns it or null.
TQPacketSideData *tq_packet_side_data_new(TQPacketSideData **sd, int *nb_sd, TQPacketSideDataType type,
                                          size_t size, int flags);
const TQPacketSideData *tq_packet_side_data_get(const TQPacketSideData *sd, int nb_sd, TQPacketSideDataType type);
void tq_packet_side_data_remove(TQPacketSideData *sd, int *nb_sd, TQPacketSideDataType type);
// Frees every entry and the array; *sd becomes null and *nb_sd 0.
void tq_packet_side_data_free(TQPacketSideData **sd, int *nb_sd);

// ---- frame side data: arrays of owned entries ----
struct TQFrameSideData {
    TQFrameSideDataType type;
    uint8_t *data;
    size_t size;
    TQDictionary *metadata;
    TQBufferRef *buf;  // owns data
};

#define TQ_FRAME_SIDE_DATA_FLAG_UNIQUE  1  // remove every entry of the kind first
#define TQ_FRAME_SIDE_DATA_FLAG_REPLACE 2  // overwrite an existing entry of the kind in place

// A new entry of `size` zeroed bytes appended to the list (see flags); null on failure.
TQFrameSideData *tq_frame_side_data_new(TQFrameSideData ***sd, int *nb_sd, TQFrameSideDataType type, size_t size,
                                        unsigned flags);
// A new entry holding *buf (taken over and nulled on success).
TQFrameSideData *tq_frame_side_data_add(TQFrameSideData ***sd, int *nb_sd, TQFrameSideDataType type,
                                        TQBufferRef **buf, unsigned flags);
// Adds a copy of src (a new reference to its buffer, a copy of its metadata). 0 or an error.
int tq_frame_side_data_clone(TQFrameSideData ***sd, int *nb_sd, const TQFrameSideData *src, unsigned flags);
// Clones every entry of src into *dst; with REPLACE an entry of the same kind is replaced
// (kinds with the MULTI property are appended). 0 or an error.
int tq_frame_side_data_clone_list(TQFrameSideData ***dst, int *nb_dst, TQFrameSideData *const *src, int nb_src,
                                  unsigned flags);
// The first entry of the kind, or null.
const TQFrameSideData *tq_frame_side_data_get(TQFrameSideData *const *sd, int nb_sd, TQFrameSideDataType type);
void tq_frame_side_data_remove(TQFrameSideData ***sd, int *nb_sd, TQFrameSideDataType type);
void tq_frame_side_data_free(TQFrameSideData ***sd, int *nb_sd);
