// Matroska element IDs, track constants and the codec-id table shared by the demuxer and
// the muxer.
#pragma once

#include <cstdint>

#include "tqcodec/codec_id.h"
#include "tqutil/common.h"

// Top levels.
constexpr uint32_t MKV_ID_SEGMENT = 0x18538067;
constexpr uint32_t MKV_ID_SEEKHEAD = 0x114D9B74;
constexpr uint32_t MKV_ID_INFO = 0x1549A966;
constexpr uint32_t MKV_ID_TRACKS = 0x1654AE6B;
constexpr uint32_t MKV_ID_CLUSTER = 0x1F43B675;
constexpr uint32_t MKV_ID_CUES = 0x1C53BB6B;
constexpr uint32_t MKV_ID_ATTACHMENTS = 0x1941A469;
constexpr uint32_t MKV_ID_CHAPTERS = 0x1043A770;
constexpr uint32_t MKV_ID_TAGS = 0x1254C367;

// SeekHead.
constexpr uint32_t MKV_ID_SEEK = 0x4DBB;
constexpr uint32_t MKV_ID_SEEKID = 0x53AB;
constexpr uint32_t MKV_ID_SEEKPOSITION = 0x53AC;

// Info.
constexpr uint32_t MKV_ID_TIMESTAMPSCALE = 0x2AD7B1;
constexpr uint32_t MKV_ID_DURATION = 0x4489;
constexpr uint32_t MKV_ID_DATEUTC = 0x4461;
constexpr uint32_t MKV_ID_TITLE = 0x7BA9;
constexpr uint32_t MKV_ID_MUXINGAPP = 0x4D80;
constexpr uint32_t MKV_ID_WRITINGAPP = 0x5741;
constexpr uint32_t MKV_ID_SEGMENTUUID = 0x73A4;

// Tracks.
constexpr uint32_t MKV_ID_TRACKENTRY = 0xAE;
constexpr uint32_t MKV_ID_TRACKNUMBER = 0xD7;
constexpr uint32_t MKV_ID_TRACKUID = 0x73C5;
constexpr uint32_t MKV_ID_TRACKTYPE = 0x83;
constexpr uint32_t MKV_ID_FLAGENABLED = 0xB9;
constexpr uint32_t MKV_ID_FLAGDEFAULT = 0x88;
constexpr uint32_t MKV_ID_FLAGFORCED = 0x55AA;
constexpr uint32_t MKV_ID_FLAGHEARINGIMPAIRED = 0x55AB;
constexpr uint32_t MKV_ID_FLAGVISUALIMPAIRED = 0x55AC;
constexpr uint32_t MKV_ID_FLAGTEXTDESCRIPTIONS = 0x55AD;
constexpr uint32_t MKV_ID_FLAGORIGINAL = 0x55AE;
constexpr uint32_t MKV_ID_FLAGCOMMENTARY = 0x55AF;
constexpr uint32_t MKV_ID_FLAGLACING = 0x9C;
constexpr uint32_t MKV_ID_DEFAULTDURATION = 0x23E383;
constexpr uint32_t MKV_ID_TRACKTIMESTAMPSCALE = 0x23314F;
constexpr uint32_t MKV_ID_NAME = 0x536E;
constexpr uint32_t MKV_ID_LANGUAGE = 0x22B59C;
constexpr uint32_t MKV_ID_LANGUAGEBCP47 = 0x22B59D;
constexpr uint32_t MKV_ID_CODECID = 0x86;
constexpr uint32_t MKV_ID_CODECPRIVATE = 0x63A2;
constexpr uint32_t MKV_ID_CODECNAME = 0x258688;
constexpr uint32_t MKV_ID_CODECDELAY = 0x56AA;
constexpr uint32_t MKV_ID_SEEKPREROLL = 0x56BB;
constexpr uint32_t MKV_ID_VIDEO = 0xE0;
constexpr uint32_t MKV_ID_AUDIO = 0xE1;
constexpr uint32_t MKV_ID_CONTENTENCODINGS = 0x6D80;
constexpr uint32_t MKV_ID_CONTENTENCODING = 0x6240;
constexpr uint32_t MKV_ID_CONTENTENCODINGORDER = 0x5031;
constexpr uint32_t MKV_ID_CONTENTENCODINGSCOPE = 0x5032;
constexpr uint32_t MKV_ID_CONTENTENCODINGTYPE = 0x5033;
constexpr uint32_t MKV_ID_CONTENTCOMPRESSION = 0x5034;
constexpr uint32_t MKV_ID_CONTENTCOMPALGO = 0x4254;
constexpr uint32_t MKV_ID_CONTENTCOMPSETTINGS = 0x4255;
constexpr uint32_t MKV_ID_CONTENTENCRYPTION = 0x5035;

// Video.
constexpr uint32_t MKV_ID_FLAGINTERLACED = 0x9A;
constexpr uint32_t MKV_ID_FIELDORDER = 0x9D;
constexpr uint32_t MKV_ID_STEREOMODE = 0x53B8;
constexpr uint32_t MKV_ID_ALPHAMODE = 0x53C0;
constexpr uint32_t MKV_ID_PIXELWIDTH = 0xB0;
constexpr uint32_t MKV_ID_PIXELHEIGHT = 0xBA;
constexpr uint32_t MKV_ID_PIXELCROPBOTTOM = 0x54AA;
constexpr uint32_t MKV_ID_PIXELCROPTOP = 0x54BB;
constexpr uint32_t MKV_ID_PIXELCROPLEFT = 0x54CC;
constexpr uint32_t MKV_ID_PIXELCROPRIGHT = 0x54DD;
constexpr uint32_t MKV_ID_DISPLAYWIDTH = 0x54B0;
constexpr uint32_t MKV_ID_DISPLAYHEIGHT = 0x54BA;
constexpr uint32_t MKV_ID_DISPLAYUNIT = 0x54B2;
constexpr uint32_t MKV_ID_COLOURSPACE = 0x2EB524;
constexpr uint32_t MKV_ID_COLOUR = 0x55B0;
constexpr uint32_t MKV_ID_MATRIXCOEFFICIENTS = 0x55B1;
constexpr uint32_t MKV_ID_BITSPERCHANNEL = 0x55B2;
constexpr uint32_t MKV_ID_CHROMASITINGHORZ = 0x55B7;
constexpr uint32_t MKV_ID_CHROMASITINGVERT = 0x55B8;
constexpr uint32_t MKV_ID_RANGE = 0x55B9;
constexpr uint32_t MKV_ID_TRANSFERCHARACTERISTICS = 0x55BA;
constexpr uint32_t MKV_ID_PRIMARIES = 0x55BB;
constexpr uint32_t MKV_ID_MAXCLL = 0x55BC;
constexpr uint32_t MKV_ID_MAXFALL = 0x55BD;
constexpr uint32_t MKV_ID_MASTERINGMETADATA = 0x55D0;
constexpr uint32_t MKV_ID_PRIMARYRCHROMATICITYX = 0x55D1;  // then RY, GX, GY, BX, BY, white X, white Y
constexpr uint32_t MKV_ID_WHITEPOINTCHROMATICITYY = 0x55D8;
constexpr uint32_t MKV_ID_LUMINANCEMAX = 0x55D9;
constexpr uint32_t MKV_ID_LUMINANCEMIN = 0x55DA;
constexpr uint32_t MKV_ID_PROJECTION = 0x7670;
constexpr uint32_t MKV_ID_PROJECTIONTYPE = 0x7671;
constexpr uint32_t MKV_ID_PROJECTIONPRIVATE = 0x7672;
constexpr uint32_t MKV_ID_PROJECTIONPOSEYAW = 0x7673;
constexpr uint32_t MKV_ID_PROJECTIONPOSEPITCH = 0x7674;
constexpr uint32_t MKV_ID_PROJECTIONPOSEROLL = 0x7675;

// Audio.
constexpr uint32_t MKV_ID_SAMPLINGFREQUENCY = 0xB5;
constexpr uint32_t MKV_ID_OUTPUTSAMPLINGFREQUENCY = 0x78B5;
constexpr uint32_t MKV_ID_CHANNELS = 0x9F;
constexpr uint32_t MKV_ID_BITDEPTH = 0x6264;

// Cluster.
constexpr uint32_t MKV_ID_CLUSTERTIMESTAMP = 0xE7;
constexpr uint32_t MKV_ID_CLUSTERPOSITION = 0xA7;
constexpr uint32_t MKV_ID_CLUSTERPREVSIZE = 0xAB;
constexpr uint32_t MKV_ID_SIMPLEBLOCK = 0xA3;
constexpr uint32_t MKV_ID_BLOCKGROUP = 0xA0;
constexpr uint32_t MKV_ID_BLOCK = 0xA1;
constexpr uint32_t MKV_ID_BLOCKDURATION = 0x9B;
constexpr uint32_t MKV_ID_REFERENCEBLOCK = 0xFB;
constexpr uint32_t MKV_ID_BLOCKADDITIONS = 0x75A1;
constexpr uint32_t MKV_ID_BLOCKMORE = 0xA6;
constexpr uint32_t MKV_ID_BLOCKADDID = 0xEE;
constexpr uint32_t MKV_ID_BLOCKADDITIONAL = 0xA5;
constexpr uint32_t MKV_ID_DISCARDPADDING = 0x75A2;

// Cues.
constexpr uint32_t MKV_ID_CUEPOINT = 0xBB;
constexpr uint32_t MKV_ID_CUETIME = 0xB3;
constexpr uint32_t MKV_ID_CUETRACKPOSITIONS = 0xB7;
constexpr uint32_t MKV_ID_CUETRACK = 0xF7;
constexpr uint32_t MKV_ID_CUECLUSTERPOSITION = 0xF1;
constexpr uint32_t MKV_ID_CUERELATIVEPOSITION = 0xF0;

// Attachments.
constexpr uint32_t MKV_ID_ATTACHEDFILE = 0x61A7;
constexpr uint32_t MKV_ID_FILEDESCRIPTION = 0x467E;
constexpr uint32_t MKV_ID_FILENAME = 0x466E;
constexpr uint32_t MKV_ID_FILEMEDIATYPE = 0x4660;
constexpr uint32_t MKV_ID_FILEDATA = 0x465C;
constexpr uint32_t MKV_ID_FILEUID = 0x46AE;

// Chapters.
constexpr uint32_t MKV_ID_EDITIONENTRY = 0x45B9;
constexpr uint32_t MKV_ID_EDITIONUID = 0x45BC;
constexpr uint32_t MKV_ID_EDITIONFLAGHIDDEN = 0x45BD;
constexpr uint32_t MKV_ID_EDITIONFLAGDEFAULT = 0x45DB;
constexpr uint32_t MKV_ID_CHAPTERATOM = 0xB6;
constexpr uint32_t MKV_ID_CHAPTERUID = 0x73C4;
constexpr uint32_t MKV_ID_CHAPTERTIMESTART = 0x91;
constexpr uint32_t MKV_ID_CHAPTERTIMEEND = 0x92;
constexpr uint32_t MKV_ID_CHAPTERFLAGHIDDEN = 0x98;
constexpr uint32_t MKV_ID_CHAPTERFLAGENABLED = 0x4598;
constexpr uint32_t MKV_ID_CHAPTERDISPLAY = 0x80;
constexpr uint32_t MKV_ID_CHAPSTRING = 0x85;
constexpr uint32_t MKV_ID_CHAPLANGUAGE = 0x437C;
constexpr uint32_t MKV_ID_CHAPLANGUAGEBCP47 = 0x437D;

// Tags.
constexpr uint32_t MKV_ID_TAG = 0x7373;
constexpr uint32_t MKV_ID_TARGETS = 0x63C0;
constexpr uint32_t MKV_ID_TARGETTYPEVALUE = 0x68CA;
constexpr uint32_t MKV_ID_TARGETTYPE = 0x63CA;
constexpr uint32_t MKV_ID_TAGTRACKUID = 0x63C5;
constexpr uint32_t MKV_ID_TAGEDITIONUID = 0x63C9;
constexpr uint32_t MKV_ID_TAGCHAPTERUID = 0x63C4;
constexpr uint32_t MKV_ID_TAGATTACHMENTUID = 0x63C6;
constexpr uint32_t MKV_ID_SIMPLETAG = 0x67C8;
constexpr uint32_t MKV_ID_TAGNAME = 0x45A3;
constexpr uint32_t MKV_ID_TAGLANGUAGE = 0x447A;
constexpr uint32_t MKV_ID_TAGLANGUAGEBCP47 = 0x447B;
constexpr uint32_t MKV_ID_TAGDEFAULT = 0x4484;
constexpr uint32_t MKV_ID_TAGSTRING = 0x4487;
constexpr uint32_t MKV_ID_TAGBINARY = 0x4485;

// TrackType values.
enum MatroskaTrackType {
    MKV_TRACK_VIDEO = 1,
    MKV_TRACK_AUDIO = 2,
    MKV_TRACK_COMPLEX = 3,
    MKV_TRACK_LOGO = 0x10,
    MKV_TRACK_SUBTITLE = 0x11,
    MKV_TRACK_BUTTONS = 0x12,
    MKV_TRACK_CONTROL = 0x20,
    MKV_TRACK_METADATA = 0x21,
};

// ContentCompAlgo values.
constexpr int MKV_COMP_ZLIB = 0;
constexpr int MKV_COMP_HEADERSTRIP = 3;

// One row of the codec-id table. Rows for the same codec id are in order of preference:
// the first one is what the muxer writes. bits: the PCM sample size the row is for (0: any).
struct MatroskaCodecRow {
    const char *name;
    TQCodecID id;
    int bits;
};

// The codec of a CodecID string (PCM rows choose by bit depth; "A_AAC/..." style ids match
// their prefix row). TQ_CODEC_ID_NONE when unknown.
TQCodecID matroska_codec_from_name(const char *name, int bit_depth);
// The CodecID string the muxer writes for id, or null when Matroska has none.
const char *matroska_codec_name(TQCodecID id);
// The rows of the table, ending with a null name (for listings and tests).
const MatroskaCodecRow *matroska_codec_table(void);

// The colour-space FourCC of V_UNCOMPRESSED for a pixel format, and back; 0 / -1 when none.
// FourCCs here are the four bytes read big-endian; codec tags are the usual
// first-byte-lowest form.
uint32_t matroska_raw_fourcc(int pix_fmt);
int matroska_raw_pix_fmt(uint32_t fourcc);
// What a raw stream is written with: the layout its codec tag names when that is one of
// pix_fmt's, else pix_fmt's own. 0 when none.
uint32_t matroska_raw_colour_space(int pix_fmt, uint32_t codec_tag);

// The 40-byte BITMAPINFOHEADER of V_MS/VFW/FOURCC tracks (little-endian fields).
constexpr int MKV_BIH_SIZE = 40;
constexpr const char *MKV_VFW_CODEC_ID = "V_MS/VFW/FOURCC";
// True when data starts with a header of that form (its own size field covers it).
bool matroska_is_bitmapinfoheader(const uint8_t *data, int size);

// The codec of an attached file from its media (MIME) type, compared without regard to
// case: fonts, images, plain text and raw bytes. TQ_CODEC_ID_NONE for other types.
TQCodecID matroska_attachment_codec(const char *mime);
// The media type written for an attached file of codec id (the first of its types), or
// null when the table has none.
const char *matroska_attachment_mime(TQCodecID id);

// Maps stream dispositions to and from the track flag elements.
struct MatroskaFlagRow {
    uint32_t id;
    int disposition;
};
const MatroskaFlagRow *matroska_flag_table(int *count);
