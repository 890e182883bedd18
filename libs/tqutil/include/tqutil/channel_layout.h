// Audio channel layouts: native masks of named channels, unordered counts, custom orders
// and ambisonic layouts.
#pragma once

#include <cstddef>
#include <cstdint>

enum TQChannel {
    TQ_CHAN_NONE = -1,
    TQ_CHAN_FRONT_LEFT,
    TQ_CHAN_FRONT_RIGHT,
    TQ_CHAN_FRONT_CENTER,
    TQ_CHAN_LOW_FREQUENCY,
    TQ_CHAN_BACK_LEFT,
    TQ_CHAN_BACK_RIGHT,
    TQ_CHAN_FRONT_LEFT_OF_CENTER,
    TQ_CHAN_FRONT_RIGHT_OF_CENTER,
    TQ_CHAN_BACK_CENTER,
    TQ_CHAN_SIDE_LEFT,
    TQ_CHAN_SIDE_RIGHT,
    TQ_CHAN_TOP_CENTER,
    TQ_CHAN_TOP_FRONT_LEFT,
    TQ_CHAN_TOP_FRONT_CENTER,
    TQ_CHAN_TOP_FRONT_RIGHT,
    TQ_CHAN_TOP_BACK_LEFT,
    TQ_CHAN_TOP_BACK_CENTER,
    TQ_CHAN_TOP_BACK_RIGHT,
    TQ_CHAN_STEREO_LEFT = 29,   // downmixed stereo
    TQ_CHAN_STEREO_RIGHT,
    TQ_CHAN_WIDE_LEFT,
    TQ_CHAN_WIDE_RIGHT,
    TQ_CHAN_SURROUND_DIRECT_LEFT,
    TQ_CHAN_SURROUND_DIRECT_RIGHT,
    TQ_CHAN_LOW_FREQUENCY_2,
    TQ_CHAN_TOP_SIDE_LEFT,
    TQ_CHAN_TOP_SIDE_RIGHT,
    TQ_CHAN_BOTTOM_FRONT_CENTER,
    TQ_CHAN_BOTTOM_FRONT_LEFT,
    TQ_CHAN_BOTTOM_FRONT_RIGHT,
    TQ_CHAN_SIDE_SURROUND_LEFT,
    TQ_CHAN_SIDE_SURROUND_RIGHT,
    TQ_CHAN_TOP_SURROUND_LEFT,
    TQ_CHAN_TOP_SURROUND_RIGHT,
    TQ_CHAN_BINAURAL_LEFT = 61,
    TQ_CHAN_BINAURAL_RIGHT,
    TQ_CHAN_UNUSED = 0x200,         // present in the stream but to be ignored
    TQ_CHAN_UNKNOWN = 0x300,        // present, with no known position
    TQ_CHAN_AMBISONIC_BASE = 0x400, // ambisonic component n is TQ_CHAN_AMBISONIC_BASE + n
    TQ_CHAN_AMBISONIC_END = 0x7ff,
};

enum TQChannelOrder {
    TQ_CHANNEL_ORDER_UNSPEC = 0,  // only the count is known
    TQ_CHANNEL_ORDER_NATIVE,      // the channels of the mask, in bit order
    TQ_CHANNEL_ORDER_CUSTOM,      // an explicit list
    TQ_CHANNEL_ORDER_AMBISONIC,   // ambisonic components (ACN order), then the mask's channels
    TQ_CHANNEL_ORDER_NB
};

#define TQ_CH(c) (1ULL << TQ_CHAN_##c)
#define TQ_CH_LAYOUT_MONO            (TQ_CH(FRONT_CENTER))
#define TQ_CH_LAYOUT_STEREO          (TQ_CH(FRONT_LEFT) | TQ_CH(FRONT_RIGHT))
#define TQ_CH_LAYOUT_2POINT1         (TQ_CH_LAYOUT_STEREO | TQ_CH(LOW_FREQUENCY))
#define TQ_CH_LAYOUT_2_1             (TQ_CH_LAYOUT_STEREO | TQ_CH(BACK_CENTER))
#define TQ_CH_LAYOUT_SURROUND        (TQ_CH_LAYOUT_STEREO | TQ_CH(FRONT_CENTER))
#define TQ_CH_LAYOUT_3POINT1         (TQ_CH_LAYOUT_SURROUND | TQ_CH(LOW_FREQUENCY))
#define TQ_CH_LAYOUT_4POINT0         (TQ_CH_LAYOUT_SURROUND | TQ_CH(BACK_CENTER))
#define TQ_CH_LAYOUT_4POINT1         (TQ_CH_LAYOUT_4POINT0 | TQ_CH(LOW_FREQUENCY))
#define TQ_CH_LAYOUT_2_2             (TQ_CH_LAYOUT_STEREO | TQ_CH(SIDE_LEFT) | TQ_CH(SIDE_RIGHT))
#define TQ_CH_LAYOUT_QUAD            (TQ_CH_LAYOUT_STEREO | TQ_CH(BACK_LEFT) | TQ_CH(BACK_RIGHT))
#define TQ_CH_LAYOUT_5POINT0         (TQ_CH_LAYOUT_SURROUND | TQ_CH(SIDE_LEFT) | TQ_CH(SIDE_RIGHT))
#define TQ_CH_LAYOUT_5POINT1         (TQ_CH_LAYOUT_5POINT0 | TQ_CH(LOW_FREQUENCY))
#define TQ_CH_LAYOUT_5POINT0_BACK    (TQ_CH_LAYOUT_SURROUND | TQ_CH(BACK_LEFT) | TQ_CH(BACK_RIGHT))
#define TQ_CH_LAYOUT_5POINT1_BACK    (TQ_CH_LAYOUT_5POINT0_BACK | TQ_CH(LOW_FREQUENCY))
#define TQ_CH_LAYOUT_6POINT0         (TQ_CH_LAYOUT_5POINT0 | TQ_CH(BACK_CENTER))
#define TQ_CH_LAYOUT_6POINT0_FRONT   (TQ_CH_LAYOUT_2_2 | TQ_CH(FRONT_LEFT_OF_CENTER) | TQ_CH(FRONT_RIGHT_OF_CENTER))
#define TQ_CH_LAYOUT_HEXAGONAL       (TQ_CH_LAYOUT_5POINT0_BACK | TQ_CH(BACK_CENTER))
#define TQ_CH_LAYOUT_3POINT1POINT2   (TQ_CH_LAYOUT_3POINT1 | TQ_CH(TOP_FRONT_LEFT) | TQ_CH(TOP_FRONT_RIGHT))
#define TQ_CH_LAYOUT_6POINT1         (TQ_CH_LAYOUT_5POINT1 | TQ_CH(BACK_CENTER))
#define TQ_CH_LAYOUT_6POINT1_BACK    (TQ_CH_LAYOUT_5POINT1_BACK | TQ_CH(BACK_CENTER))
#define TQ_CH_LAYOUT_6POINT1_FRONT   (TQ_CH_LAYOUT_6POINT0_FRONT | TQ_CH(LOW_FREQUENCY))
#define TQ_CH_LAYOUT_7POINT0         (TQ_CH_LAYOUT_5POINT0 | TQ_CH(BACK_LEFT) | TQ_CH(BACK_RIGHT))
#define TQ_CH_LAYOUT_7POINT0_FRONT   (TQ_CH_LAYOUT_5POINT0 | TQ_CH(FRONT_LEFT_OF_CENTER) | TQ_CH(FRONT_RIGHT_OF_CENTER))
#define TQ_CH_LAYOUT_7POINT1         (TQ_CH_LAYOUT_5POINT1 | TQ_CH(BACK_LEFT) | TQ_CH(BACK_RIGHT))
#define TQ_CH_LAYOUT_7POINT1_WIDE    (TQ_CH_LAYOUT_5POINT1 | TQ_CH(FRONT_LEFT_OF_CENTER) | TQ_CH(FRONT_RIGHT_OF_CENTER))
#define TQ_CH_LAYOUT_7POINT1_WIDE_BACK (TQ_CH_LAYOUT_5POINT1_BACK | TQ_CH(FRONT_LEFT_OF_CENTER) | TQ_CH(FRONT_RIGHT_OF_CENTER))
#define TQ_CH_LAYOUT_5POINT1POINT2_BACK (TQ_CH_LAYOUT_5POINT1_BACK | TQ_CH(TOP_FRONT_LEFT) | TQ_CH(TOP_FRONT_RIGHT))
#define TQ_CH_LAYOUT_OCTAGONAL       (TQ_CH_LAYOUT_5POINT0 | TQ_CH(BACK_LEFT) | TQ_CH(BACK_CENTER) | TQ_CH(BACK_RIGHT))
#define TQ_CH_LAYOUT_CUBE            (TQ_CH_LAYOUT_QUAD | TQ_CH(TOP_FRONT_LEFT) | TQ_CH(TOP_FRONT_RIGHT) | TQ_CH(TOP_BACK_LEFT) | TQ_CH(TOP_BACK_RIGHT))
#define TQ_CH_LAYOUT_5POINT1POINT4_BACK (TQ_CH_LAYOUT_5POINT1POINT2_BACK | TQ_CH(TOP_BACK_LEFT) | TQ_CH(TOP_BACK_RIGHT))
#define TQ_CH_LAYOUT_7POINT1POINT2   (TQ_CH_LAYOUT_7POINT1 | TQ_CH(TOP_FRONT_LEFT) | TQ_CH(TOP_FRONT_RIGHT))
#define TQ_CH_LAYOUT_7POINT1POINT4_BACK (TQ_CH_LAYOUT_7POINT1POINT2 | TQ_CH(TOP_BACK_LEFT) | TQ_CH(TOP_BACK_RIGHT))
#define TQ_CH_LAYOUT_7POINT2POINT3   (TQ_CH_LAYOUT_7POINT1POINT2 | TQ_CH(TOP_BACK_CENTER) | TQ_CH(LOW_FREQUENCY_2))
#define TQ_CH_LAYOUT_9POINT1POINT4_BACK (TQ_CH_LAYOUT_7POINT1POINT4_BACK | TQ_CH(FRONT_LEFT_OF_CENTER) | TQ_CH(FRONT_RIGHT_OF_CENTER))
#define TQ_CH_LAYOUT_HEXADECAGONAL   (TQ_CH_LAYOUT_OCTAGONAL | TQ_CH(WIDE_LEFT) | TQ_CH(WIDE_RIGHT) | TQ_CH(TOP_BACK_LEFT) | TQ_CH(TOP_BACK_RIGHT) | TQ_CH(TOP_BACK_CENTER) | TQ_CH(TOP_FRONT_CENTER) | TQ_CH(TOP_FRONT_LEFT) | TQ_CH(TOP_FRONT_RIGHT))
#define TQ_CH_LAYOUT_BINAURAL        (TQ_CH(BINAURAL_LEFT) | TQ_CH(BINAURAL_RIGHT))
#define TQ_CH_LAYOUT_STEREO_DOWNMIX  (TQ_CH(STEREO_LEFT) | TQ_CH(STEREO_RIGHT))
#define TQ_CH_LAYOUT_22POINT2        (TQ_CH_LAYOUT_7POINT1POINT4_BACK | TQ_CH(FRONT_LEFT_OF_CENTER) | TQ_CH(FRONT_RIGHT_OF_CENTER) | TQ_CH(BACK_CENTER) | TQ_CH(LOW_FREQUENCY_2) | TQ_CH(TOP_FRONT_CENTER) | TQ_CH(TOP_CENTER) | TQ_CH(TOP_SIDE_LEFT) | TQ_CH(TOP_SIDE_RIGHT) | TQ_CH(TOP_BACK_CENTER) | TQ_CH(BOTTOM_FRONT_CENTER) | TQ_CH(BOTTOM_FRONT_LEFT) | TQ_CH(BOTTOM_FRONT_RIGHT))

// One channel of a custom-order layout; a non-empty name is printed as "@name".
struct TQChannelCustom {
    TQChannel id;
    char name[16];
    void *opaque;
};

// A channel layout. Layouts with a custom order own their map: release them with
// tq_channel_layout_uninit and duplicate them with tq_channel_layout_copy (plain assignment
// shares the map).
struct TQChannelLayout {
    TQChannelOrder order;
    int nb_channels;
    union {
        uint64_t mask;          // native and ambisonic orders
        TQChannelCustom *map;   // custom order: nb_channels entries (tq_malloc'ed)
    } u;
    void *opaque;
};

#define TQ_CHANNEL_LAYOUT_MASK(nb, m) (TQChannelLayout{TQ_CHANNEL_ORDER_NATIVE, (nb), {(m)}, nullptr})

// Parses a layout: a standard name ("5.1(side)"), channel names joined by '+' ("FL+FR+LFE",
// with "@name" suffixes; an out-of-order or repeated list gives a custom order), a mask
// ("0x3"), a channel count ("6c": the default layout of that count; "6 channels": order
// unspecified), or "ambisonic N" optionally followed by "+" and native channels.
// *cl is overwritten (it must hold no map). Returns 0 or EINVAL.
int tq_channel_layout_from_string(TQChannelLayout *cl, const char *str);
int tq_channel_layout_from_mask(TQChannelLayout *cl, uint64_t mask);
// Writes the text from_string reads back; returns the length the full text needs
// (as snprintf), or a negative error for an invalid layout.
int tq_channel_layout_describe(const TQChannelLayout *cl, char *buf, size_t size);
// The default layout of nb_channels channels (order unspecified when there is none).
void tq_channel_layout_default(TQChannelLayout *cl, int nb_channels);
// 0 when equal, 1 when different, a negative error when either is invalid.
int tq_channel_layout_compare(const TQChannelLayout *a, const TQChannelLayout *b);
// Makes dst an independent copy of src (dst is uninitialised first). 0 or ENOMEM.
int tq_channel_layout_copy(TQChannelLayout *dst, const TQChannelLayout *src);
// Frees the map of a custom layout and zeroes *cl.
void tq_channel_layout_uninit(TQChannelLayout *cl);
// Allocates a custom-order layout of nb_channels channels (all TQ_CHAN_UNKNOWN).
int tq_channel_layout_custom_init(TQChannelLayout *cl, int nb_channels);
// 1 when the layout is consistent (count matches mask or map), else 0.
int tq_channel_layout_check(const TQChannelLayout *cl);

// The channel at position idx, or TQ_CHAN_NONE.
TQChannel tq_channel_layout_channel_from_index(const TQChannelLayout *cl, unsigned idx);
// The position of channel in the layout, or a negative error when absent.
int tq_channel_layout_index_from_channel(const TQChannelLayout *cl, TQChannel channel);
// The position of the channel named `name` ("FL", "USR7", "FL@name"), or a negative error.
int tq_channel_layout_index_from_string(const TQChannelLayout *cl, const char *name);
TQChannel tq_channel_layout_channel_from_string(const TQChannelLayout *cl, const char *name);
// The mask of the given channels present in a native layout (0 for other orders).
uint64_t tq_channel_layout_subset(const TQChannelLayout *cl, uint64_t mask);

// Short channel name ("FL"; "USR%d" for unnamed numbers, "AMBI%d" for ambisonic components)
// and long description ("front left"); return the length as snprintf.
int tq_channel_name(char *buf, size_t size, TQChannel channel);
int tq_channel_description(char *buf, size_t size, TQChannel channel);
// The channel named `name` (short names, "USR%d", "AMBI%d"), or TQ_CHAN_NONE.
TQChannel tq_channel_from_string(const char *name);

// Iterates the standard layouts: *opaque starts at null; null at the end.
const TQChannelLayout *tq_channel_layout_standard(void **opaque);
