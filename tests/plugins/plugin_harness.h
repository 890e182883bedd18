// Test harness for the effect plug-ins: each plug-in is loaded once per test process, as a
// host would load it, and driven through small frames whose bytes encode where they came from.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "f0r_loader.h"

// KX_PLUGIN_DIR has to be defined by the build as a string.
inline std::string plugin_path(const std::string &name)
{
    return std::string(KX_PLUGIN_DIR) + "/" + name + ".so";
}

// The plug-in called `name`, loaded on first use and kept for the rest of the run.
inline const F0rPlugin &loaded_plugin(const std::string &name)
{
    // Adding to a std::map leaves references to its other elements valid, so callers, and the
    // pointer inside Instance, can hold on to a plug-in while more are loaded.
    static std::map<std::string, F0rPlugin> plugins;
    auto it = plugins.find(name);
    if (it == plugins.end()) {
        F0rPlugin p;
        std::string error;
        if (!f0r_plugin_open(&p, plugin_path(name), &error))
            ADD_FAILURE() << error;
        else if (p.init() != 1)
            ADD_FAILURE() << name << ": f0r_init did not return 1";
        it = plugins.emplace(name, p).first;
    }
    return it->second;
}

using Bytes = std::array<uint8_t, 4>;

// Copies in memory order, so b[0] is the pixel's first byte on any machine; on a little-endian one
// {1, 2, 3, 4} becomes 0x04030201. unpack is the exact inverse.
inline uint32_t pack(Bytes b)
{
    uint32_t p;
    std::memcpy(&p, b.data(), 4);
    return p;
}

inline Bytes unpack(uint32_t p)
{
    Bytes b;
    std::memcpy(b.data(), &p, 4);
    return b;
}

// Pixels are stored row by row without padding and start at zero. In a frame 9 wide, (2, 1) is
// px[11]. Coordinates are not checked.
struct Frame {
    unsigned width = 0;
    unsigned height = 0;
    std::vector<uint32_t> px;

    Frame(unsigned w, unsigned h) : width(w), height(h), px(size_t(w) * h) {}
    uint32_t &at(unsigned x, unsigned y) { return px[size_t(y) * width + x]; }
    uint32_t at(unsigned x, unsigned y) const { return px[size_t(y) * width + x]; }
    Bytes bytes(unsigned x, unsigned y) const { return unpack(at(x, y)); }
    bool operator==(const Frame &o) const { return width == o.width && height == o.height && px == o.px; }
};

// Calls bytes_of once per pixel, x running fastest. Callers that draw from a random generator
// depend on this order for repeatable frames.
template <typename F> Frame make_frame(unsigned w, unsigned h, F bytes_of)
{
    Frame f(w, h);
    for (unsigned y = 0; y < h; y++)
        for (unsigned x = 0; x < w; x++)
            f.at(x, y) = pack(bytes_of(x, y));
    return f;
}

inline void PrintTo(const Frame &f, std::ostream *os)
{
    *os << f.width << "x" << f.height << " {";
    for (unsigned y = 0; y < f.height; y++) {
        *os << (y ? " /" : "");
        for (unsigned x = 0; x < f.width; x++) {
            // The casts to int below matter: a uint8_t would be printed as a character.
            Bytes b = f.bytes(x, y);
            *os << " (" << int(b[0]) << "," << int(b[1]) << "," << int(b[2]) << "," << int(b[3]) << ")";
        }
    }
    *os << " }";
}

struct Setting {
    int index;
    double value;
};

// One plug-in instance; destroyed with the test.
class Instance {
public:
    // construct may return null; tests that care check get().
    Instance(const F0rPlugin &p, unsigned w, unsigned h) : p_(&p), w_(w), h_(h), inst_(p.construct(w, h)) {}
    // The settings are applied in order, before the first update.
    Instance(const F0rPlugin &p, unsigned w, unsigned h, const std::vector<Setting> &settings) : Instance(p, w, h)
    {
        for (Setting s : settings)
            set(s.index, s.value);
    }
    ~Instance()
    {
        if (inst_)
            p_->destruct(inst_);
    }
    // A copy would pass the same instance to destruct twice.
    Instance(const Instance &) = delete;
    Instance &operator=(const Instance &) = delete;

    f0r_instance_t get() const { return inst_; }
    void set(int index, double v) { p_->set_param_value(inst_, &v, index); }
    double value(int index) const
    {
        // Stays in place if the plug-in writes nothing, and no parameter value can equal it.
        double v = -12345.0;
        p_->get_param_value(inst_, &v, index);
        return v;
    }
    Frame run(double time, const Frame &in)
    {
        // in must have the size the instance was built with.
        Frame out(w_, h_);
        p_->update(inst_, time, in.px.data(), out.px.data());
        return out;
    }
    Frame run_in_place(double time, const Frame &in)
    {
        // The copy keeps the caller's frame intact for later comparison.
        Frame buf = in;
        p_->update(inst_, time, buf.px.data(), buf.px.data());
        return buf;
    }

private:
    const F0rPlugin *p_;
    unsigned w_, h_;
    f0r_instance_t inst_;
};
