// A test host of our own, built on lilv: loads the bundle from the build tree, checks both
// plugins' ports against the module and the shared metadata, and runs instances side by side, in
// place, re-activated, mono, seeded, at refused rates and when no further private copy can be
// loaded. Every output is compared bit for bit with the module itself, driven directly through a
// plain dlopen of the bundle's libquindle-seeded.so.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/parameters.h"
#include "lv2_ports.h"
#include "quindle.h"

namespace {

const std::string kBundle = QUINDLE_LV2_BUNDLE;
const std::string kLibrary = kBundle + "/libquindle-seeded.so";
using quindle::lv2::Layout;

// ---- The module, driven directly: the reference every plugin output must equal. ----

void* lookup(void* handle, const char* name) {
    return dlsym(handle, name);
}

struct Reference {
    tesk_mod_api fn{};
    void (*set_seed)(uint64_t) = nullptr;
    std::vector<tesk_param_info> table;

    Reference() {
        void* lib = dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) throw std::runtime_error(dlerror());
        if (!tesk_mod_api_bind(&fn, lib, lookup)) throw std::runtime_error("missing entry points");
        void* seed = dlsym(lib, "tesk_mod_set_seed");
        if (seed == nullptr) throw std::runtime_error("missing tesk_mod_set_seed");
        std::memcpy(&set_seed, &seed, sizeof seed);
        table.resize(static_cast<size_t>(fn.get_param_count()));
        for (size_t i = 0; i < table.size(); ++i)
            fn.get_param_info(static_cast<int32_t>(i), &table[i]);
    }

    std::vector<float> defaults() const {
        std::vector<float> v;
        for (const auto& p : table) v.push_back(p.def);
        return v;
    }

    // The defaults with these parameters, by display name, set.
    std::vector<float> values(const std::vector<std::pair<std::string, float>>& set) const {
        std::vector<float> v = defaults();
        for (const auto& [name, value] : set) {
            const auto at = std::find_if(table.begin(), table.end(),
                                         [&](const tesk_param_info& p) { return name == p.name; });
            if (at == table.end()) throw std::runtime_error("no parameter named " + name);
            v[static_cast<size_t>(at - table.begin())] = value;
        }
        return v;
    }

    // One init, the parameter values, then segments of frames; values[k] applies from
    // segment k on (the plugin takes a change at the start of its next run), and so does
    // seeds[k] when given and different from the one before.
    std::vector<float> render(double rate, const std::vector<std::vector<float>>& values,
                              const std::vector<size_t>& segmentStarts, std::vector<float> frames,
                              const std::vector<uint64_t>& seeds = {}) const {
        fn.init(rate, 512); // the block the plugin announces, whatever the host's buffers
        const size_t total = frames.size() / 2;
        for (size_t s = 0; s < segmentStarts.size(); ++s) {
            if (s < seeds.size() && (s == 0 || seeds[s] != seeds[s - 1])) set_seed(seeds[s]);
            for (size_t i = 0; i < table.size(); ++i)
                fn.set_param(static_cast<int32_t>(i), values[s][i]);
            const size_t end = s + 1 < segmentStarts.size() ? segmentStarts[s + 1] : total;
            fn.process(frames.data() + 2 * segmentStarts[s],
                       static_cast<int32_t>(end - segmentStarts[s]));
        }
        fn.shutdown();
        return frames;
    }

    std::vector<float> render(double rate, const std::vector<float>& values,
                              const std::vector<float>& frames, uint64_t seed = 0) const {
        return render(rate, {values}, {0}, frames, {seed});
    }
};

const Reference& reference() {
    static const Reference r;
    return r;
}

// ---- A minimal lilv host. ----

struct UridMap {
    std::vector<std::string> uris;
    LV2_URID_Map map{this, [](LV2_URID_Map_Handle h, const char* uri) -> LV2_URID {
                         auto* self = static_cast<UridMap*>(h);
                         for (size_t i = 0; i < self->uris.size(); ++i)
                             if (self->uris[i] == uri) return static_cast<LV2_URID>(i + 1);
                         self->uris.emplace_back(uri);
                         return static_cast<LV2_URID>(self->uris.size());
                     }};
};

// The host's feature list, optionally announcing a maximum block length.
struct Features {
    UridMap urids;
    int32_t maxBlock;
    LV2_Options_Option options[2];
    LV2_Feature mapFeature{LV2_URID__map, &urids.map};
    LV2_Feature optionsFeature{LV2_OPTIONS__options, options};
    const LV2_Feature* list[3] = {nullptr, nullptr, nullptr};

    explicit Features(int32_t maxBlockLength) : maxBlock(maxBlockLength) {
        if (maxBlock <= 0) return;
        auto map = [&](const char* uri) { return urids.map.map(urids.map.handle, uri); };
        options[0] = {
            LV2_OPTIONS_INSTANCE, 0,        map(LV2_BUF_SIZE__maxBlockLength), sizeof(int32_t),
            map(LV2_ATOM__Int),   &maxBlock};
        options[1] = {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr};
        list[0] = &mapFeature;
        list[1] = &optionsFeature;
    }
};

struct World {
    LilvWorld* world = lilv_world_new();
    const LilvPlugin* plugin = nullptr; // stereo
    const LilvPlugin* mono = nullptr;
    const LilvPlugin* line = nullptr;

    World() {
        LilvNode* bundle = lilv_new_file_uri(world, nullptr, (kBundle + "/").c_str());
        lilv_world_load_bundle(world, bundle);
        lilv_node_free(bundle);
        plugin = find(QUINDLE_LV2_URI);
        mono = find(QUINDLE_LV2_MONO_URI);
        line = find("urn:quindle:quindle-line");
    }
    const LilvPlugin* find(const char* uri_text) {
        LilvNode* uri = lilv_new_uri(world, uri_text);
        const LilvPlugin* p = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri);
        lilv_node_free(uri);
        return p;
    }
    ~World() { lilv_world_free(world); }
};

World& world() {
    static World w;
    return w;
}

enum class Buffers { Separate, InPlace, Crossed };

// One plugin instance with its own port buffers, fed a signal block by block.
// The mono plugin gets the left channel of the signal and gives its output in both.
class Runner {
  public:
    Runner(double rate, std::vector<float> values, int32_t maxBlock = 0,
           Buffers mode = Buffers::Separate, bool mono = false, const float* seed = nullptr,
           uint32_t seedPorts = 1)
        : features_(maxBlock), values_(std::move(values)), mode_(mode),
          layout_(mono ? quindle::lv2::kMono : quindle::lv2::kStereo) {
        instance_ =
            lilv_plugin_instantiate(mono ? world().mono : world().plugin, rate, features_.list);
        if (instance_ == nullptr) return;
        for (uint32_t i = 0; i < values_.size(); ++i)
            lilv_instance_connect_port(instance_, layout_.first_control + i, &values_[i]);
        // Unconnected, the optional seed ports mean 0: seed[k] goes to the k-th of them.
        for (uint32_t k = 0; seed != nullptr && k < seedPorts; ++k)
            lilv_instance_connect_port(instance_, layout_.seed + k, const_cast<float*>(seed + k));
        lilv_instance_activate(instance_);
    }
    ~Runner() {
        if (instance_ == nullptr) return;
        lilv_instance_deactivate(instance_);
        lilv_instance_free(instance_);
    }
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    bool ok() const { return instance_ != nullptr; }
    LilvInstance* instance() { return instance_; }
    std::vector<float>& values() { return values_; }

    // Runs frames [start, start + n) of the interleaved signal and appends the result.
    void run(const std::vector<float>& signal, size_t start, uint32_t n) {
        a_.assign(n, 0.0f);
        b_.assign(n, 0.0f);
        c_.assign(n, 0.0f);
        d_.assign(n, 0.0f);
        float *inL = a_.data(), *inR = b_.data(), *outL = c_.data(), *outR = d_.data();
        if (mode_ == Buffers::InPlace) outL = inL, outR = inR;
        if (mode_ == Buffers::Crossed) outL = inR, outR = inL; // each output aliases an input
        for (uint32_t i = 0; i < n; ++i) {
            inL[i] = signal[2 * (start + i)];
            inR[i] = signal[2 * (start + i) + 1];
        }
        lilv_instance_connect_port(instance_, layout_.in[0], inL);
        lilv_instance_connect_port(instance_, layout_.out[0], outL);
        if (layout_.channels == 2) {
            lilv_instance_connect_port(instance_, layout_.in[1], inR);
            lilv_instance_connect_port(instance_, layout_.out[1], outR);
        }
        lilv_instance_run(instance_, n);
        for (uint32_t i = 0; i < n; ++i) {
            output.push_back(outL[i]);
            output.push_back(layout_.channels == 2 ? outR[i] : outL[i]);
        }
    }

    std::vector<float> output; // interleaved, as the reference writes it

  private:
    Features features_;
    std::vector<float> values_;
    Buffers mode_;
    Layout layout_;
    LilvInstance* instance_ = nullptr;
    std::vector<float> a_, b_, c_, d_;
};

// Block sizes cycled through a run; every entry must fit the announced maximum, if any.
using Blocks = std::vector<uint32_t>;

std::vector<float> render_plugin(double rate, const std::vector<float>& values,
                                 const std::vector<float>& signal, const Blocks& blocks,
                                 int32_t maxBlock = 0, Buffers mode = Buffers::Separate,
                                 bool mono = false, const float* seed = nullptr,
                                 uint32_t seedPorts = 1) {
    Runner r(rate, values, maxBlock, mode, mono, seed, seedPorts);
    if (!r.ok()) return {};
    const size_t frames = signal.size() / 2;
    for (size_t at = 0, k = 0; at < frames; ++k) {
        const auto n =
            static_cast<uint32_t>(std::min<size_t>(blocks[k % blocks.size()], frames - at));
        r.run(signal, at, n);
        at += n;
    }
    return r.output;
}

// A deterministic stereo test signal: two voices of partials with a syllable envelope, a
// quiet stretch for the gate, a loud stretch for the clipper and some noise.
std::vector<float> test_signal(size_t frames, double rate, uint32_t seed = 1) {
    std::vector<float> s(2 * frames);
    uint32_t x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 3.1 * t);
        const double level = (t > 0.4 && t < 0.55) ? 0.002 : (t > 0.9 && t < 1.0) ? 1.8 : 0.6;
        for (int c = 0; c < 2; ++c) {
            const double f0 = c == 0 ? 140.0 : 190.0;
            double v = 0;
            for (int h = 1; h <= 6; ++h) v += std::sin(2 * M_PI * f0 * h * t + c) / h;
            x = x * 1664525u + 1013904223u;
            const double noise = (static_cast<double>(x >> 8) / 16777216.0 - 0.5) * 0.05;
            s[2 * i + static_cast<size_t>(c)] = static_cast<float>(level * env * v * 0.4 + noise);
        }
    }
    return s;
}

// Bit-for-bit equality with the first difference in the message.
::testing::AssertionResult same_bits(const std::vector<float>& got,
                                     const std::vector<float>& want) {
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << got.size() << " samples, expected " << want.size();
    for (size_t i = 0; i < got.size(); ++i)
        if (std::memcmp(&got[i], &want[i], sizeof(float)) != 0)
            return ::testing::AssertionFailure()
                   << "sample " << i << " (frame " << i / 2 << ", " << (i % 2 ? "right" : "left")
                   << ") is " << got[i] << ", expected " << want[i];
    return ::testing::AssertionSuccess();
}

// Parameter values for instance k: defaults with a few parameters spread over their ranges,
// a different few for every k.
std::vector<float> varied_values(int k) {
    std::vector<float> v = reference().defaults();
    const auto& t = reference().table;
    const int n = static_cast<int>(t.size());
    for (int j : {k % n, (k * 7 + 3) % n, (k * 11 + 5) % n}) {
        const auto& p = t[static_cast<size_t>(j)];
        const float frac = static_cast<float>((k * 37 + j * 13) % 100) / 99.0f;
        v[static_cast<size_t>(j)] = p.min + (p.max - p.min) * frac;
    }
    return v;
}

// ---- The bundle as the plugin presents it. ----

// The values of a port's property, as URIs or strings.
std::vector<std::string> port_values(const LilvPlugin* p, const LilvPort* port, const char* pred) {
    LilvNode* n = lilv_new_uri(world().world, pred);
    LilvNodes* values = lilv_port_get_value(p, port, n);
    std::vector<std::string> out;
    LILV_FOREACH(nodes, i, values)
    out.emplace_back(lilv_node_as_string(lilv_nodes_get(values, i)));
    lilv_nodes_free(values);
    lilv_node_free(n);
    return out;
}

bool has(const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

const std::string kUnits = "http://lv2plug.in/ns/extensions/units#";
const std::string kLv2 = "http://lv2plug.in/ns/lv2core#";
const std::string kPortProps = "http://lv2plug.in/ns/ext/port-props#";

// One control port: a control input named, ranged, scaled and described as the module and the
// shared metadata say.
void check_control_port(const LilvPlugin* p, const LilvPort* port, const tesk_param_info& info,
                        const LilvNode* control, const LilvNode* input) {
    LilvWorld* w = world().world;
    const std::string name = info.name;
    SCOPED_TRACE(name);
    const quindle::ParamMeta* meta = quindle::find_metadata(name);
    ASSERT_NE(meta, nullptr);
    EXPECT_TRUE(lilv_port_is_a(p, port, control));
    EXPECT_TRUE(lilv_port_is_a(p, port, input));
    LilvNode* label = lilv_port_get_name(p, port);
    EXPECT_EQ(lilv_node_as_string(label), name);
    lilv_node_free(label);

    LilvNode *def = nullptr, *min = nullptr, *max = nullptr;
    lilv_port_get_range(p, port, &def, &min, &max);
    ASSERT_TRUE(def && min && max);
    // The host reads the literals as floats: they must be the module's floats exactly.
    EXPECT_TRUE(
        same_bits({lilv_node_as_float(min), lilv_node_as_float(max), lilv_node_as_float(def)},
                  {info.min, info.max, info.def}));
    lilv_node_free(def);
    lilv_node_free(min);
    lilv_node_free(max);

    // Units, scale and comment as the shared table says.
    const auto units = port_values(p, port, (kUnits + "unit").c_str());
    if (meta->lv2_unit.empty()) {
        EXPECT_TRUE(units.empty());
    } else if (meta->lv2_unit.starts_with("custom:")) {
        ASSERT_EQ(units.size(), 1u); // a blank node: its symbol is what the CLI shows
        LilvNode* pred = lilv_new_uri(w, (kUnits + "unit").c_str());
        LilvNode* sym = lilv_new_uri(w, (kUnits + "symbol").c_str());
        LilvNodes* unit = lilv_port_get_value(p, port, pred);
        LilvNodes* symbols = lilv_world_find_nodes(w, lilv_nodes_get_first(unit), sym, nullptr);
        ASSERT_EQ(lilv_nodes_size(symbols), 1u);
        EXPECT_EQ(lilv_node_as_string(lilv_nodes_get_first(symbols)), meta->unit);
        lilv_nodes_free(symbols);
        lilv_nodes_free(unit);
        lilv_node_free(sym);
        lilv_node_free(pred);
    } else {
        EXPECT_EQ(units, std::vector<std::string>{kUnits + meta->lv2_unit});
    }
    const auto props = port_values(p, port, (kLv2 + "portProperty").c_str());
    EXPECT_EQ(has(props, kPortProps + "logarithmic"), meta->scale == quindle::Scale::Log);
    EXPECT_EQ(has(props, kLv2 + "integer"), meta->scale == quindle::Scale::Integer);
    EXPECT_EQ(port_values(p, port, "http://www.w3.org/2000/01/rdf-schema#comment"),
              std::vector<std::string>{meta->description});
}

// extra: ports after the seed (the line variant's medium and latency).
void check_ports(const LilvPlugin* p, const Layout& l, uint32_t extra = 0) {
    const auto& table = reference().table;
    ASSERT_EQ(lilv_plugin_get_num_ports(p), 2 * l.channels + table.size() + 3 + extra);

    LilvWorld* w = world().world;
    LilvNode* audio = lilv_new_uri(w, LV2_CORE__AudioPort);
    LilvNode* control = lilv_new_uri(w, LV2_CORE__ControlPort);
    LilvNode* input = lilv_new_uri(w, LV2_CORE__InputPort);
    LilvNode* output = lilv_new_uri(w, LV2_CORE__OutputPort);
    for (uint32_t c = 0; c < l.channels; ++c) {
        EXPECT_TRUE(lilv_port_is_a(p, lilv_plugin_get_port_by_index(p, l.in[c]), audio));
        EXPECT_TRUE(lilv_port_is_a(p, lilv_plugin_get_port_by_index(p, l.in[c]), input));
        EXPECT_TRUE(lilv_port_is_a(p, lilv_plugin_get_port_by_index(p, l.out[c]), audio));
        EXPECT_TRUE(lilv_port_is_a(p, lilv_plugin_get_port_by_index(p, l.out[c]), output));
    }
    for (size_t i = 0; i < table.size(); ++i)
        check_control_port(p, lilv_plugin_get_port_by_index(p, l.first_control + i), table[i],
                           control, input);
    // The seed ports: last, optional, whole numbers from 0, default 0 (the fixed sequence);
    // 24, 24 and 16 bits of the 64-bit seed.
    const struct {
        const char* symbol;
        float max;
    } seeds[] = {{"seed", 16777215.0f}, {"seed_middle", 16777215.0f}, {"seed_high", 65535.0f}};
    for (uint32_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(seeds[k].symbol);
        const LilvPort* seed = lilv_plugin_get_port_by_index(p, l.seed + k);
        ASSERT_NE(seed, nullptr);
        EXPECT_TRUE(lilv_port_is_a(p, seed, control));
        EXPECT_TRUE(lilv_port_is_a(p, seed, input));
        EXPECT_STREQ(lilv_node_as_string(lilv_port_get_symbol(p, seed)), seeds[k].symbol);
        const auto props = port_values(p, seed, (kLv2 + "portProperty").c_str());
        EXPECT_TRUE(has(props, kLv2 + "integer"));
        EXPECT_TRUE(has(props, kLv2 + "connectionOptional"));
        LilvNode *def = nullptr, *min = nullptr, *max = nullptr;
        lilv_port_get_range(p, seed, &def, &min, &max);
        ASSERT_TRUE(def && min && max);
        EXPECT_EQ(lilv_node_as_float(def), 0.0f);
        EXPECT_EQ(lilv_node_as_float(min), 0.0f);
        EXPECT_EQ(lilv_node_as_float(max), seeds[k].max);
        for (LilvNode* n : {def, min, max}) lilv_node_free(n);
    }
    for (LilvNode* n : {audio, control, input, output}) lilv_node_free(n);

    LilvNodes* required = lilv_plugin_get_required_features(p);
    EXPECT_EQ(lilv_nodes_size(required), 0u) << "the plugin must load in any host";
    lilv_nodes_free(required);
    LilvNode* rt = lilv_new_uri(w, LV2_CORE__hardRTCapable);
    LilvNode* broken = lilv_new_uri(w, LV2_CORE__inPlaceBroken);
    // The line variant does not claim it (its chain allocates in soxr at first).
    EXPECT_EQ(lilv_plugin_has_feature(p, rt), extra == 0);
    EXPECT_FALSE(lilv_plugin_has_feature(p, broken));
    lilv_node_free(rt);
    lilv_node_free(broken);

    // The module's "1.0" as LV2's minor.micro, and a licence.
    LilvNode* minor = lilv_new_uri(w, LV2_CORE__minorVersion);
    LilvNode* licence = lilv_new_uri(w, "http://usefulinc.com/ns/doap#license");
    LilvNodes* minors = lilv_plugin_get_value(p, minor);
    LilvNodes* licences = lilv_plugin_get_value(p, licence);
    ASSERT_TRUE(minors && licences);
    tesk_mod_info info{};
    reference().fn.get_info(&info);
    EXPECT_EQ(lilv_node_as_int(lilv_nodes_get_first(minors)), std::atoi(info.version));
    EXPECT_EQ(lilv_nodes_size(licences), 1u);
    lilv_nodes_free(minors);
    lilv_nodes_free(licences);
    lilv_node_free(minor);
    lilv_node_free(licence);
}

TEST(Bundle, StereoPortsMatchTheModuleAndTheMetadata) {
    ASSERT_NE(world().plugin, nullptr) << "no " QUINDLE_LV2_URI " in " << kBundle;
    check_ports(world().plugin, quindle::lv2::kStereo);
}

TEST(Bundle, MonoPortsMatchTheModuleAndTheMetadata) {
    ASSERT_NE(world().mono, nullptr) << "no " QUINDLE_LV2_MONO_URI " in " << kBundle;
    check_ports(world().mono, quindle::lv2::kMono);
}

// ---- One instance against the module. ----

struct LoneCase {
    const char* name;
    double rate;
    int32_t maxBlock; // announced through options (must change nothing); 0: none
    Blocks blocks;
    int variant; // varied_values(variant), or defaults when negative
};

class LoneRun : public ::testing::TestWithParam<LoneCase> {};

TEST_P(LoneRun, MatchesTheModule) {
    const LoneCase& c = GetParam();
    const auto values = c.variant < 0 ? reference().defaults() : varied_values(c.variant);
    const auto signal = test_signal(static_cast<size_t>(c.rate * 1.3), c.rate);
    const auto got = render_plugin(c.rate, values, signal, c.blocks, c.maxBlock);
    ASSERT_FALSE(got.empty()) << "instantiate failed";
    EXPECT_TRUE(same_bits(got, reference().render(c.rate, values, signal)));
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, LoneRun,
    ::testing::Values(LoneCase{"defaults_512", 48000, 0, {512}, -1},
                      LoneCase{"defaults_single_frames", 48000, 0, {1}, -1},
                      // Longer than the plugin's own chunk when the host announces nothing.
                      LoneCase{"uneven_and_long", 48000, 0, {37, 1, 4096, 700, 3}, 2},
                      LoneCase{"host_announces_64", 44100, 64, {64, 17, 64, 1}, 5},
                      LoneCase{"host_announces_20000", 96000, 20000, {20000, 9000, 1}, 9},
                      LoneCase{"rate_22050", 22050, 0, {256}, 13}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Many instances in one process. ----

TEST(Instances, SixteenInterleavedEqualLoneRuns) {
    constexpr int kCount = 16;
    const double rate = 48000;
    const auto signal = test_signal(static_cast<size_t>(rate), rate, 7);
    const Blocks blocks = {512, 1, 37, 1024, 256, 3000};

    std::vector<std::unique_ptr<Runner>> runners;
    for (int k = 0; k < kCount; ++k) {
        runners.push_back(std::make_unique<Runner>(rate, varied_values(k)));
        ASSERT_TRUE(runners.back()->ok()) << "instance " << k << " was refused";
    }
    const size_t frames = signal.size() / 2;
    for (size_t at = 0, b = 0; at < frames; ++b) {
        const auto n =
            static_cast<uint32_t>(std::min<size_t>(blocks[b % blocks.size()], frames - at));
        for (auto& r : runners) r->run(signal, at, n);
        at += n;
    }
    for (int k = 0; k < kCount; ++k) {
        SCOPED_TRACE("instance " + std::to_string(k));
        const auto lone = render_plugin(rate, varied_values(k), signal, blocks);
        EXPECT_TRUE(same_bits(runners[static_cast<size_t>(k)]->output, lone));
        EXPECT_TRUE(same_bits(lone, reference().render(rate, varied_values(k), signal)));
    }
}

// Hosts run different instances on different threads at once (LV2's audio class).
TEST(Instances, SixteenOnThreadsEqualLoneRuns) {
    constexpr int kCount = 16;
    const double rate = 44100;
    const auto signal = test_signal(30000, rate, 13);
    std::vector<std::unique_ptr<Runner>> runners;
    for (int k = 0; k < kCount; ++k) {
        runners.push_back(std::make_unique<Runner>(rate, varied_values(k + 20)));
        ASSERT_TRUE(runners.back()->ok()) << "instance " << k << " was refused";
    }
    std::vector<std::thread> threads;
    for (auto& r : runners)
        threads.emplace_back([&signal, runner = r.get()] {
            for (size_t at = 0; at < 30000; at += 300) runner->run(signal, at, 300);
        });
    for (auto& t : threads) t.join();
    for (int k = 0; k < kCount; ++k) {
        SCOPED_TRACE("instance " + std::to_string(k));
        EXPECT_TRUE(same_bits(runners[static_cast<size_t>(k)]->output,
                              reference().render(rate, varied_values(k + 20), signal)));
    }
}

// The host may hand the same buffer as input and output (no lv2:inPlaceBroken).
TEST(Instances, AliasedBuffersEqualSeparateOnes) {
    const double rate = 48000;
    const auto signal = test_signal(24000, rate, 3);
    const auto values = varied_values(4);
    // Runs longer than the plugin's chunk make it write outputs before it has read all inputs.
    const Blocks blocks = {1500, 333};
    const auto separate = render_plugin(rate, values, signal, blocks, 0, Buffers::Separate);
    ASSERT_TRUE(same_bits(separate, reference().render(rate, values, signal)));
    for (Buffers mode : {Buffers::InPlace, Buffers::Crossed}) {
        SCOPED_TRACE(mode == Buffers::InPlace ? "in place" : "crossed");
        EXPECT_TRUE(same_bits(render_plugin(rate, values, signal, blocks, 0, mode), separate));
    }
}

// A control value changed between runs applies from the next run on, like set_param between
// two blocks of the module.
TEST(Instances, ControlChangesApplyFromTheNextRun) {
    const double rate = 48000;
    const auto signal = test_signal(30000, rate, 5);
    Runner r(rate, reference().defaults());
    ASSERT_TRUE(r.ok());
    std::vector<std::vector<float>> segments = {reference().defaults()};
    std::vector<size_t> starts = {0};
    for (size_t at = 0; at < 30000; at += 1000) {
        if (at > 0 && at % 5000 == 0) {
            auto v = varied_values(static_cast<int>(at / 5000));
            r.values() = v;
            segments.push_back(v);
            starts.push_back(at);
        }
        r.run(signal, at, 1000);
    }
    EXPECT_TRUE(same_bits(r.output, reference().render(rate, segments, starts, signal)));
}

// Deactivating and activating again restarts the effect: the second run equals a fresh one.
TEST(Instances, ReactivationRestartsTheEffect) {
    const double rate = 48000;
    const auto signal = test_signal(20000, rate, 9);
    const auto values = varied_values(6);
    Runner r(rate, values);
    ASSERT_TRUE(r.ok());
    r.run(signal, 0, 20000);
    lilv_instance_deactivate(r.instance());
    lilv_instance_activate(r.instance());
    r.output.clear();
    for (size_t at = 0; at < 20000; at += 500) r.run(signal, at, 500);
    EXPECT_TRUE(same_bits(r.output, reference().render(rate, values, signal)));
}

// Where no further private copy can be loaded, instantiate refuses with a message; the
// instances it did create stay independent.
TEST(InstancesDeathTest, RefusedWhenNoCopyCanBeLoaded) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const double rate = 48000;
            const auto signal = test_signal(8000, rate, 11);
            std::vector<std::unique_ptr<Runner>> runners;
            rlimit saved{};
            getrlimit(RLIMIT_NOFILE, &saved);
            // Room for a few copies beyond the descriptors already open.
            int open = 0;
            for (int fd = 0; fd < 4096; ++fd) open += fcntl(fd, F_GETFD) != -1;
            rlimit tight = saved;
            tight.rlim_cur = static_cast<rlim_t>(open + 12);
            setrlimit(RLIMIT_NOFILE, &tight);
            bool refused = false;
            for (int k = 0; k < 64 && !refused; ++k) {
                runners.push_back(std::make_unique<Runner>(rate, varied_values(k)));
                refused = !runners.back()->ok();
            }
            setrlimit(RLIMIT_NOFILE, &saved); // sanitizer runtimes need descriptors of their own
            if (!refused || runners.size() < 2) std::exit(2);
            runners.pop_back();
            for (auto& r : runners) r->run(signal, 0, 8000);
            for (size_t k = 0; k < runners.size(); ++k)
                if (!same_bits(
                        runners[k]->output,
                        reference().render(rate, varied_values(static_cast<int>(k)), signal)))
                    std::exit(3);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "quindle.lv2: cannot .*libquindle-seeded.so");
}

// ---- Mono, seeds and rates. ----

// The mono plugin renders what `quindle render` renders for a mono file: the input in both
// channels of the module, the output their average in float.
TEST(Mono, EqualsTheModuleWithBothChannelsFolded) {
    const double rate = 44100;
    auto signal = test_signal(40000, rate, 17);
    for (size_t i = 0; i < signal.size(); i += 2) signal[i + 1] = signal[i];
    for (int variant : {-1, 3, 8}) {
        SCOPED_TRACE("variant " + std::to_string(variant));
        const auto values = variant < 0 ? reference().defaults() : varied_values(variant);
        const auto got =
            render_plugin(rate, values, signal, {512, 77, 2048}, 0, Buffers::Separate, true);
        ASSERT_FALSE(got.empty()) << "instantiate failed";
        auto want = reference().render(rate, values, signal);
        for (size_t i = 0; i < want.size(); i += 2)
            want[i] = want[i + 1] = 0.5f * (want[i] + want[i + 1]);
        EXPECT_TRUE(same_bits(got, want));
    }
    // In place, as a mono track's host may run it.
    EXPECT_TRUE(same_bits(
        render_plugin(rate, varied_values(3), signal, {300}, 0, Buffers::InPlace, true),
        render_plugin(rate, varied_values(3), signal, {300}, 0, Buffers::Separate, true)));
}

// The Seed port gives the module's seeded sequence; 0 and an unconnected port the fixed one;
// the port's value is rounded and limited like a whole-number control.
TEST(Seed, GivesTheModulesSeededSequence) {
    const double rate = 48000;
    const auto signal = test_signal(48000, rate, 19);
    // Busy enough that the random events show: static, dropouts, pops, jitter, chatter.
    const auto values = reference().values({{"Static Density", 40.0f},
                                            {"Connection Amount", 0.6f},
                                            {"Pop Amount", 0.5f},
                                            {"Clock Jitter", 1.0f},
                                            {"Gate Chatter", 0.5f}});
    const auto fixed = reference().render(rate, values, signal);
    EXPECT_TRUE(same_bits(render_plugin(rate, values, signal, {512}), fixed));
    struct Case {
        float port;
        uint64_t seed;
    };
    for (const Case c :
         {Case{0.0f, 0}, Case{1.0f, 1}, Case{12345.0f, 12345}, Case{2.4f, 2},
          Case{16777215.0f, 16777215}, Case{1e9f, 16777215}, Case{-5.0f, 0}, Case{NAN, 0}}) {
        SCOPED_TRACE("port " + std::to_string(c.port));
        const float port = c.port;
        const auto got =
            render_plugin(rate, values, signal, {512, 100}, 0, Buffers::Separate, false, &port);
        EXPECT_TRUE(same_bits(got, reference().render(rate, values, signal, c.seed)));
    }
    const float one = 1.0f, two = 2.0f;
    EXPECT_FALSE(
        same_bits(render_plugin(rate, values, signal, {512}, 0, Buffers::Separate, false, &one),
                  render_plugin(rate, values, signal, {512}, 0, Buffers::Separate, false, &two)))
        << "two seeds gave the same take";
}

// The three seed ports together give any 64-bit seed, as a batch logs it: Seed + Seed Middle *
// 2^24 + Seed High * 2^48, each part rounded and limited to its own range.
TEST(Seed, ThreePortsGiveA64BitSeed) {
    const double rate = 44100;
    const auto signal = test_signal(30000, rate, 29);
    const auto values = reference().values({{"Static Density", 40.0f},
                                            {"Connection Amount", 0.6f},
                                            {"Pop Amount", 0.5f},
                                            {"Gate Chatter", 0.5f}});
    struct Case {
        float ports[3];
        uint64_t seed;
    };
    for (const Case& c : {
             // 11409396526365357622, a seed a batch gives a file.
             Case{{9778742.0f, 5353711.0f, 40534.0f}, 11409396526365357622ull},
             Case{{0.0f, 1.0f, 0.0f}, 1ull << 24},
             Case{{0.0f, 0.0f, 1.0f}, 1ull << 48},
             Case{{16777215.0f, 16777215.0f, 65535.0f}, ~0ull},
             // Each part is limited on its own: no carry into the next.
             Case{{3.0f, 1e9f, 1e9f}, 3 | (0xFFFFFFull << 24) | (0xFFFFull << 48)},
             Case{{2.4f, NAN, -7.0f}, 2},
         }) {
        SCOPED_TRACE(std::to_string(c.seed));
        const auto got =
            render_plugin(rate, values, signal, {512, 77}, 0, Buffers::Separate, false, c.ports, 3);
        EXPECT_TRUE(same_bits(got, reference().render(rate, values, signal, c.seed)));
    }
    // The mono plugin has the same three ports.
    const Case big{{9778742.0f, 5353711.0f, 40534.0f}, 11409396526365357622ull};
    auto both = signal;
    for (size_t i = 0; i < both.size(); i += 2) both[i + 1] = both[i];
    auto want = reference().render(rate, values, both, big.seed);
    for (size_t i = 0; i < want.size(); i += 2)
        want[i] = want[i + 1] = 0.5f * (want[i] + want[i + 1]);
    EXPECT_TRUE(same_bits(
        render_plugin(rate, values, signal, {512}, 0, Buffers::Separate, true, big.ports, 3),
        want));
}

// A new seed applies from the next run, and only when it changes (a steady seed is not
// re-applied, which would restart the sequence every block).
TEST(Seed, AChangeAppliesFromTheNextRun) {
    const double rate = 48000;
    const auto signal = test_signal(30000, rate, 23);
    const auto values =
        reference().values({{"Static Density", 40.0f}, {"Connection Amount", 0.6f}});
    float seed = 7.0f;
    Runner r(rate, values, 0, Buffers::Separate, false, &seed);
    ASSERT_TRUE(r.ok());
    for (size_t at = 0; at < 30000; at += 1000) {
        if (at == 12000) seed = 99.0f;
        r.run(signal, at, 1000);
    }
    EXPECT_TRUE(same_bits(r.output,
                          reference().render(rate, {values, values}, {0, 12000}, signal, {7, 99})));
}

// A rate the module would replace by 48 kHz, or none an audio format has, is refused with a
// message instead of running the effect at the wrong rate.
TEST(Rates, InstantiateRefusesRatesTheModuleWouldReplace) {
    for (const LilvPlugin* p : {world().plugin, world().mono}) {
        for (double rate : {0.0, -48000.0, static_cast<double>(NAN), 1000.0, 999.5, 1e10,
                            static_cast<double>(INFINITY), 1536001.0}) {
            SCOPED_TRACE("rate " + std::to_string(rate));
            testing::internal::CaptureStderr();
            LilvInstance* in = lilv_plugin_instantiate(p, rate, nullptr);
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(in, nullptr);
            if (in != nullptr) lilv_instance_free(in);
            EXPECT_NE(err.find("quindle.lv2: cannot run at a sample rate of"), std::string::npos)
                << err;
        }
        for (double rate : {1001.0, 8000.0, 1536000.0}) {
            LilvInstance* in = lilv_plugin_instantiate(p, rate, nullptr);
            EXPECT_NE(in, nullptr) << rate;
            if (in != nullptr) lilv_instance_free(in);
        }
    }
}

// A host that gives no bundle path, or a relative one, must not make the plugin load a
// libquindle-seeded.so from the current folder: instantiate refuses with a message.
// ---- The line variant (its output against the CLI: tests/line_compare.py) ----

// One instance of the line variant with these medium ports, fed blocks of `block` frames of a
// mono signal, in place or not; the latency it reported.
struct LineRender {
    std::vector<float> out;
    float latency = -1;
};
LineRender render_line(const std::vector<float>& mono, std::vector<float> medium, uint32_t block,
                       bool inPlace, const std::vector<float>* changeAt = nullptr,
                       double rate = 48000) {
    LineRender r;
    Features features(0);
    LilvInstance* inst = lilv_plugin_instantiate(world().line, rate, features.list);
    if (inst == nullptr) return r;
    std::vector<float> values = reference().defaults();
    for (uint32_t i = 0; i < values.size(); ++i)
        lilv_instance_connect_port(inst, quindle::lv2::kLine.first_control + i, &values[i]);
    for (uint32_t k = 0; k < quindle::lv2::kLineMediumPorts; ++k)
        lilv_instance_connect_port(inst, quindle::lv2::kLineMediumRate + k, &medium[k]);
    lilv_instance_connect_port(inst, quindle::lv2::kLineLatency, &r.latency);
    lilv_instance_activate(inst);
    std::vector<float> a(block), b(block);
    for (size_t at = 0; at < mono.size(); at += block) {
        const auto n = static_cast<uint32_t>(std::min<size_t>(block, mono.size() - at));
        // Another channel from the middle on: the chain is built afresh at that run.
        if (changeAt != nullptr && at >= mono.size() / 2) medium = *changeAt;
        std::copy(mono.begin() + static_cast<std::ptrdiff_t>(at),
                  mono.begin() + static_cast<std::ptrdiff_t>(at + n), a.begin());
        float* o = inPlace ? a.data() : b.data();
        lilv_instance_connect_port(inst, quindle::lv2::kLine.in[0], a.data());
        lilv_instance_connect_port(inst, quindle::lv2::kLine.out[0], o);
        lilv_instance_run(inst, n);
        r.out.insert(r.out.end(), o, o + n);
    }
    lilv_instance_deactivate(inst);
    lilv_instance_free(inst);
    return r;
}

TEST(Line, PortsAndLatency) {
    ASSERT_NE(world().line, nullptr) << "the bundle has no line variant";
    const LilvPlugin* p = world().line;
    ASSERT_EQ(lilv_plugin_get_num_ports(p), quindle::lv2::kLineLatency + 1);
    const LilvPort* latency = lilv_plugin_get_port_by_index(p, quindle::lv2::kLineLatency);
    EXPECT_TRUE(has(port_values(p, latency, (kLv2 + "designation").c_str()), kLv2 + "latency"));
    EXPECT_TRUE(
        has(port_values(p, latency, (kLv2 + "portProperty").c_str()), kLv2 + "reportsLatency"));
    // Mono audio, the parameters and the seed as in Quindle Mono.
    check_ports(p, quindle::lv2::kLine, quindle::lv2::kLineMediumPorts + 1);
}

TEST(Line, BlockSizesAndBuffersDoNotChangeTheOutput) {
    auto signal = test_signal(48000 * 2, 48000, 23);
    std::vector<float> mono;
    for (size_t i = 0; i < signal.size(); i += 2) mono.push_back(signal[i]);
    // (rate, codec, opus bit rate, line): telephone, GSM at 48 kHz, Opus at 16 kHz, none.
    const std::vector<std::vector<float>> media = {
        {8000, 1, 16000, 2}, {0, 3, 16000, 0}, {16000, 4, 12000, 0}, {0, 0, 16000, 0}};
    for (const auto& medium : media) {
        SCOPED_TRACE("medium rate " + std::to_string(medium[0]) + ", codec " +
                     std::to_string(medium[1]));
        const LineRender first = render_line(mono, medium, 512, false);
        ASSERT_EQ(first.out.size(), mono.size()) << "instantiate failed";
        const bool none = medium[0] == 0 && medium[1] == 0 && medium[3] == 0;
        EXPECT_EQ(first.latency == 0, none) << first.latency;
        // The latency is silence, what follows is not.
        const auto lat = static_cast<size_t>(first.latency);
        EXPECT_TRUE(std::all_of(first.out.begin(), first.out.begin() + static_cast<long>(lat),
                                [](float v) { return v == 0.0f; }));
        EXPECT_TRUE(std::any_of(first.out.begin() + static_cast<long>(lat), first.out.end(),
                                [](float v) { return v != 0.0f; }));
        for (uint32_t block : {1u, 37u, 4096u})
            EXPECT_TRUE(same_bits(render_line(mono, medium, block, block == 37).out, first.out))
                << "blocks of " << block;
    }
}

TEST(Line, AMediumChangeRebuildsTheChainAtTheNextRun) {
    auto signal = test_signal(48000, 48000, 29);
    std::vector<float> mono;
    for (size_t i = 0; i < signal.size(); i += 2) mono.push_back(signal[i]);
    const std::vector<float> telephone = {8000, 1, 16000, 2}, gsm = {0, 3, 16000, 0};
    const LineRender changed = render_line(mono, telephone, 480, false, &gsm);
    const LineRender plain = render_line(mono, gsm, 480, false);
    ASSERT_EQ(changed.out.size(), mono.size());
    EXPECT_EQ(changed.latency, plain.latency); // the new channel's latency, reported
    // From the change on, the output is a fresh start of the GSM channel on the second half.
    const size_t half = (mono.size() / 2 + 479) / 480 * 480;
    const std::vector<float> rest(mono.begin() + static_cast<long>(half), mono.end());
    const LineRender fresh = render_line(rest, gsm, 480, false);
    EXPECT_TRUE(same_bits(
        std::vector<float>(changed.out.begin() + static_cast<long>(half), changed.out.end()),
        fresh.out));
}

// The channel's stages run at whole rates only: at a fractional one the plugin says so and gives
// silence, never the signal without its channel.
TEST(Line, AFractionalRateGivesSilenceAndAMessage) {
    std::vector<float> mono(4096, 0.25f);
    testing::internal::CaptureStderr();
    const LineRender r = render_line(mono, {8000, 1, 16000, 2}, 512, false, nullptr, 44100.5);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(r.out.size(), mono.size());
    EXPECT_TRUE(std::all_of(r.out.begin(), r.out.end(), [](float v) { return v == 0.0f; }));
    EXPECT_EQ(r.latency, 0.0f);
    EXPECT_NE(err.find("whole rates only"), std::string::npos) << err;
}

TEST(Bundle, InstantiateRefusesANullOrRelativeBundlePath) {
    void* plugin = dlopen((kBundle + "/quindle_lv2.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(plugin, nullptr) << dlerror();
    const auto entry = reinterpret_cast<LV2_Descriptor_Function>(dlsym(plugin, "lv2_descriptor"));
    ASSERT_NE(entry, nullptr);
    const LV2_Descriptor* d = entry(0);
    ASSERT_NE(d, nullptr);
    // A working module in the current folder, which the old lookup would have taken.
    char dir[] = "/tmp/quindle-lv2-cwd-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string copy = std::string(dir) + "/libquindle-seeded.so";
    ASSERT_EQ(std::system(("cp " + kBundle + "/libquindle-seeded.so " + copy).c_str()), 0);
    char old_cwd[4096];
    ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
    ASSERT_EQ(chdir(dir), 0);
    const LV2_Feature* none[] = {nullptr};
    for (const char* bundle : {static_cast<const char*>(nullptr), "", ".", "quindle.lv2/"}) {
        SCOPED_TRACE(bundle ? bundle : "(null)");
        testing::internal::CaptureStderr();
        LV2_Handle h = d->instantiate(d, 48000.0, bundle, none);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(h, nullptr);
        if (h != nullptr) d->cleanup(h);
        EXPECT_NE(err.find("an absolute one is needed"), std::string::npos) << err;
    }
    // The bundle's own absolute path still works.
    LV2_Handle h = d->instantiate(d, 48000.0, (kBundle + "/").c_str(), none);
    EXPECT_NE(h, nullptr);
    if (h != nullptr) d->cleanup(h);
    ASSERT_EQ(chdir(old_cwd), 0);
    std::remove(copy.c_str());
    rmdir(dir);
    dlclose(plugin);
}

} // namespace
