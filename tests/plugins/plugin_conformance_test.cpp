// What every effect plug-in owes a host: its exports and library needs, its records, its
// parameter handling, its construction limits and instances that share nothing.
#include <climits>
#include <cmath>
#include <cstdio>
#include <random>
#include <set>
#include <sstream>

#include "plugin_harness.h"

namespace {

// What get_param_info must report for one parameter, plus the value a new instance must start
// with. The same initial value is expected after the parameter is set to NaN.
struct ParamRow {
    const char *name;
    int type;
    const char *explanation;
    double initial;
};

// Everything the suite knows about one plug-in. The file name has no directory or suffix, as
// plugin_path adds both, and it also becomes the last part of the test names.
struct PluginRow {
    const char *file;
    const char *name;
    const char *author;
    int color_model;
    int major, minor;
    const char *explanation;
    std::vector<ParamRow> params;
    // At least two sets are required, because InstancesShareNothing compares the first with the
    // second. Each set must also change at least one of six random 9x6 frames, or
    // InPlaceUpdateEqualsSeparateBuffers fails.
    std::vector<std::vector<Setting>> busy_settings; // settings under which the effect changes frames
};

// The expected texts and numbers are written out here and not read from the plug-ins, so a change
// to a plug-in's name, version, explanation or parameter list has to be repeated in its row. The
// order of params is the order of the parameter indexes.
const PluginRow kPlugins[] = {
    {"vortexwarp0r",
     "Vortexwarp",
     "quillon17",
     F0R_COLOR_MODEL_BGRA8888,
     1,
     2,
     "Real-time radial whirl/pinch approximation. Whirl: -720..+720 degrees; Pinch: -1..+1; Radius: 0..2; "
     "Center X/Y: normalized.",
     {
         {"Whirl", F0R_PARAM_DOUBLE, "Whirl angle: -720 to +720 degrees; 0.5 is neutral.", 0.5},
         {"Pinch", F0R_PARAM_DOUBLE, "Pinch amount: -1 to +1; 0.5 is neutral.", 0.5},
         {"Radius", F0R_PARAM_DOUBLE, "Radius: 0 to 2; 0.5 gives radius 1.", 0.5},
         {"Center X", F0R_PARAM_DOUBLE, "Horizontal center, normalized 0 to 1.", 0.5},
         {"Center Y", F0R_PARAM_DOUBLE, "Vertical center, normalized 0 to 1.", 0.5},
     },
     {{{0, 0.9}, {1, 0.8}, {2, 0.7}}, {{0, 0.2}, {1, 0.1}, {3, 0.3}, {4, 0.6}}}},
    {"timestrip0r",
     "timestrip0r",
     "tarvek-52",
     F0R_COLOR_MODEL_RGBA8888,
     1,
     0,
     "Slit scan: lays the slits of consecutive frames side by side, flat (Scan) or as a tunnel of light (Stargate)",
     {
         {"Mode", F0R_PARAM_DOUBLE,
          "Composition: < 0.5 Scan (flat slit image), >= 0.5 Stargate (slits projected onto walls receding to a "
          "vanishing point)",
          0.0},
         {"Position", F0R_PARAM_DOUBLE, "Position of the slit across the input frame", 0.5},
         {"Vertical", F0R_PARAM_BOOL,
          "Sample a vertical slit (a column) instead of a horizontal one (a row); changing it restarts the image", 1.0},
         {"Width", F0R_PARAM_DOUBLE, "Slit width, from 1 to 64 pixels: how far the image advances on every frame",
          0.0},
         {"Reverse", F0R_PARAM_BOOL,
          "Scan: new slits enter at the left (top) edge instead of the right (bottom) one. Stargate: slits flow "
          "inwards",
          0.0},
         {"Depth", F0R_PARAM_DOUBLE,
          "Stargate: how far the tunnel reaches; larger values shrink the dark hole in the middle", 0.25},
         {"Fade", F0R_PARAM_DOUBLE, "Stargate: darken the walls with distance, as in a long exposure", 1.0},
     },
     {{{1, 0.2}}, {{0, 1.0}, {3, 0.05}, {4, 1.0}}, {{2, 0.0}, {1, 0.9}}}},
    {"chromalag0r",
     "chromalag0r",
     "Ilse Vantorp",
     F0R_COLOR_MODEL_RGBA8888,
     1,
     0,
     "Harris shutter effect: dynamic RGB split with a delay",
     {
         {"Delay", F0R_PARAM_DOUBLE, "Harris shutter color filtering delay", 0.0},
         {"Simple", F0R_PARAM_BOOL, "Use simple effect instead of smooth. Reduces RAM usage, less eye-pleasing",
          0.0},
     },
     {{{0, 0.1}}, {{1, 1.0}}}},
};

// GoogleTest finds this by argument-dependent lookup and prints the file name where it would
// otherwise dump the bytes of the row.
void PrintTo(const PluginRow &row, std::ostream *os)
{
    *os << row.file;
}

// Runs each test below once per row of kPlugins. The plug-in itself is shared by all tests in the
// process, so a test has to leave it initialised; state that belongs to one test lives in its own
// Instance.
class PluginConformance : public ::testing::TestWithParam<PluginRow> {
protected:
    const F0rPlugin &plugin() const { return loaded_plugin(GetParam().file); }
    int param_count() const { return int(GetParam().params.size()); }
};

// Returns what the command writes to standard output. The exit status is dropped and a failed
// popen gives an empty string, so callers have to check that the text looks like real output
// before drawing conclusions from it.
std::string command_output(const std::string &command)
{
    std::string out;
    FILE *f = popen(command.c_str(), "r");
    if (!f)
        return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    pclose(f);
    return out;
}

// Frames whose pixels all differ, so that any moved or delayed byte shows.
Frame random_frame(unsigned w, unsigned h, unsigned seed)
{
    std::mt19937 rng(seed);
    // The elements of a braced list are evaluated from left to right, so a seed gives the same
    // bytes on each call. Setting the top bit keeps the fourth byte in 128..255, which rules out
    // fully transparent pixels.
    return make_frame(w, h, [&](unsigned, unsigned) {
        return Bytes{uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), uint8_t(rng() | 0x80)};
    });
}

TEST_P(PluginConformance, ExportsExactlyTheFilterEntryPoints)
{
    const std::string table = command_output("readelf --dyn-syms -W '" + plugin_path(GetParam().file) + "'");
    // Stops here if readelf could not run, which would otherwise be reported as nine missing
    // exports.
    ASSERT_FALSE(table.empty()) << "readelf gave no output";
    std::set<std::string> exported;
    std::istringstream lines(table);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string num, value, size, type, bind, vis, ndx, name;
        // Lines with fewer than eight fields are skipped: blank lines, the table's title and the
        // nameless first symbol. The column headings do have eight words, but "Bind" is no binding
        // and the next test drops them.
        if (!(fields >> num >> value >> size >> type >> bind >> vis >> ndx >> name))
            continue;
        // UND marks a symbol the plug-in imports. A version suffix is cut off, so "f0r_init@@V1"
        // would count as "f0r_init"; without an '@', find gives npos and substr keeps the whole
        // name.
        if (ndx != "UND" && (bind == "GLOBAL" || bind == "WEAK"))
            exported.insert(name.substr(0, name.find('@')));
    }
    const std::set<std::string> expected = {"f0r_init",           "f0r_deinit",          "f0r_get_plugin_info",
                                            "f0r_get_param_info", "f0r_construct",       "f0r_destruct",
                                            "f0r_set_param_value", "f0r_get_param_value", "f0r_update"};
    // Comparing whole sets catches a helper that leaks out of the plug-in as well as an entry
    // point that is missing.
    EXPECT_EQ(exported, expected);
}

TEST_P(PluginConformance, NeedsOnlyTheCAndMathLibraries)
{
    const std::string dynamic = command_output("readelf -d '" + plugin_path(GetParam().file) + "'");
    // Without this check, a failed readelf would show no NEEDED lines and the test would pass
    // without having looked at anything.
    ASSERT_NE(dynamic.find("Dynamic section"), std::string::npos) << dynamic;
    std::istringstream lines(dynamic);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("(NEEDED)") == std::string::npos)
            continue;
        const size_t open = line.find('['), close = line.find(']');
        ASSERT_NE(open, std::string::npos) << line;
        // Takes the text between the brackets: "[libc.so.6]" gives "libc.so.6". A plug-in linked
        // to the C++ runtime library is caught here.
        const std::string lib = line.substr(open + 1, close - open - 1);
        // Sanitized builds add the sanitizer runtimes; nothing else is allowed.
        const bool sanitizer = KX_SANITIZED_BUILD && (lib.rfind("libasan.so", 0) == 0 ||
                                                      lib.rfind("libubsan.so", 0) == 0 || lib.rfind("libtsan.so", 0) == 0);
        EXPECT_TRUE(lib == "libc.so.6" || lib == "libm.so.6" || sanitizer) << GetParam().file << " needs " << lib;
    }
}

TEST_P(PluginConformance, InformationRecordIsTheFixedOne)
{
    const PluginRow &row = GetParam();
    f0r_plugin_info_t info;
    // Filling the record with a non-zero pattern exposes fields the plug-in forgets to write. In
    // zeroed memory a missing minor version would pass for the expected 0 of timestrip0r.
    std::memset(&info, 0x5a, sizeof info);
    plugin().get_plugin_info(&info);
    EXPECT_STREQ(info.name, row.name);
    EXPECT_STREQ(info.author, row.author);
    EXPECT_EQ(info.plugin_type, F0R_PLUGIN_TYPE_FILTER);
    EXPECT_EQ(info.color_model, row.color_model);
    EXPECT_EQ(info.frei0r_version, 1);
    EXPECT_EQ(info.major_version, row.major);
    EXPECT_EQ(info.minor_version, row.minor);
    EXPECT_EQ(info.num_params, param_count());
    EXPECT_STREQ(info.explanation, row.explanation);
    // There is nothing to compare after a null record; the call only has to return.
    plugin().get_plugin_info(nullptr);
}

TEST_P(PluginConformance, ParameterRecordsAreTheFixedOnes)
{
    for (int i = 0; i < param_count(); i++) {
        const ParamRow &want = GetParam().params[i];
        f0r_param_info_t info{};
        plugin().get_param_info(&info, i);
        EXPECT_STREQ(info.name, want.name) << i;
        EXPECT_EQ(info.type, want.type) << want.name;
        EXPECT_STREQ(info.explanation, want.explanation) << want.name;
    }
    const char *sentinel = "untouched";
    // param_count() is the first index past the end, and INT_MIN and INT_MAX catch range checks
    // that do arithmetic on the index.
    for (int index : {-1, param_count(), INT_MAX, INT_MIN}) {
        f0r_param_info_t info{sentinel, 77, sentinel};
        plugin().get_param_info(&info, index);
        // EXPECT_EQ on char pointers compares addresses, so this shows that the field was not
        // written at all, not merely that the text is equal.
        EXPECT_EQ(info.name, sentinel) << index;
        EXPECT_EQ(info.type, 77) << index;
        EXPECT_EQ(info.explanation, sentinel) << index;
    }
    plugin().get_param_info(nullptr, 0);
}

TEST_P(PluginConformance, ParametersStartAtTheirInitialValues)
{
    Instance inst(plugin(), 8, 6);
    ASSERT_TRUE(inst.get());
    // Read before any set or update. The comparison is exact, which works because the initial
    // values in the table (0, 0.25, 0.5 and 1) have exact binary forms.
    for (int i = 0; i < param_count(); i++)
        EXPECT_EQ(inst.value(i), GetParam().params[i].initial) << GetParam().params[i].name;
}

TEST_P(PluginConformance, ValuesAreClampedAndNaNMeansTheInitialValue)
{
    struct Row {
        double set;
        double want; // NAN: the parameter's initial value
    };
    // Out-of-range values go to the nearer end of 0..1, infinities included. The rows expect only
    // 0, 1 or the initial value, so the same table serves both double and boolean parameters.
    const Row rows[] = {{7.0, 1.0}, {-3.0, 0.0}, {INFINITY, 1.0}, {-INFINITY, 0.0}, {NAN, NAN}, {1.0, 1.0}, {0.0, 0.0}};
    for (int i = 0; i < param_count(); i++) {
        Instance inst(plugin(), 8, 6);
        for (const Row &r : rows) {
            inst.set(i, 0.6); // a NaN must not leave the previous value in place
            inst.set(i, r.set);
            // NaN compares unequal to itself, so the marker has to be recognised with isnan. None
            // of the initial values is 0.6, so a kept previous value cannot pass for a reset.
            const double want = std::isnan(r.want) ? GetParam().params[i].initial : r.want;
            EXPECT_EQ(inst.value(i), want) << GetParam().params[i].name << " set to " << r.set;
        }
    }
}

TEST_P(PluginConformance, BadIndexesAndNullPointersAreIgnored)
{
    const F0rPlugin &p = plugin();
    Instance inst(p, 8, 6);
    // Snapshot of the parameters, compared again after the bad calls to show that none of them
    // wrote to a neighbouring parameter.
    std::vector<double> before;
    for (int i = 0; i < param_count(); i++)
        before.push_back(inst.value(i));
    for (int index : {-1, param_count(), INT_MAX}) {
        inst.set(index, 0.9);
        // Lies outside the range of parameter values, so it survives only if get_param_value
        // leaves the target alone.
        double v = -7.0;
        p.get_param_value(inst.get(), &v, index);
        EXPECT_EQ(v, -7.0) << index;
    }
    p.set_param_value(inst.get(), nullptr, 0);
    p.get_param_value(inst.get(), nullptr, 0);
    for (int i = 0; i < param_count(); i++)
        EXPECT_EQ(inst.value(i), before[i]) << i;

    double v = 0.9;
    p.set_param_value(nullptr, &v, 0);
    p.get_param_value(nullptr, &v, 0);
    EXPECT_EQ(v, 0.9);
    Frame in = random_frame(8, 6, 1), out(8, 6);
    p.update(nullptr, 0.0, in.px.data(), out.px.data());
    p.update(inst.get(), 0.0, nullptr, out.px.data());
    p.update(inst.get(), 0.0, in.px.data(), nullptr);
    // A new Frame is all zeros, so this shows that neither the call without an instance nor the
    // one without an input wrote any output.
    EXPECT_EQ(out, Frame(8, 6));
    p.destruct(nullptr);
    // The library stays loaded for the tests that follow, so init has to succeed again after
    // deinit. inst is still alive across both calls and is destroyed at the end of the test.
    p.deinit();
    EXPECT_EQ(p.init(), 1);
}

TEST_P(PluginConformance, RefusesSizesItCannotHold)
{
    const F0rPlugin &p = plugin();
    // 2^31 × 2^31 = 2^62 pixels: refused before any allocation is tried.
    const std::pair<unsigned, unsigned> refused[] = {
        {0, 480}, {640, 0}, {0, 0}, {1u << 31, 1u << 31}, {UINT_MAX, UINT_MAX}, {UINT_MAX, 1u << 31}};
    for (auto [w, h] : refused)
        EXPECT_EQ(p.construct(w, h), nullptr) << w << "x" << h;
    for (auto [w, h] : {std::pair{1u, 1u}, {1u, 5u}, {7u, 1u}}) {
        Instance inst(p, w, h);
        ASSERT_TRUE(inst.get()) << w << "x" << h;
        Frame in = random_frame(w, h, w * 10 + h);
        // The instance is kept from one set to the next, so settings add up, and time jumps back
        // from 2 to 0 at each change of set.
        for (const auto &settings : GetParam().busy_settings) {
            for (Setting s : settings)
                inst.set(s.index, s.value);
            for (int t = 0; t < 3; t++)
                inst.run(t, in); // tiny frames must be safe under every mode (the sanitizers watch)
        }
    }
}

TEST_P(PluginConformance, InPlaceUpdateEqualsSeparateBuffers)
{
    for (const auto &settings : GetParam().busy_settings) {
        // Two instances with equal settings see the same frames. One instance could not serve for
        // both runs, because an effect with a memory would take each frame twice.
        Instance apart(plugin(), 9, 6, settings), in_place(plugin(), 9, 6, settings);
        bool changed = false;
        for (unsigned k = 0; k < 6; k++) {
            const Frame in = random_frame(9, 6, 100 + k);
            const Frame a = apart.run(k, in), b = in_place.run_in_place(k, in);
            EXPECT_EQ(a, b) << "frame " << k;
            // One changed frame out of six is enough, since a delay effect may return its first
            // frame as it came. Without this check an effect that did nothing would pass.
            changed |= !(a == in);
        }
        EXPECT_TRUE(changed) << "the settings should make the effect visible";
    }
}

TEST_P(PluginConformance, InstancesShareNothing)
{
    const auto &settings = GetParam().busy_settings;
    ASSERT_GE(settings.size(), 2u);
    // Two differently set instances updated in turn give what each gives alone.
    std::vector<Frame> alone[2];
    for (int s = 0; s < 2; s++) {
        Instance inst(plugin(), 9, 6, settings[s]);
        // The seeds are 200..205 for the first instance and 207..212 for the second, so the two
        // never see the same frame and a mix-up of their histories shows.
        for (unsigned k = 0; k < 6; k++)
            alone[s].push_back(inst.run(k, random_frame(9, 6, 200 + 7 * s + k)));
    }
    Instance first(plugin(), 9, 6, settings[0]), second(plugin(), 9, 6, settings[1]);
    for (unsigned k = 0; k < 6; k++) {
        // second runs ahead of first in each round, while the runs alone were made one after the
        // other. State kept in globals would be overwritten between two frames of the same
        // instance.
        EXPECT_EQ(second.run(k, random_frame(9, 6, 207 + k)), alone[1][k]) << "frame " << k;
        EXPECT_EQ(first.run(k, random_frame(9, 6, 200 + k)), alone[0][k]) << "frame " << k;
    }
}

// The last argument names each instance after its plug-in, as in
// Effects/PluginConformance.InstancesShareNothing/chromalag0r. GoogleTest wants such names unique
// and made of letters, digits and underscores, which limits what a row's file may be called.
INSTANTIATE_TEST_SUITE_P(Effects, PluginConformance, ::testing::ValuesIn(kPlugins),
                         [](const auto &info) { return std::string(info.param.file); });

} // namespace
