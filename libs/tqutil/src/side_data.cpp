// Side-data descriptors, the coded-to-frame mapping and the list operations.
#include "tqutil/side_data.h"

#include <cstring>

#include "tqutil/buffer.h"
#include "tqutil/common.h"
#include "tqutil/dict.h"
#include "tqutil/mem.h"

namespace {

constexpr unsigned G = TQ_SIDE_DATA_PROP_GLOBAL, M = TQ_SIDE_DATA_PROP_MULTI;

// Each row names its index. A kind without a row has a null name, which tq_frame_side_data_desc
// reports as unknown.
constexpr TQSideDataDescriptor frame_descs[TQ_FRAME_DATA_NB] = {
    [TQ_FRAME_DATA_PANSCAN] = {"Pan scan", 0},
    [TQ_FRAME_DATA_A53_CC] = {"ATSC A/53 closed captions", 0},
    [TQ_FRAME_DATA_STEREO3D] = {"Stereo 3D", G},
    [TQ_FRAME_DATA_MATRIXENCODING] = {"Matrix encoding", 0},
    [TQ_FRAME_DATA_DOWNMIX_INFO] = {"Metadata relevant to a downmix procedure", 0},
    [TQ_FRAME_DATA_REPLAYGAIN] = {"Replay gain", G},
    [TQ_FRAME_DATA_DISPLAYMATRIX] = {"3x3 displaymatrix", G},
    [TQ_FRAME_DATA_AFD] = {"Active format description", 0},
    [TQ_FRAME_DATA_MOTION_VECTORS] = {"Motion vectors", 0},
    [TQ_FRAME_DATA_SKIP_HISTOGRAM] = {"Skip histogram", 0},
    [TQ_FRAME_DATA_AUDIO_SERVICE_TYPE] = {"Audio service type", 0},
    [TQ_FRAME_DATA_MASTERING_DISPLAY_METADATA] = {"Mastering display metadata", G},
    [TQ_FRAME_DATA_GOP_TIMECODE] = {"GOP timecode", 0},
    [TQ_FRAME_DATA_SPHERICAL] = {"Spherical Mapping", G},
    [TQ_FRAME_DATA_CONTENT_LIGHT_LEVEL] = {"Content light level metadata", G},
    [TQ_FRAME_DATA_ICC_PROFILE] = {"ICC profile", G},
    [TQ_FRAME_DATA_S12M_TIMECODE] = {"SMPTE 12-1 timecode", 0},
    [TQ_FRAME_DATA_DYNAMIC_HDR_PLUS] = {"HDR Dynamic Metadata SMPTE2094-40 (HDR10+)", 0},
    [TQ_FRAME_DATA_REGIONS_OF_INTEREST] = {"Regions Of Interest", 0},
    [TQ_FRAME_DATA_VIDEO_ENC_PARAMS] = {"Video encoding parameters", 0},
    [TQ_FRAME_DATA_SEI_UNREGISTERED] = {"H.26[45] User Data Unregistered SEI message", M},
    [TQ_FRAME_DATA_FILM_GRAIN_PARAMS] = {"Film grain parameters", 0},
    [TQ_FRAME_DATA_DETECTION_BBOXES] = {"Bounding boxes for object detection and classification", 0},
    [TQ_FRAME_DATA_DOVI_RPU_BUFFER] = {"Dolby Vision RPU Data", 0},
    [TQ_FRAME_DATA_DOVI_METADATA] = {"Dolby Vision Metadata", 0},
    [TQ_FRAME_DATA_DYNAMIC_HDR_VIVID] = {"HDR Dynamic Metadata CUVA 005.1 2021 (Vivid)", 0},
    [TQ_FRAME_DATA_AMBIENT_VIEWING_ENVIRONMENT] = {"Ambient viewing environment", G},
    [TQ_FRAME_DATA_VIDEO_HINT] = {"Encoding video hint", 0},
    [TQ_FRAME_DATA_LCEVC] = {"LCEVC NAL data", 0},
    [TQ_FRAME_DATA_VIEW_ID] = {"View ID", 0},
    [TQ_FRAME_DATA_3D_REFERENCE_DISPLAYS] = {"3D Reference Displays Information", G},
    [TQ_FRAME_DATA_EXIF] = {"EXIF metadata", G},
    [TQ_FRAME_DATA_HDR_GAIN_MAP] = {"HDR gain map metadata", 0},
    [TQ_FRAME_DATA_IAMF_MIX_GAIN_PARAM] = {"IAMF Mix Gain Parameter Data", 0},
    [TQ_FRAME_DATA_IAMF_DEMIXING_INFO_PARAM] = {"IAMF Demixing Info Parameter Data", 0},
    [TQ_FRAME_DATA_IAMF_RECON_GAIN_INFO_PARAM] = {"IAMF Recon Gain Info Parameter Data", 0},
};

// Ties a kind of packet side data to the frame kind that carries the same information.
struct CodedKind {
    const char *name;
    int frame_type;  // -1: no frame kind carries it
};

// Every packet kind needs a row of its own: one left out would be zero-filled, and its frame_type
// would read as frame kind 0 instead of -1.
constexpr CodedKind coded_kinds[TQ_PKT_DATA_NB] = {
    [TQ_PKT_DATA_PALETTE] = {"Palette", -1},
    [TQ_PKT_DATA_NEW_EXTRADATA] = {"New Extradata", -1},
    [TQ_PKT_DATA_PARAM_CHANGE] = {"Param Change", -1},
    [TQ_PKT_DATA_H263_MB_INFO] = {"H263 MB Info", -1},
    [TQ_PKT_DATA_REPLAYGAIN] = {"Replay Gain", TQ_FRAME_DATA_REPLAYGAIN},
    [TQ_PKT_DATA_DISPLAYMATRIX] = {"Display Matrix", TQ_FRAME_DATA_DISPLAYMATRIX},
    [TQ_PKT_DATA_STEREO3D] = {"Stereo 3D", TQ_FRAME_DATA_STEREO3D},
    [TQ_PKT_DATA_AUDIO_SERVICE_TYPE] = {"Audio Service Type", TQ_FRAME_DATA_AUDIO_SERVICE_TYPE},
    [TQ_PKT_DATA_QUALITY_STATS] = {"Quality stats", -1},
    [TQ_PKT_DATA_FALLBACK_TRACK] = {"Fallback track", -1},
    [TQ_PKT_DATA_CPB_PROPERTIES] = {"CPB properties", -1},
    [TQ_PKT_DATA_SKIP_SAMPLES] = {"Skip Samples", -1},
    [TQ_PKT_DATA_JP_DUALMONO] = {"JP Dual Mono", -1},
    [TQ_PKT_DATA_STRINGS_METADATA] = {"Strings Metadata", -1},
    [TQ_PKT_DATA_SUBTITLE_POSITION] = {"Subtitle Position", -1},
    [TQ_PKT_DATA_MATROSKA_BLOCKADDITIONAL] = {"Matroska BlockAdditional", -1},
    [TQ_PKT_DATA_WEBVTT_IDENTIFIER] = {"WebVTT ID", -1},
    [TQ_PKT_DATA_WEBVTT_SETTINGS] = {"WebVTT Settings", -1},
    [TQ_PKT_DATA_METADATA_UPDATE] = {"Metadata Update", -1},
    [TQ_PKT_DATA_MPEGTS_STREAM_ID] = {"MPEGTS Stream ID", -1},
    [TQ_PKT_DATA_MASTERING_DISPLAY_METADATA] = {"Mastering display metadata",
                                                TQ_FRAME_DATA_MASTERING_DISPLAY_METADATA},
    [TQ_PKT_DATA_SPHERICAL] = {"Spherical Mapping", TQ_FRAME_DATA_SPHERICAL},
    [TQ_PKT_DATA_CONTENT_LIGHT_LEVEL] = {"Content light level metadata", TQ_FRAME_DATA_CONTENT_LIGHT_LEVEL},
    [TQ_PKT_DATA_A53_CC] = {"ATSC A/53 closed captions", TQ_FRAME_DATA_A53_CC},
    [TQ_PKT_DATA_ENCRYPTION_INIT_INFO] = {"Encryption initialization data", -1},
    [TQ_PKT_DATA_ENCRYPTION_INFO] = {"Encryption info", -1},
    [TQ_PKT_DATA_AFD] = {"Active Format Description data", TQ_FRAME_DATA_AFD},
    [TQ_PKT_DATA_PRFT] = {"Producer Reference Time", -1},
    [TQ_PKT_DATA_ICC_PROFILE] = {"ICC Profile", TQ_FRAME_DATA_ICC_PROFILE},
    [TQ_PKT_DATA_DOVI_CONF] = {"DOVI configuration record", -1},
    [TQ_PKT_DATA_S12M_TIMECODE] = {"SMPTE ST 12-1:2014 timecode", TQ_FRAME_DATA_S12M_TIMECODE},
    [TQ_PKT_DATA_DYNAMIC_HDR10_PLUS] = {"HDR10+ Dynamic Metadata (SMPTE 2094-40)", TQ_FRAME_DATA_DYNAMIC_HDR_PLUS},
    [TQ_PKT_DATA_IAMF_MIX_GAIN_PARAM] = {"IAMF Mix Gain Parameter Data", TQ_FRAME_DATA_IAMF_MIX_GAIN_PARAM},
    [TQ_PKT_DATA_IAMF_DEMIXING_INFO_PARAM] = {"IAMF Demixing Info Parameter Data",
                                              TQ_FRAME_DATA_IAMF_DEMIXING_INFO_PARAM},
    [TQ_PKT_DATA_IAMF_RECON_GAIN_INFO_PARAM] = {"IAMF Recon Gain Info Parameter Data",
                                                TQ_FRAME_DATA_IAMF_RECON_GAIN_INFO_PARAM},
    [TQ_PKT_DATA_AMBIENT_VIEWING_ENVIRONMENT] = {"Ambient viewing environment",
                                                 TQ_FRAME_DATA_AMBIENT_VIEWING_ENVIRONMENT},
    [TQ_PKT_DATA_FRAME_CROPPING] = {"Frame Cropping", -1},
    [TQ_PKT_DATA_LCEVC] = {"LCEVC NAL data", TQ_FRAME_DATA_LCEVC},
    [TQ_PKT_DATA_3D_REFERENCE_DISPLAYS] = {"3D Reference Displays Information", TQ_FRAME_DATA_3D_REFERENCE_DISPLAYS},
    [TQ_PKT_DATA_RTCP_SR] = {"RTCP Sender Report", -1},
    [TQ_PKT_DATA_EXIF] = {"EXIF metadata", TQ_FRAME_DATA_EXIF},
};

// The entry owns its buffer reference and its metadata, so both go before the struct that holds
// their pointers.
void free_frame_entry(TQFrameSideData **entry)
{
    if (!*entry)
        return;
    tq_buffer_unref(&(*entry)->buf);
    tq_dict_free(&(*entry)->metadata);
    tq_freep(entry);
}

// Kinds without a descriptor count as single.
bool is_multi(int type)
{
    const TQSideDataDescriptor *d = tq_frame_side_data_desc(type);
    return d && (d->props & TQ_SIDE_DATA_PROP_MULTI);
}

// Takes over `buf` only on success. On failure just the new struct is freed and the reference
// stays with the caller.
TQFrameSideData *append_entry(TQFrameSideData ***sd, int *nb_sd, TQFrameSideDataType type, TQBufferRef *buf)
{
    TQFrameSideData *entry = (TQFrameSideData *)tq_mallocz(sizeof(*entry));
    if (!entry)
        return nullptr;
    entry->type = type;
    entry->buf = buf;
    // data and size repeat the buffer's view, so readers of the entry need not go through `buf`.
    entry->data = buf->data;
    entry->size = buf->size;
    if (tq_dynarray_add_nofree(sd, nb_sd, entry) < 0) {
        tq_free(entry);
        return nullptr;
    }
    return entry;
}

// The entry of the kind to overwrite with REPLACE, or null.
TQFrameSideData *find_entry(TQFrameSideData **sd, int nb_sd, TQFrameSideDataType type)
{
    // Stops at the first match, so any later entries of the same kind are left alone.
    for (int i = 0; i < nb_sd; i++)
        if (sd[i]->type == type)
            return sd[i];
    return nullptr;
}

}  // namespace

const TQSideDataDescriptor *tq_frame_side_data_desc(int type)
{
    // The name test catches gaps in the table, where the index is in range but no row was given.
    if (type < 0 || type >= TQ_FRAME_DATA_NB || !frame_descs[type].name)
        return nullptr;
    return &frame_descs[type];
}

const char *tq_frame_side_data_name(int type)
{
    const TQSideDataDescriptor *d = tq_frame_side_data_desc(type);
    return d ? d->name : nullptr;
}

const char *tq_packet_side_data_name(int type)
{
    return type >= 0 && type < TQ_PKT_DATA_NB ? coded_kinds[type].name : nullptr;
}

// -1 stands for both an unknown packet kind and a known one with no frame counterpart.
int tq_packet_side_data_to_frame_type(int type)
{
    return type >= 0 && type < TQ_PKT_DATA_NB ? coded_kinds[type].frame_type : -1;
}

// Keeps one entry per kind: a second block of the same kind replaces the first. On success the
// list owns `data` and later frees it with tq_free; on null the caller still owns it. The last
// argument has no effect.
TQPacketSideData *tq_packet_side_data_add(TQPacketSideData **psd, int *pnb, TQPacketSideDataType type, void *data,
                                          size_t size, int)
{
    if (!psd || !pnb || *pnb < 0)
        return nullptr;
    for (int i = 0; i < *pnb; i++) {
        TQPacketSideData &e = (*psd)[i];
        if (e.type == type) {
            // The old block is freed before the new one is stored, so `data` must not be the block
            // this entry already holds.
            tq_free(e.data);
            e.data = (uint8_t *)data;
            e.size = size;
            return &e;
        }
    }
    // Keeps the byte size of the grown array within int range.
    if (*pnb >= INT_MAX / (int)sizeof(TQPacketSideData) - 1)
        return nullptr;
    // Growing may move the array, so entry pointers returned by earlier calls must not be used
    // afterwards. The count goes up only once there is room for the new entry.
    if (tq_realloc_array(psd, *pnb + 1, sizeof(**psd)) < 0)
        return nullptr;
    TQPacketSideData &e = (*psd)[(*pnb)++];
    e.data = (uint8_t *)data;
    e.size = size;
    e.type = type;
    return &e;
}

TQPacketSideData *tq_packet_side_data_new(TQPacketSideData **psd, int *pnb, TQPacketSideDataType type, size_t size,
                                          int flags)
{
    // A size of 0 still allocates one byte, so null means failure; the entry itself records size
    // 0.
    uint8_t *data = (uint8_t *)tq_mallocz(size ? size : 1);
    if (!data)
        return nullptr;
    TQPacketSideData *e = tq_packet_side_data_add(psd, pnb, type, data, size, flags);
    // A failed add has not taken the block, so it is released here.
    if (!e)
        tq_free(data);
    return e;
}

// The result points into the list and holds only until the list is next changed. A null list is
// treated as empty.
const TQPacketSideData *tq_packet_side_data_get(const TQPacketSideData *sd, int nb_sd, TQPacketSideDataType type)
{
    for (int i = 0; sd && i < nb_sd; i++)
        if (sd[i].type == type)
            return &sd[i];
    return nullptr;
}

void tq_packet_side_data_remove(TQPacketSideData *sd, int *nb_sd, TQPacketSideDataType type)
{
    if (!sd || !nb_sd)
        return;
    // Next slot to fill. Kept entries move down over removed ones in their old order: taking B out
    // of A, B, C leaves `kept` at 1 when C is reached, so C lands in slot 1. The array itself is
    // not shrunk.
    int kept = 0;
    for (int i = 0; i < *nb_sd; i++) {
        if (sd[i].type == type)
            tq_free(sd[i].data);
        else
            sd[kept++] = sd[i];
    }
    *nb_sd = kept;
}

void tq_packet_side_data_free(TQPacketSideData **psd, int *pnb)
{
    if (!psd || !pnb)
        return;
    // The data blocks go first, since their pointers live in the array freed after the loop.
    for (int i = 0; *psd && i < *pnb; i++)
        tq_free((*psd)[i].data);
    tq_freep(psd);
    *pnb = 0;
}

// On success the list takes over the reference and *pbuf becomes null; on failure *pbuf is
// untouched and still the caller's. With neither flag the entry is simply appended, even if the
// kind is already there.
TQFrameSideData *tq_frame_side_data_add(TQFrameSideData ***sd, int *nb_sd, TQFrameSideDataType type,
                                        TQBufferRef **pbuf, unsigned flags)
{
    if (!sd || !nb_sd || !pbuf || !*pbuf)
        return nullptr;
    // Kinds that may occur several times ignore REPLACE, as there is no single entry to overwrite;
    // they go on to the append below.
    if ((flags & TQ_FRAME_SIDE_DATA_FLAG_REPLACE) && !is_multi(type)) {
        if (TQFrameSideData *entry = find_entry(*sd, *nb_sd, type)) {
            // The entry keeps its address and its place in the list, and only its contents change.
            // The old metadata goes too, because it described the old data.
            tq_buffer_unref(&entry->buf);
            tq_dict_free(&entry->metadata);
            entry->buf = *pbuf;
            entry->data = entry->buf->data;
            entry->size = entry->buf->size;
            *pbuf = nullptr;
            return entry;
        }
    }
    // Removes every entry of the kind, including kinds that may repeat. This happens before the
    // append, so the old entries are gone even if the append fails.
    if (flags & TQ_FRAME_SIDE_DATA_FLAG_UNIQUE)
        tq_frame_side_data_remove(sd, nb_sd, type);
    TQFrameSideData *entry = append_entry(sd, nb_sd, type, *pbuf);
    if (entry)
        *pbuf = nullptr;
    return entry;
}

TQFrameSideData *tq_frame_side_data_new(TQFrameSideData ***sd, int *nb_sd, TQFrameSideDataType type, size_t size,
                                        unsigned flags)
{
    TQBufferRef *buf = tq_buffer_allocz(size);
    if (!buf)
        return nullptr;
    TQFrameSideData *entry = tq_frame_side_data_add(sd, nb_sd, type, &buf, flags);
    // After a failure this drops the reference that was not taken. After a success `buf` is
    // already null, so the entry's reference is not affected.
    tq_buffer_unref(&buf);
    return entry;
}

// The new entry gets its own reference to the source's block and its own copy of the metadata.
int tq_frame_side_data_clone(TQFrameSideData ***sd, int *nb_sd, const TQFrameSideData *src, unsigned flags)
{
    if (!sd || !nb_sd || !src || !src->buf)
        return TQERROR(EINVAL);
    // A separate reference allows the view to be set below without touching the source's.
    TQBufferRef *buf = tq_buffer_ref(src->buf);
    if (!buf)
        return TQERROR(ENOMEM);
    // The clone covers exactly the source's view of the block.
    buf->data = src->data;
    buf->size = src->size;
    // The metadata is copied before the list is touched, so running out of memory here leaves the
    // list as it was.
    TQDictionary *metadata = nullptr;
    if (src->metadata && tq_dict_copy(&metadata, src->metadata, 0) < 0) {
        tq_buffer_unref(&buf);
        return TQERROR(ENOMEM);
    }
    // `src` is not read after this call: if it belongs to the same list, REPLACE or UNIQUE may
    // release its contents or free it.
    TQFrameSideData *entry = tq_frame_side_data_add(sd, nb_sd, src->type, &buf, flags);
    if (!entry) {
        // The failed add left the reference here, so it is released together with the metadata
        // copy.
        tq_buffer_unref(&buf);
        tq_dict_free(&metadata);
        return TQERROR(ENOMEM);
    }
    // Ownership of the copy passes to the entry, whose metadata is freed by free_frame_entry.
    entry->metadata = metadata;
    return 0;
}

// Stops at the first failure. Entries cloned before it stay in `dst`, so the caller must be ready
// to free a partly filled list.
int tq_frame_side_data_clone_list(TQFrameSideData ***dst, int *nb_dst, TQFrameSideData *const *src, int nb_src,
                                  unsigned flags)
{
    for (int i = 0; i < nb_src; i++) {
        int ret = tq_frame_side_data_clone(dst, nb_dst, src[i], flags);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// Returns the first entry of the kind. For kinds that may repeat, such as unregistered SEI
// messages, the others are found only by walking the list.
const TQFrameSideData *tq_frame_side_data_get(TQFrameSideData *const *sd, int nb_sd, TQFrameSideDataType type)
{
    for (int i = 0; sd && i < nb_sd; i++)
        if (sd[i]->type == type)
            return sd[i];
    return nullptr;
}

void tq_frame_side_data_remove(TQFrameSideData ***sd, int *nb_sd, TQFrameSideDataType type)
{
    if (!sd || !*sd || !nb_sd)
        return;
    // Compacts the pointer array in place and keeps the order. Entries that stay do not move in
    // memory, so pointers to them remain valid, unlike with the packet list, which stores its
    // entries by value.
    int kept = 0;
    for (int i = 0; i < *nb_sd; i++) {
        if ((*sd)[i]->type == type)
            free_frame_entry(&(*sd)[i]);
        else
            (*sd)[kept++] = (*sd)[i];
    }
    *nb_sd = kept;
}

void tq_frame_side_data_free(TQFrameSideData ***sd, int *nb_sd)
{
    if (!sd || !nb_sd)
        return;
    // Entries are separate allocations, so each is freed before the array that points to them. The
    // count then drops to 0, so the same variables can start a new list.
    for (int i = 0; *sd && i < *nb_sd; i++)
        free_frame_entry(&(*sd)[i]);
    tq_freep(sd);
    *nb_sd = 0;
}
