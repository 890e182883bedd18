/*
 * Builds MP4 test files in memory from an Mp4Spec, each box wrapped around its finished contents,
 * and writes them to disk. lay_out_mdat places the payloads first and notes positions relative to
 * the mdat body; moov turns these into absolute offsets, for which build must know where the body
 * will start. build then joins the parts in the order the spec asks for and cuts the file last.
 * build_mp4 and payload_offsets run the same steps and keep nothing between calls, so offsets
 * agree with the bytes as long as both get the same spec.
 */
#include "mp4_writer.h"

#include <cstdio>

namespace gpmf_test {

namespace {

constexpr uint32_t CHUNK_GAP = 4;  // junk bytes between chunks, so a wrong chunk walk shows

// Appends the low width bytes of v, highest first: v = 258 at width 4 gives 0, 0, 1, 2. Higher
// bits are dropped without notice.
void be(Bytes &out, uint64_t v, int width)
{
    for (int i = width - 1; i >= 0; i--)
        out.push_back(uint8_t(v >> (8 * i)));
}

// The size field counts its own 8 header bytes, so a payload of 3 bytes gives 11. The type must
// have at least four characters.
Bytes box(const std::string &type, const Bytes &payload)
{
    Bytes out;
    be(out, 8 + payload.size(), 4);
    out.insert(out.end(), type.begin(), type.begin() + 4);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes full_box(const std::string &type, const Bytes &payload)
{
    Bytes body(4, 0);
    body.insert(body.end(), payload.begin(), payload.end());
    return box(type, body);
}

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// moov fills this by position, so the order of the fields matters. Offsets are absolute; an stsc
// entry is first chunk (from 1), samples per chunk and description index.
struct TrackTables {
    std::string handler, format;
    std::vector<uint32_t> sizes;
    std::vector<uint64_t> chunk_offsets;
    std::vector<std::array<uint32_t, 3>> stsc;
    uint32_t delta;
};

Bytes mdhd(const Mp4Spec &s)
{
    // Uses box rather than full_box because the version byte differs. The wider times of version 1
    // move the timescale from byte 12 to byte 20 of the contents.
    Bytes b;
    if (s.mdhd_version1) {
        b = {1, 0, 0, 0};
        be(b, s.creation_1904, 8);
        be(b, s.creation_1904, 8);
        be(b, s.timescale, 4);
        be(b, uint64_t(s.delta) * s.payloads.size(), 8);
    } else {
        b = {0, 0, 0, 0};
        be(b, s.creation_1904, 4);
        be(b, s.creation_1904, 4);
        be(b, s.timescale, 4);
        be(b, uint64_t(s.delta) * s.payloads.size(), 4);
    }
    be(b, 0x55c40000, 4);  // language, quality
    return box("mdhd", b);
}

Bytes hdlr(const std::string &pre_defined, const std::string &subtype)
{
    Bytes b(4, 0);
    Bytes p = text(pre_defined);
    b.insert(b.end(), p.begin(), p.end());
    Bytes t = text(subtype);
    b.insert(b.end(), t.begin(), t.end());
    b.resize(b.size() + 12, 0);
    b.push_back(0);  // empty name
    return box("hdlr", b);
}

// The faults a spec asks for apply to the metadata track alone; with metadata false the tables
// come out complete.
Bytes stbl(const Mp4Spec &s, const TrackTables &t, bool metadata)
{
    Bytes stsd;
    be(stsd, 1, 4);
    be(stsd, 16, 4);
    Bytes f = text(t.format);
    stsd.insert(stsd.end(), f.begin(), f.end());
    stsd.insert(stsd.end(), {0, 0, 0, 0, 0, 0, 0, 1});

    Bytes stts;
    if (metadata && s.empty_stts) {
        be(stts, 0, 4);
    } else {
        be(stts, 1, 4);
        be(stts, t.sizes.size(), 4);
        be(stts, t.delta, 4);
    }

    bool zero = metadata && !s.zero_entries.empty();
    Bytes stsc;
    be(stsc, zero && s.zero_entries == "stsc" ? 0 : t.stsc.size(), 4);
    if (!(zero && s.zero_entries == "stsc"))
        for (const auto &e : t.stsc)
            for (uint32_t v : e)
                be(stsc, v, 4);

    Bytes stsz;
    be(stsz, 0, 4);
    if (zero && s.zero_entries == "stsz") {
        be(stsz, 0, 4);
    } else {
        be(stsz, t.sizes.size(), 4);
        for (uint32_t v : t.sizes)
            be(stsz, v, 4);
    }

    bool wide = metadata && s.co64;
    std::string offsets_box = wide ? "co64" : "stco";
    Bytes stco;
    // zero_entries has to name the box in use: with co64 set, "stco" changes nothing.
    if (zero && s.zero_entries == offsets_box) {
        be(stco, 0, 4);
    } else {
        be(stco, t.chunk_offsets.size(), 4);
        for (uint64_t v : t.chunk_offsets)
            be(stco, v, wide ? 8 : 4);
    }
    Bytes body = concat({full_box("stsd", stsd), full_box("stts", stts)});
    if (!(metadata && s.no_stsc))
        body = concat({body, full_box("stsc", stsc)});
    body = concat({body, full_box("stsz", stsz), full_box(offsets_box, stco)});
    return box("stbl", body);
}

Bytes trak(const Mp4Spec &s, const TrackTables &t, bool metadata)
{
    Bytes tkhd(80, 0);
    Bytes dref;
    be(dref, 1, 4);
    dref = concat({dref, full_box("url ", {0, 0, 0, 1})});
    // minf gets an hdlr box of its own with another subtype, so the track's kind must be taken
    // from the one directly in mdia.
    Bytes minf = concat({box(metadata ? "gmhd" : "vmhd", Bytes(12, 0)), hdlr("dhlr", "alis"),
                         box("dinf", full_box("dref", dref)), stbl(s, t, metadata)});
    Bytes mdia = concat({mdhd(s), hdlr("mhlr", t.handler), box("minf", minf)});
    return box("trak", concat({full_box("tkhd", tkhd), box("mdia", mdia)}));
}

// The mdat payload: chunks of payloads separated by gaps, then the other tracks' data.
struct MdatLayout {
    Bytes body;
    std::vector<uint64_t> payload_at;  // relative to the body
    std::vector<uint64_t> chunk_at;
    std::vector<std::array<uint32_t, 3>> stsc;
};

MdatLayout lay_out_mdat(const Mp4Spec &s)
{
    MdatLayout m;
    std::vector<size_t> chunk_sizes;  // payloads per chunk
    if (s.two_stsc_entries) {
        m.stsc = {{1, 2, 1}, {2, 1, 1}};
        // Only the first chunk takes two: five payloads give chunks of 2, 1, 1 and 1.
        for (size_t left = s.payloads.size(), first = 1; left > 0; first = 0) {
            size_t n = first ? std::min<size_t>(2, left) : 1;
            chunk_sizes.push_back(n);
            left -= n;
        }
    } else {
        // A step of 0 would never bring left down, so 0 counts as 1. Seven payloads at 3 per chunk
        // give 3, 3 and 1, while the one stsc entry says 3: a reader has to stop at the sample
        // count.
        uint32_t k = s.samples_per_chunk ? s.samples_per_chunk : 1;
        m.stsc = {{1, k, 1}};
        for (size_t left = s.payloads.size(); left > 0;) {
            size_t n = std::min<size_t>(k, left);
            chunk_sizes.push_back(n);
            left -= n;
        }
    }
    size_t p = 0;
    for (size_t n : chunk_sizes) {
        // The gap goes between chunks and not after the last, so with moov first the last payload
        // can end the file.
        if (!m.body.empty())
            m.body.resize(m.body.size() + CHUNK_GAP, 0xEE);
        m.chunk_at.push_back(m.body.size());
        for (size_t i = 0; i < n; i++, p++) {
            m.payload_at.push_back(m.body.size());
            m.body.insert(m.body.end(), s.payloads[p].begin(), s.payloads[p].end());
        }
    }
    return m;
}

Bytes moov(const Mp4Spec &s, const MdatLayout &m, uint64_t base)
{
    TrackTables meta{"meta", s.meta_format, {}, {}, m.stsc, s.delta};
    for (const Bytes &p : s.payloads)
        meta.sizes.push_back(uint32_t(p.size()));
    for (uint64_t c : m.chunk_at)
        meta.chunk_offsets.push_back(base + c);
    Bytes mvhd(100, 0);
    Bytes body = full_box("mvhd", mvhd);
    if (s.extra_tracks) {
        // The video track points into the same data with other sizes and offsets.
        TrackTables video{"vide", "avc1", {7, 9, 11}, {base, base + 7, base + 16}, {{1, 1, 1}}, 1001};
        body = concat({body, trak(s, video, false)});
    }
    body = concat({body, trak(s, meta, true)});
    if (s.extra_tracks) {
        TrackTables audio{"soun", "mp4a", {5, 5}, {base + 1, base + 6}, {{1, 1, 1}}, 1024};
        body = concat({body, trak(s, audio, false)});
    }
    if (s.udta) {
        Bytes other = box("\xA9xyz", text("written by a test"));
        body = concat({body, box("udta", concat({other, box("GPMF", s.udta_gpmf)}))});
    }
    return box("moov", body);
}

Bytes ftyp()
{
    Bytes b = text("mp41");
    be(b, 0, 4);
    Bytes c = text("mp41isom");
    b.insert(b.end(), c.begin(), c.end());
    return box("ftyp", b);
}

Bytes mdat_header(const Mp4Spec &s, size_t body_size)
{
    Bytes h;
    // Size 1 tells that the real size follows the type in 8 bytes: a body of 100 is written as 116
    // there, as 108 in the short form.
    if (s.mdat_64bit) {
        be(h, 1, 4);
        Bytes t = text("mdat");
        h.insert(h.end(), t.begin(), t.end());
        be(h, 16 + body_size, 8);
    } else {
        be(h, 8 + body_size, 4);
        Bytes t = text("mdat");
        h.insert(h.end(), t.begin(), t.end());
    }
    return h;
}

struct Built {
    Bytes file;
    uint64_t base;  // offset of the mdat body
};

Built build(const Mp4Spec &s)
{
    MdatLayout m = lay_out_mdat(s);
    Bytes head = ftyp();
    // The literal is in two parts because a, b and c are hex digits and would otherwise join the
    // \x01 escape.
    if (s.bad_type_byte)
        head = concat({head, box(std::string("\x01" "abc", 4), Bytes(8, 0))});
    Bytes mdat_h = mdat_header(s, m.body.size());
    Built b;
    if (s.moov_first) {
        // First pass learns the size of moov, which does not depend on the offsets.
        size_t moov_size = moov(s, m, 0).size();
        b.base = head.size() + moov_size + mdat_h.size();
        b.file = concat({head, moov(s, m, b.base), mdat_h, m.body});
    } else {
        b.base = head.size() + mdat_h.size();
        b.file = concat({head, mdat_h, m.body, moov(s, m, b.base)});
    }
    if (s.trailing_free)
        b.file = concat({b.file, box("free", Bytes(8, 0))});
    if (s.truncate_to && s.truncate_to < b.file.size())
        b.file.resize(s.truncate_to);
    return b;
}

} // namespace

Bytes build_mp4(const Mp4Spec &spec) { return build(spec).file; }

std::vector<uint64_t> payload_offsets(const Mp4Spec &spec)
{
    // The offsets take no notice of truncate_to and can lie past the end of a cut file.
    Built b = build(spec);
    std::vector<uint64_t> out;
    for (uint64_t at : lay_out_mdat(spec).payload_at)
        out.push_back(b.base + at);
    return out;
}

bool write_file(const std::string &path, const Bytes &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first so that the file is closed even after a short write; it also reports
    // buffered bytes that could not be flushed.
    return fclose(f) == 0 && ok;
}

} // namespace gpmf_test
