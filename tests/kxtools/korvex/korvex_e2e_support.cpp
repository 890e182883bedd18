/*
 * Runs shell commands for the end-to-end tests, and builds or reads back small media files as byte
 * strings. The writers assemble a complete file image in a std::string, using put_le for binary
 * fields, and write it in one go in binary mode. wav_data walks RIFF chunks by hand, while
 * read_back goes through the container library, so payloads can be compared byte for byte with
 * what was written.
 */
#include "korvex_e2e_support.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tqcodec/codec_par.h"
#include "tqcodec/packet.h"
#include "tqformat/tqformat.h"
#include "tqutil/dict.h"

namespace fs = std::filesystem;

bool have_tool(const char *name)
{
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

CommandResult run_shell(const std::string &cmd)
{
    CommandResult r;
    FILE *p = popen(cmd.c_str(), "r");
    // A status of -1 covers both a failed popen and a command killed by a signal, so neither
    // passes for a real exit code, which is 0 to 255.
    if (!p)
        return {"popen failed", -1};
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        r.all.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

CommandResult run_korvex(const std::string &args)
{
    // popen pipes standard output alone, so the 2>&1 is what brings the error output into the
    // result. args is pasted in unquoted; callers quote paths with spaces.
    return run_shell(std::string(KX_BINARY_DIR) + "/bin/korvex -hide_banner -nostdin -y " + args + " 2>&1");
}

std::vector<std::string> read_lines(const fs::path &path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

void put_le(std::string &s, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        s.push_back((char)((v >> (8 * i)) & 0xff));
}

std::string tone_samples(int rate, int frames)
{
    std::string data;
    for (int i = 0; i < frames; i++) {
        // The int16_t cast keeps negative samples in two's complement: -9000 becomes 0xDCD8,
        // stored as D8 DC.
        put_le(data, (uint16_t)(int16_t)(9000 * std::sin(i * 2 * M_PI * 440 / rate)), 2);
        put_le(data, (uint16_t)(i & 0x7fff), 2);
    }
    return data;
}

void write_wav(const fs::path &path, int rate, const std::string &data)
{
    std::string f = "RIFF";
    // The RIFF size leaves out its own 8-byte header: 4 for WAVE, 24 for the fmt chunk and 8 for
    // the data header make 36.
    put_le(f, (uint32_t)(36 + data.size()), 4);
    f += "WAVEfmt ";
    put_le(f, 16, 4);
    put_le(f, 1, 2);
    put_le(f, 2, 2);
    put_le(f, (uint32_t)rate, 4);
    put_le(f, (uint32_t)rate * 4, 4);
    put_le(f, 4, 2);
    put_le(f, 16, 2);
    f += "data";
    put_le(f, (uint32_t)data.size(), 4);
    f += data;
    std::ofstream(path, std::ios::binary) << f;
}

void write_y4m(const fs::path &path)
{
    std::string f = "YUV4MPEG2 W16 H8 F25:1 Ip A1:1 C420jpeg\n";
    for (int n = 0; n < Y4M_FRAMES; n++) {
        f += "FRAME\n";
        f.append(16 * 8, (char)n);
        // Two 8x4 chroma planes at neutral 128; with 128 luma bytes a frame has 192, matching
        // Y4M_FRAME_SIZE.
        f.append(2 * 8 * 4, (char)128);
    }
    std::ofstream(path, std::ios::binary) << f;
}

std::string wav_data(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::string f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t pos = 12;
    while (pos + 8 <= f.size()) {
        uint32_t size = (uint8_t)f[pos + 4] | (uint8_t)f[pos + 5] << 8 | (uint8_t)f[pos + 6] << 16 |
                        (uint32_t)(uint8_t)f[pos + 7] << 24;
        if (f.compare(pos, 4, "data") == 0)
            return f.substr(pos + 8, std::min<size_t>(size, f.size() - pos - 8));
        // Odd-sized chunks carry a pad byte: size 5 advances 8 + 5 + 1 = 14.
        pos += 8 + size + (size & 1);
    }
    return {};
}

FileReadBack read_back(const fs::path &path)
{
    FileReadBack r;
    TQFormatContext *ctx = nullptr;
    if ((r.status = tqformat_open_input(&ctx, path.c_str(), nullptr, nullptr)) < 0)
        return r;
    if (const TQDictionaryEntry *e = tq_dict_get(ctx->metadata, "title", nullptr, 0))
        r.title = e->value;
    for (unsigned i = 0; i < ctx->nb_streams; i++) {
        const TQStream *st = ctx->streams[i];
        const TQCodecParameters *par = st->codecpar;
        const TQDictionaryEntry *lang = tq_dict_get(st->metadata, "language", nullptr, 0);
        const TQDictionaryEntry *name = tq_dict_get(st->metadata, "filename", nullptr, 0);
        const TQDictionaryEntry *encoder = tq_dict_get(st->metadata, "encoder", nullptr, 0);
        r.tracks.push_back({par->codec_type, par->codec_id, par->width, par->height, par->sample_rate,
                            par->ch_layout.nb_channels, lang ? lang->value : "", name ? name->value : "",
                            encoder ? encoder->value : "", st->disposition, {}});
    }
    TQPacket *pkt = tq_packet_alloc();
    while (tq_read_frame(ctx, pkt) >= 0) {
        // tracks was sized before reading, so a packet with an index outside it is skipped.
        if (pkt->stream_index >= 0 && (size_t)pkt->stream_index < r.tracks.size())
            r.tracks[pkt->stream_index].payload.append((const char *)pkt->data, pkt->size);
        tq_packet_unref(pkt);
    }
    tq_packet_free(&pkt);
    tqformat_close_input(&ctx);
    return r;
}

std::string ebml(uint32_t id, const std::string &body)
{
    std::string out;
    // Leading zero bytes are dropped but later ones kept: 0x4200 gives 42 00.
    for (int shift = 24; shift >= 0; shift -= 8)
        if (id >> shift || !out.empty() || shift == 0)
            out += (char)(id >> shift);
    // 0x01 announces an eight-byte size, leaving seven bytes for the value: a 3-byte body gives
    // 01, six zeros, 03.
    out += '\x01';
    for (int i = 6; i >= 0; i--)
        out += (char)(body.size() >> (8 * i));
    return out + body;
}

std::string ebml_uint(uint32_t id, uint64_t v)
{
    std::string b;
    for (int i = 7; i >= 0; i--)
        b += (char)(v >> (8 * i));
    return ebml(id, b);
}
