// libquindle-seeded.so as a host sees it: the same module plus one entry point, and without a
// call to it the very output of libquindle.so.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "golden_cases.h"
#include "host.h"

namespace {

using SetSeed = quindle_set_seed_fn;

SetSeed set_seed_of(const Module& m) {
    return quindle_instance_set_seed(m.instance);
}

std::set<std::string> exported(const char* path) {
    const std::string cmd = std::string("nm -D --defined-only --extern-only ") + path;
    FILE* p = popen(cmd.c_str(), "r");
    std::set<std::string> names;
    char line[512];
    while (p && std::fgets(line, sizeof line, p)) {
        char addr[64], type[8], name[400];
        // "A" is the symbol version node's own entry, not an export.
        if (std::sscanf(line, "%63s %7s %399s", addr, type, name) == 3 &&
            std::string(type) != "A") {
            std::string n = name;
            names.insert(n.substr(0, n.find('@'))); // a version node is not part of the name
        }
    }
    if (p) pclose(p);
    return names;
}

TEST(Seeded, ExportsTheEightAndTheSeed) {
    std::set<std::string> want = exported(QUINDLE_LIBRARY_PATH);
    ASSERT_EQ(want.size(), 8u);
    want.insert("tesk_mod_set_seed");
    EXPECT_EQ(exported(QUINDLE_SEEDED_LIBRARY_PATH), want);
}

// No call, and a call with seed 0 after each init, both give libquindle.so's golden runs.
TEST(Seeded, WithoutASeedTheGoldenRunsAreUnchanged) {
    const std::map<std::string, std::string> want = read_golden(QUINDLE_GOLDEN_FILE);
    ASSERT_EQ(want.size(), kGoldenCases.size());
    for (const bool seedZero : {false, true}) {
        Module m(QUINDLE_SEEDED_LIBRARY_PATH);
        const SetSeed seed = set_seed_of(m);
        ASSERT_NE(seed, nullptr);
        auto init = [&](double sr, int32_t block) {
            const int32_t ok = m.init(sr, block);
            if (seedZero) seed(0);
            return ok;
        };
        for (const GoldenCase& c : kGoldenCases)
            EXPECT_EQ(want.at(c.name), golden_hex(golden_run(c, init, m.set_param, m.process)))
                << c.name << (seedZero ? " with seed 0" : " without a seed");
    }
}

// A seed is a take: the same after every init and however the run is cut, another for
// another seed, and gone again after an init without one.
TEST(Seeded, ASeedIsReproducibleAndDiffersFromOthers) {
    const std::vector<float> in = speech(48000);
    Module m(QUINDLE_SEEDED_LIBRARY_PATH);
    const SetSeed seed = set_seed_of(m);
    auto render = [&](uint64_t s, int32_t block) {
        m.init(48000.0, QUINDLE_REFERENCE_MAX_BLOCK);
        for (const ParamValue& p : kBusy) m.set_param(p.index, p.value);
        if (s != 0) seed(s);
        std::vector<float> buf = in;
        for (int32_t at = 0; at < 48000; at += block)
            m.process(buf.data() + 2 * at, std::min(block, 48000 - at));
        return buf;
    };
    const std::vector<float> fixed = render(0, 512), a = render(1, 512);
    EXPECT_TRUE(same_bits(render(1, 1), a));
    EXPECT_TRUE(same_bits(render(1, 4096), a));
    EXPECT_FALSE(same_bits(a, fixed));
    EXPECT_FALSE(same_bits(render(2, 512), a));
    EXPECT_TRUE(same_bits(render(0, 512), fixed));
    for (uint64_t s : {uint64_t{3}, UINT64_MAX, uint64_t{1} << 63})
        EXPECT_FALSE(same_bits(render(s, 512), fixed)) << s;
}

} // namespace
