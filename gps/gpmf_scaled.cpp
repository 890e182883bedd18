// Conversion of GPMF samples to scaled numbers of one output type.
#include "gpmf_scaled.h"

#include "fatal_exit.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

namespace {

constexpr uint32_t KEY_SCAL = gpmf_fourcc("SCAL");
constexpr uint32_t KEY_MTRX = gpmf_fourcc("MTRX");
constexpr uint32_t KEY_ORIN = gpmf_fourcc("ORIN");
constexpr uint32_t KEY_ORIO = gpmf_fourcc("ORIO");
constexpr uint32_t KEY_TYPE = gpmf_fourcc("TYPE");
constexpr uint32_t METADATA_AREA = 256;  // bytes read of a "SCAL" or "MTRX" entry

// The zero test is needed because strchr also finds the terminator, so a nest type of 0 would
// otherwise match whatever the set holds.
bool is_one_of(uint32_t type, const char *set) { return type != 0 && strchr(set, int(type)) != nullptr; }

// One element value: integers as 64-bit two's complement (sign- or zero-extended), floats as double.
struct Element {
    // The type letter decides which of the two value fields counts: real for 'f' and 'd', bits for
    // the integer types. The field not in use stays zero.
    uint32_t type;
    uint64_t bits;
    double real;

    bool is_float() const { return type == 'f' || type == 'd'; }
    bool is_signed() const { return is_one_of(type, "bslj"); }
    bool negative() const { return is_signed() && int64_t(bits) < 0; }
    double as_double() const { return is_float() ? real : is_signed() ? double(int64_t(bits)) : double(bits); }
    // Integers go straight to float, so a 64-bit value is rounded once and not a second time on
    // the way through double.
    float as_float() const
    {
        return is_float() ? float(real) : is_signed() ? float(int64_t(bits)) : float(bits);
    }
};

// Builds the value from bytes that need not be aligned. The bytes are first put in order with the
// lowest at b[0], which is what the memcpy calls below expect on a little-endian host. Example: a
// big-endian 's' stored as FF FE becomes FE FF in b, is read as -2, and is sign-extended to 64
// bits. A type outside the switch yields an element of value zero.
Element read_element(const uint8_t *p, uint32_t type, bool big_endian)
{
    uint32_t size = GPMF_SizeofType(type);
    uint8_t b[8] = {};
    for (uint32_t i = 0; i < size && i < 8; i++)
        b[i] = big_endian ? p[size - 1 - i] : p[i];
    Element e{type, 0, 0.0};
    switch (type) {
    case 'b': e.bits = uint64_t(int64_t(int8_t(b[0]))); break;
    case 'B': e.bits = b[0]; break;
    case 's': { int16_t v; memcpy(&v, b, 2); e.bits = uint64_t(int64_t(v)); break; }
    case 'S': { uint16_t v; memcpy(&v, b, 2); e.bits = v; break; }
    case 'l': { int32_t v; memcpy(&v, b, 4); e.bits = uint64_t(int64_t(v)); break; }
    case 'L': { uint32_t v; memcpy(&v, b, 4); e.bits = v; break; }
    case 'j': case 'J': memcpy(&e.bits, b, 8); break;
    case 'f': { float v; memcpy(&v, b, 4); e.real = v; break; }
    case 'd': memcpy(&e.real, b, 8); break;
    default: break;
    }
    return e;
}

// Truncation toward zero that saturates at the limits and maps not-a-number to 0.
int32_t saturate_i32(double x)
{
    // The range tests come before the cast because converting an out-of-range double or
    // not-a-number to an integer is undefined in C++. Not-a-number needs its own test, since each
    // comparison with it is false.
    if (std::isnan(x))
        return 0;
    if (x >= 2147483647.0)
        return INT32_MAX;
    if (x <= -2147483648.0)
        return INT32_MIN;
    return int32_t(x);
}

// Unsigned counterpart: negative input and not-a-number become 0, 3.9 becomes 3, and values past
// the top stay at UINT32_MAX.
uint32_t saturate_u32(double x)
{
    if (std::isnan(x) || x <= 0.0)
        return 0;
    if (x >= 4294967295.0)
        return UINT32_MAX;
    return uint32_t(x);
}

// For the integer outputs of up to 32 bits used here both limits are exact in double, so the
// comparisons lose nothing.
template <typename T> T saturate_to(double x)
{
    constexpr double lo = double(std::numeric_limits<T>::min());
    constexpr double hi = double(std::numeric_limits<T>::max());
    if (std::isnan(x))
        return 0;
    if (x <= lo)
        return std::numeric_limits<T>::min();
    if (x >= hi)
        return std::numeric_limits<T>::max();
    return T(x);
}

// Signed division that truncates, maps a zero divisor to 0 and keeps MIN / -1 at MIN.
template <typename T> T divide_signed(int64_t value, int64_t scale)
{
    if (scale == 0)
        return 0;
    // The quotient is formed in 64 bits, so for int16_t -32768 / -1 would be 32768, which the type
    // cannot hold.
    if (value == std::numeric_limits<T>::min() && scale == -1)
        return std::numeric_limits<T>::min();
    return T(value / scale);
}

template <typename T> T divide_unsigned(uint64_t value, uint64_t scale) { return scale ? T(value / scale) : T(0); }

// The integer scale of one integer output width: float scales truncate, others keep low bits.
int32_t integer_scale(const Element &s) { return s.is_float() ? saturate_i32(s.real) : int32_t(uint32_t(s.bits)); }

void store(uint8_t *dst, const void *value, size_t size) { memcpy(dst, value, size); }

// Divides one value by its scale and writes the result at dst in host order. The real types divide
// in floating point, so a zero scale gives infinity or not-a-number there, while the integer types
// give 0. Writing goes through memcpy because dst need not be aligned. An out_type outside the
// switch writes nothing.
void convert_element(const Element &v, const Element &s, uint32_t out_type, uint8_t *dst)
{
    switch (out_type) {
    case 'd': {
        double r = v.as_double() / s.as_double();
        store(dst, &r, 8);
        break;
    }
    case 'f': {
        float r = v.as_float() / s.as_float();
        store(dst, &r, 4);
        break;
    }
    case 'l': {
        // Float values saturate, integers keep their low 32 bits: an 'L' value of 4294967295 is
        // therefore divided as -1.
        int32_t value = v.is_float() ? saturate_i32(v.real) : int32_t(uint32_t(v.bits));
        int32_t r = divide_signed<int32_t>(value, integer_scale(s));
        store(dst, &r, 4);
        break;
    }
    case 'L': {
        // Negative values become 0 for unsigned output, from floats and from integers alike. The
        // scale is reinterpreted as unsigned, so a scale of -1 divides by 4294967295.
        uint32_t value = v.is_float() ? saturate_u32(v.real) : v.negative() ? 0 : uint32_t(v.bits);
        uint32_t r = divide_unsigned<uint32_t>(value, uint32_t(integer_scale(s)));
        store(dst, &r, 4);
        break;
    }
    case 's': {
        // The divisor is cut to the output width before dividing, so a scale of 65537 acts as 1,
        // and 65536 acts as 0 and gives a result of 0.
        int16_t scale = s.type == 'B' ? int16_t(uint8_t(s.bits)) : s.type == 'b' ? int16_t(int8_t(s.bits))
                                                                              : int16_t(uint16_t(integer_scale(s)));
        // Float values are divided in 32 bits and cut to 16 afterwards, whereas integers are cut
        // first. With a scale of 10, the float 100000 gives 10000, but the integer 100000 first
        // becomes -31072 and gives -3107.
        int16_t r = v.is_float() ? int16_t(uint16_t(uint32_t(divide_signed<int32_t>(saturate_i32(v.real), scale))))
                                 : divide_signed<int16_t>(int16_t(uint16_t(v.bits)), scale);
        store(dst, &r, 2);
        break;
    }
    case 'S': {
        uint16_t scale = s.type == 'B' ? uint16_t(uint8_t(s.bits)) : s.type == 'b' ? uint16_t(int16_t(int8_t(s.bits)))
                                                                               : uint16_t(integer_scale(s));
        uint16_t r = v.is_float() ? uint16_t(divide_unsigned<uint32_t>(saturate_u32(v.real), scale))
                                  : divide_unsigned<uint16_t>(v.negative() ? 0 : uint16_t(v.bits), scale);
        store(dst, &r, 2);
        break;
    }
    case 'b': {
        // Only the low eight bits of the scale count and they are read as signed: 200 divides as
        // -56.
        int8_t scale = int8_t(uint8_t(integer_scale(s)));
        int8_t r = v.is_float() ? int8_t(uint8_t(uint32_t(divide_signed<int32_t>(saturate_i32(v.real), scale))))
                                : divide_signed<int8_t>(int8_t(uint8_t(v.bits)), scale);
        store(dst, &r, 1);
        break;
    }
    case 'B': {
        uint8_t scale = uint8_t(integer_scale(s));
        uint8_t r = v.is_float() ? uint8_t(divide_unsigned<uint32_t>(saturate_u32(v.real), scale))
                                 : divide_unsigned<uint8_t>(v.negative() ? 0 : uint8_t(v.bits), scale);
        store(dst, &r, 1);
        break;
    }
    default:
        break;
    }
}

// The element types of one sample and where its data starts.
struct SampleSource {
    // Points into the payload for plain and complex entries, or into work for compressed ones,
    // already moved on to the first requested sample.
    const uint8_t *data = nullptr;
    bool big_endian = true;
    uint32_t struct_size = 0;
    uint32_t elements = 0;
    char types[256] = {};
    // False for complex entries, whose elements may differ in type; convert_samples then applies
    // no matrix.
    bool uniform = true;
    uint8_t *work = nullptr;  // decompressed copy, owned

    // Frees the copy on each return path of GPMF_ScaledData. The struct is passed by pointer or
    // reference, because two copies would free the same buffer.
    ~SampleSource() { free(work); }
};

int prepare_plain(GpmfCursor *c, uint32_t first, uint32_t count, SampleSource *src)
{
    uint32_t type = GPMF_Type(c), size = GPMF_StructSize(c), width = GPMF_SizeofType(type);
    // The sum is taken in 64 bits so that a huge first plus count cannot wrap past the repeat
    // check. A zero width must be refused before the division below.
    if (uint64_t(first) + count > GPMF_Repeat(c) || width == 0 || !gpmf_entry_fits(c))
        return GPMF_STATUS_INVALID_ARGUMENT;
    src->struct_size = size;
    src->elements = size / width;
    // A GPMF structure size is a single byte, so there are at most 255 elements and types has room
    // for them.
    memset(src->types, int(type), src->elements);
    src->data = GPMF_RawData(c) + size_t(first) * size;
    return GPMF_STATUS_OK;
}

// The layout of a complex sample is taken from an earlier "TYPE" entry, expanded to one letter per
// element.
int prepare_complex(GpmfCursor *c, uint32_t first, uint32_t count, SampleSource *src)
{
    uint32_t size = GPMF_StructSize(c);
    if (uint64_t(first) + count > GPMF_Repeat(c) || !gpmf_entry_fits(c))
        return GPMF_STATUS_INVALID_ARGUMENT;
    // The search moves a copy, so the caller's cursor stays on its entry. The copy shares the
    // codebook pointer and must not be passed to GPMF_Free.
    GpmfCursor probe = *c;
    if (GPMF_FindPrev(&probe, KEY_TYPE, GPMF_STEP_INTO_NESTS | GPMF_STEP_TOLERANT) != GPMF_STATUS_OK)
        return GPMF_STATUS_COMPLEX_TYPE_FAULT;
    // On input n is the capacity including the terminator; after the expansion it is used as the
    // number of elements. The widths must add up to the structure size, because convert_samples
    // steps from element to element by them: "Lfs" needs 4 + 4 + 2 = 10 bytes.
    uint32_t n = GPMF_COMPLEX_TYPE_MAX + 1;
    if (GPMF_ExpandComplexTYPE(reinterpret_cast<const char *>(GPMF_RawData(&probe)), GPMF_RawDataSize(&probe),
                               src->types, &n) != GPMF_STATUS_OK ||
        GPMF_SizeOfComplexTYPE(src->types, n) != size)
        return GPMF_STATUS_COMPLEX_TYPE_FAULT;
    src->struct_size = size;
    src->elements = n;
    src->uniform = false;
    src->data = GPMF_RawData(c) + size_t(first) * size;
    return GPMF_STATUS_OK;
}

// Unpacks the whole entry, whatever range was asked for, and then offsets data to the first
// requested sample. Returning early is fine after the allocation, since src owns work.
int prepare_compressed(GpmfCursor *c, uint32_t first, uint32_t count, SampleSource *src)
{
    uint32_t type = GPMF_Type(c), size = GPMF_StructSize(c), repeat = GPMF_Repeat(c);
    uint32_t work_size = size * repeat + 12;
    src->work = static_cast<uint8_t *>(malloc(work_size));
    if (!src->work || GPMF_FormattedData(c, src->work, work_size, 0, repeat) != GPMF_STATUS_OK)
        return GPMF_STATUS_INVALID_ARGUMENT;
    uint32_t width = GPMF_SizeofType(type);
    if (width == 0 || uint64_t(first) + count > repeat)
        return GPMF_STATUS_INVALID_ARGUMENT;
    if (type == 'F')
        return GPMF_STATUS_UNSUPPORTED_TYPE;
    src->struct_size = size;
    src->elements = size / width;
    memset(src->types, int(type), src->elements);
    src->data = src->work + size_t(first) * size;
    // GPMF_FormattedData has already put the samples in host order, so read_element must not
    // reverse them again.
    src->big_endian = false;
    return GPMF_STATUS_OK;
}

// The divisors: one for all elements or one per element, in host order.
struct Scale {
    uint8_t area[METADATA_AREA];
    uint32_t type;
    bool per_element;

    // Example: with three 'l' divisors, element 2 reads the four bytes at offset 8; with a single
    // divisor each element reads offset 0.
    Element at(uint32_t e) const
    {
        uint32_t index = per_element ? e : 0;
        return read_element(area + size_t(index) * GPMF_SizeofType(type), type, false);
    }
};

// Starts from a divisor of 1, which stays in force when the entry is at the top level or no "SCAL"
// entry is found, so unscaled entries take the same path through convert_element.
int find_scale(const GpmfCursor *c, uint32_t elements, Scale *scale)
{
    memset(scale->area, 0, sizeof scale->area);
    scale->type = 'L';
    scale->per_element = false;
    uint32_t one = 1;
    memcpy(scale->area, &one, 4);
    GpmfCursor probe = *c;
    if (c->nest_level == 0 || GPMF_FindPrev(&probe, KEY_SCAL, GPMF_STEP_TOLERANT) != GPMF_STATUS_OK)
        return GPMF_STATUS_OK;
    uint32_t type = GPMF_Type(&probe);
    if (!is_one_of(type, "BbSsLlf"))
        return GPMF_STATUS_UNSUPPORTED_TYPE;
    uint32_t values = GPMF_Repeat(&probe) & 0xFF;
    // One divisor serves all elements; otherwise there must be exactly one for each, as Scale::at
    // indexes by element without a further check.
    if (values != 1 && values != elements)
        return GPMF_STATUS_SCALE_COUNT_FAULT;
    memset(scale->area, 0, sizeof scale->area);
    if (GPMF_FormattedData(&probe, scale->area, METADATA_AREA, 0, GPMF_Repeat(&probe)) != GPMF_STATUS_OK)
        return GPMF_STATUS_SCALE_COUNT_FAULT;  // more divisors than the reading area holds
    scale->type = type;
    scale->per_element = values != 1;
    return GPMF_STATUS_OK;
}

// A square matrix applied to each sample: from "MTRX" or built from "ORIN"/"ORIO".
struct AxisMatrix {
    enum Kind { NONE, CALIBRATION, ORIENTATION } kind = NONE;
    uint8_t area[METADATA_AREA] = {};
    uint32_t type = 0;
    // Both axis strings point into the payload, which must outlive the matrix.
    const uint8_t *orin = nullptr;
    const uint8_t *orio = nullptr;
    uint32_t n = 0;

    // Row i is an output axis and column j an input axis. Calibration entries are stored row by
    // row. For orientation, equal letters give 1, letters 32 apart (the same letter in the other
    // case) give -1, and others 0. Example: orin "YxZ" with orio "ZXY" turns the sample (1, 2, 3)
    // into (3, -2, 1).
    Element at(uint32_t i, uint32_t j) const
    {
        if (kind == CALIBRATION)
            return read_element(area + size_t(i * n + j) * GPMF_SizeofType(type), type, false);
        int v = orio[i] == orin[j] ? 1 : std::abs(int(orio[i]) - int(orin[j])) == 32 ? -1 : 0;
        return Element{'l', uint64_t(int64_t(v)), 0.0};
    }
};

// Tells a matrix that merely swaps or flips axes from one with real coefficients. Not-a-number
// counts as a real coefficient.
bool only_unit_entries(const AxisMatrix &m)
{
    for (uint32_t i = 0; i < m.n; i++)
        for (uint32_t j = 0; j < m.n; j++) {
            double v = m.at(i, j).as_double();
            if (v != -1.0 && v != 0.0 && v != 1.0)
                return false;
        }
    return true;
}

// Missing or unsuitable axis strings are no error: the kind stays NONE and the samples keep their
// stored axes. Each string needs one letter per element, and a single axis has nothing to reorder.
int find_orientation(const GpmfCursor *c, uint32_t elements, AxisMatrix *m)
{
    GpmfCursor in = *c, out = *c;
    if (GPMF_FindPrev(&in, KEY_ORIN, GPMF_STEP_TOLERANT) != GPMF_STATUS_OK ||
        GPMF_FindPrev(&out, KEY_ORIO, GPMF_STEP_TOLERANT) != GPMF_STATUS_OK)
        return GPMF_STATUS_OK;
    uint32_t len_in = GPMF_RawDataSize(&in), len_out = GPMF_RawDataSize(&out);
    if (len_in != len_out || len_in <= 1 || len_in != elements)
        return GPMF_STATUS_OK;
    m->kind = AxisMatrix::ORIENTATION;
    m->orin = GPMF_RawData(&in);
    m->orio = GPMF_RawData(&out);
    m->n = elements;
    return GPMF_STATUS_OK;
}

// A "MTRX" entry with any coefficient other than -1, 0 or 1 wins; without one, the axis strings
// decide.
int find_matrix(const GpmfCursor *c, uint32_t elements, AxisMatrix *m)
{
    if (c->nest_level == 0)
        return GPMF_STATUS_OK;
    GpmfCursor probe = *c;
    if (GPMF_FindPrev(&probe, KEY_MTRX, GPMF_STEP_TOLERANT) == GPMF_STATUS_OK) {
        uint32_t type = GPMF_Type(&probe);
        if (!is_one_of(type, "BbSsLlfd"))
            return GPMF_STATUS_UNSUPPORTED_TYPE;
        uint32_t per_sample = GPMF_SizeofType(type) ? GPMF_StructSize(&probe) / GPMF_SizeofType(type) : 0;
        // The matrix may be stored as one structure or as many: nine floats count as 9 whether the
        // structure size is 36 with repeat 1 or 4 with repeat 9, and match three elements.
        uint32_t entries = (GPMF_Repeat(&probe) & 0xFF) * (per_sample ? per_sample : 1);
        if (entries != elements * elements)
            return GPMF_STATUS_SCALE_COUNT_FAULT;
        // A matrix larger than the reading area stays all zeros and is then not used.
        GPMF_FormattedData(&probe, m->area, METADATA_AREA, 0, GPMF_Repeat(&probe));
        m->type = type;
        m->n = elements;
        // The kind must be set before only_unit_entries runs, because AxisMatrix::at chooses its
        // source by it. It is reset below so that a matrix of unit entries gives way to the axis
        // strings.
        m->kind = AxisMatrix::CALIBRATION;
        if (!only_unit_entries(*m))
            return GPMF_STATUS_OK;
        m->kind = AxisMatrix::NONE;
    }
    return find_orientation(c, elements, m);
}

// Integer entries keep their low bits, so an orientation entry of -1 becomes 255 for uint8_t.
// Multiplying 5 by it gives 1275, which wraps to 251, the 8-bit form of -5. Float entries truncate
// and saturate for integer output.
template <typename T> T matrix_entry_as(const Element &e)
{
    if constexpr (std::is_floating_point_v<T>)
        return T(e.as_double());
    else
        return e.is_float() ? saturate_to<T>(e.real) : T(e.bits);
}

// The detour through uint64_t also covers narrow types: two uint16_t operands would be promoted to
// int, where their product can overflow. Example for int8_t: 100 + 1 * 100 = 200 wraps to -56.
template <typename T> T multiply_add(T acc, T m, T v)
{
    if constexpr (std::is_floating_point_v<T>)
        return acc + m * v;
    else  // wraps in the output width, without signed overflow
        return T(uint64_t(acc) + uint64_t(m) * uint64_t(v));
}

template <typename T> void apply_matrix_as(uint8_t *sample, const AxisMatrix &m)
{
    // The sample is overwritten in place, so the inputs are copied out first: each row needs all
    // of them. The copies also avoid unaligned access to the output buffer.
    T v[256], r[256];
    memcpy(v, sample, m.n * sizeof(T));
    for (uint32_t i = 0; i < m.n; i++) {
        T acc = 0;
        for (uint32_t j = 0; j < m.n; j++)
            acc = multiply_add<T>(acc, matrix_entry_as<T>(m.at(i, j)), v[j]);
        r[i] = acc;
    }
    memcpy(sample, r, m.n * sizeof(T));
}

// Works on values already converted, so T must match the type convert_element wrote.
void apply_matrix(uint8_t *sample, const AxisMatrix &m, uint32_t out_type)
{
    switch (out_type) {
    case 'd': apply_matrix_as<double>(sample, m); break;
    case 'f': apply_matrix_as<float>(sample, m); break;
    case 'l': apply_matrix_as<int32_t>(sample, m); break;
    case 'L': apply_matrix_as<uint32_t>(sample, m); break;
    case 's': apply_matrix_as<int16_t>(sample, m); break;
    case 'S': apply_matrix_as<uint16_t>(sample, m); break;
    case 'b': apply_matrix_as<int8_t>(sample, m); break;
    case 'B': apply_matrix_as<uint8_t>(sample, m); break;
    default: break;
    }
}

// A four-character code is no number: its bytes are copied in file order, without swapping or
// scaling. For 'd' the remaining four bytes of the slot are zeroed.
int convert_fourcc(const uint8_t *in, uint32_t out_type, uint8_t *dst)
{
    if (is_one_of(out_type, "Llf")) {
        memcpy(dst, in, 4);
        return GPMF_STATUS_OK;
    }
    if (out_type == 'd') {
        memcpy(dst, in, 4);
        memset(dst + 4, 0, 4);
        return GPMF_STATUS_OK;
    }
    return GPMF_STATUS_UNSUPPORTED_TYPE;
}

// Writes samples back to back, each taking elements times the output width, whatever the input
// layout. Scaling comes before the matrix, so with integer output the matrix sees truncated
// quotients. An unsupported element type stops the loop, and output written before it stays in
// place.
int convert_samples(const SampleSource &src, const Scale &scale, const AxisMatrix &matrix, uint32_t count,
                    uint32_t out_type, uint8_t *out)
{
    uint32_t out_width = GPMF_SizeofType(out_type);
    bool use_matrix = matrix.kind != AxisMatrix::NONE && src.uniform && matrix.n == src.elements;
    for (uint32_t s = 0; s < count; s++) {
        const uint8_t *in = src.data + size_t(s) * src.struct_size;
        uint8_t *sample = out + size_t(s) * src.elements * out_width;
        uint8_t *o = sample;
        for (uint32_t e = 0; e < src.elements; e++) {
            uint32_t type = uint8_t(src.types[e]);
            if (type == 'F') {
                if (int status = convert_fourcc(in, out_type, o); status != GPMF_STATUS_OK)
                    return status;
            } else if (is_one_of(type, "BbSsLlfjJ")) {
                convert_element(read_element(in, type, src.big_endian), scale.at(e), out_type, o);
            } else {
                return GPMF_STATUS_UNSUPPORTED_TYPE;
            }
            in += GPMF_SizeofType(type);
            o += out_width;
        }
        if (use_matrix)
            apply_matrix(sample, matrix, out_type);
    }
    return GPMF_STATUS_OK;
}

} // namespace

int GPMF_ScaledData(GpmfCursor *c, void *out, uint32_t out_size, uint32_t first, uint32_t count,
                    uint32_t output_type)
{
    // The word after the key holds the type byte read next, so it must lie inside the buffer.
    if (!c || !c->buffer || !out || c->position + 1 >= c->buffer_words)
        return GPMF_STATUS_INVALID_ARGUMENT;
    uint32_t raw_type = c->buffer[4 * (size_t(c->position) + 1)];
    if (raw_type == GPMF_TYPE_NEST)
        return GPMF_STATUS_INVALID_ARGUMENT;

    SampleSource src;
    // The preparation comes first because the size check, the scale and the matrix all depend on
    // the element count it finds. Up to convert_samples nothing is written to out, so an earlier
    // failure leaves it unchanged.
    int status = raw_type == GPMF_TYPE_COMPLEX      ? prepare_complex(c, first, count, &src)
                 : raw_type == GPMF_TYPE_COMPRESSED ? prepare_compressed(c, first, count, &src)
                                                    : prepare_plain(c, first, count, &src);
    if (status != GPMF_STATUS_OK)
        return status;
    // Example: 200 samples of three elements as 'd' need 200 * 3 * 8 = 4800 bytes. The product is
    // formed in 64 bits to keep it from wrapping.
    if (uint64_t(count) * src.elements * GPMF_SizeofType(output_type) > out_size)
        return GPMF_STATUS_INVALID_ARGUMENT;
    if (!is_one_of(output_type, "BbSsLlfd"))
        return GPMF_STATUS_UNSUPPORTED_TYPE;

    Scale scale;
    if ((status = find_scale(c, src.elements, &scale)) != GPMF_STATUS_OK)
        return status;
    AxisMatrix matrix;
    if ((status = find_matrix(c, src.elements, &matrix)) != GPMF_STATUS_OK)
        return status;
    return convert_samples(src, scale, matrix, count, output_type, static_cast<uint8_t *>(out));
}

// Serves scaled_data_get, which offers only 'd' and 'l', although GPMF_ScaledData converts to
// eight types. Other letters end in exit_not_implemented.
uint32_t get_gpmf_sample_type_size(uint32_t output_type)
{
    if (output_type == 'd')
        return 8;
    if (output_type == 'l')
        return 4;
    exit_not_implemented();
}

// Converts all samples of the current entry into a new buffer, which the caller owns and releases
// with scaled_data_free. If the allocation fails, samples is null while the counts are still
// filled in, so callers must test the pointer. An empty entry still gets a one-byte buffer, which
// keeps null as the sign of a failed allocation.
ScaledSamples scaled_data_get(GpmfCursor *c, uint32_t output_type)
{
    ScaledSamples r{};
    uint32_t type_size = get_gpmf_sample_type_size(output_type);
    r.sample_count = GPMF_Repeat(c);
    r.element_count = GPMF_ElementsInStruct(c);
    r.byte_size = r.sample_count * r.element_count * type_size;
    // Zeroed, so a refused conversion never leaves uninitialised bytes behind.
    r.samples = calloc(r.byte_size ? r.byte_size : 1, 1);
    if (r.samples)
        GPMF_ScaledData(c, r.samples, r.byte_size, 0, r.sample_count, output_type);
    return r;
}

// A null pointer is accepted. The struct is passed by value, so the caller's copy keeps the old
// pointer and must not be used or freed again.
void scaled_data_free(ScaledSamples samples) { free(samples.samples); }
