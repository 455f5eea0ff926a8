// The instance loader on its own: private copies of both libraries keep separate state, a
// descriptor number reused after a copy is gone never hands back an old image, what is not
// the module is refused with its path named, and the descriptor limit gives a clean refusal.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quindle_loader.h"

namespace {

const char* const kPlain = QUINDLE_LIBRARY_PATH;
const char* const kSeeded = QUINDLE_SEEDED_LIBRARY_PATH;

struct Free {
    void operator()(quindle_instance* i) const { quindle_instance_free(i); }
};
using Instance = std::unique_ptr<quindle_instance, Free>;

Instance load(const char* path) {
    char error[512] = "";
    Instance i(quindle_instance_load(path, error, sizeof error));
    EXPECT_TRUE(i) << error;
    return i;
}

// A short stereo signal with enough level for every stage to act.
std::vector<float> signal(size_t frames) {
    std::vector<float> s(2 * frames);
    for (size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        s[2 * i] = static_cast<float>(0.6 * std::sin(2 * M_PI * 220 * t));
        s[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * M_PI * 330 * t + 1));
    }
    return s;
}

// Renders in blocks of 480 with one parameter changed from its default.
std::vector<float> render(const tesk_mod_api& m, int32_t param, float value,
                          std::vector<float> frames) {
    EXPECT_EQ(m.init(48000, QUINDLE_REFERENCE_MAX_BLOCK), 1);
    m.set_param(param, value);
    for (size_t at = 0; at < frames.size() / 2; at += 480) m.process(frames.data() + 2 * at, 480);
    m.shutdown();
    return frames;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

class BothLibraries : public ::testing::TestWithParam<const char*> {};

TEST_P(BothLibraries, CopiesKeepSeparateState) {
    Instance a = load(GetParam()), b = load(GetParam());
    ASSERT_TRUE(a && b);
    const tesk_mod_api& ma = *quindle_instance_api(a.get());
    const tesk_mod_api& mb = *quindle_instance_api(b.get());
    EXPECT_NE(ma.set_param, mb.set_param) << "both instances run the same image";
    ASSERT_EQ(ma.init(48000, 64), 1);
    ASSERT_EQ(mb.init(48000, 64), 1);
    ma.set_param(27, 0.25f);
    EXPECT_EQ(ma.get_param(27), 0.25f);
    EXPECT_EQ(mb.get_param(27), 1.0f) << "a's Mix reached b";
}

// Two instances processing alternately give what each gives alone.
TEST_P(BothLibraries, InterleavedInstancesEqualLoneOnes) {
    const std::vector<float> in = signal(48000);
    std::vector<float> lone[2];
    for (int k = 0; k < 2; ++k) {
        Instance i = load(GetParam());
        ASSERT_TRUE(i);
        lone[k] = render(*quindle_instance_api(i.get()), 21, k ? 1.0f : 0.0f, in);
    }
    ASSERT_FALSE(same_bits(lone[0], lone[1])) << "the two settings must differ to prove anything";

    Instance a = load(GetParam()), b = load(GetParam());
    ASSERT_TRUE(a && b);
    const tesk_mod_api* m[2] = {quindle_instance_api(a.get()), quindle_instance_api(b.get())};
    std::vector<float> out[2] = {in, in};
    for (int k = 0; k < 2; ++k) {
        ASSERT_EQ(m[k]->init(48000, QUINDLE_REFERENCE_MAX_BLOCK), 1);
        m[k]->set_param(21, k ? 1.0f : 0.0f);
    }
    for (size_t at = 0; at < in.size() / 2; at += 480)
        for (int k = 0; k < 2; ++k) m[k]->process(out[k].data() + 2 * at, 480);
    EXPECT_TRUE(same_bits(out[0], lone[0]));
    EXPECT_TRUE(same_bits(out[1], lone[1]));
}

// Only the seeded library has a seed; seed 0 is the fixed sequence, another seed another take.
TEST_P(BothLibraries, SeedFunctionOnlyInTheSeededLibrary) {
    Instance i = load(GetParam());
    ASSERT_TRUE(i);
    const quindle_set_seed_fn seed = quindle_instance_set_seed(i.get());
    const bool seeded = std::string(GetParam()) == kSeeded;
    ASSERT_EQ(seed != nullptr, seeded);
    if (!seeded) return;

    Instance plain = load(kPlain);
    ASSERT_TRUE(plain);
    const std::vector<float> in = signal(48000);
    const std::vector<float> fixed = render(*quindle_instance_api(plain.get()), 12, 40.0f, in);
    const tesk_mod_api& m = *quindle_instance_api(i.get());
    std::vector<float> take[3];
    for (uint64_t s : {0u, 1u, 2u}) {
        std::vector<float> out = in;
        ASSERT_EQ(m.init(48000, QUINDLE_REFERENCE_MAX_BLOCK), 1);
        seed(s);
        m.set_param(12, 40.0f); // dense static: the draws show at once
        for (size_t at = 0; at < in.size() / 2; at += 480) m.process(out.data() + 2 * at, 480);
        take[s] = out;
    }
    EXPECT_TRUE(same_bits(take[0], fixed)) << "seed 0 must be libquindle.so's sequence";
    EXPECT_FALSE(same_bits(take[1], fixed));
    EXPECT_FALSE(same_bits(take[1], take[2]));
}

INSTANTIATE_TEST_SUITE_P(Loader, BothLibraries, ::testing::Values(kPlain, kSeeded),
                         [](const auto& info) {
                             return std::string(info.param) == kSeeded ? "seeded" : "plain";
                         });

// The file name an image was loaded under (/proc/self/fd/N).
std::string image_name(const tesk_mod_api& m) {
    Dl_info info{};
    void* address;
    std::memcpy(&address, &m.init, sizeof address);
    return dladdr(address, &info) != 0 && info.dli_fname ? info.dli_fname : "";
}

// An image that outlives its instance (here: the test holds a handle of its own, as a host
// that dlopens the same name would) keeps its /proc/self/fd/N name after the descriptor is
// closed. A new instance whose memory file lands on N must still get a fresh image.
TEST(Loader, ReusedDescriptorNumberGivesAFreshImage) {
    Instance a = load(kPlain);
    ASSERT_TRUE(a);
    const tesk_mod_api& ma = *quindle_instance_api(a.get());
    ASSERT_EQ(ma.init(48000, 64), 1);
    ma.set_param(27, 0.25f);
    const std::string name = image_name(ma);
    ASSERT_EQ(name.rfind("/proc/self/fd/", 0), 0u) << name;
    void* kept = dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(kept, nullptr);
    a.reset(); // the descriptor is closed; the image stays resident under its old name

    Instance b = load(kPlain);
    ASSERT_TRUE(b);
    const tesk_mod_api& mb = *quindle_instance_api(b.get());
    EXPECT_NE(image_name(mb), name) << "the new copy took the resident image's name";
    EXPECT_NE(dlsym(kept, "tesk_mod_set_param"),
              dlsym(quindle_instance_handle(b.get()), "tesk_mod_set_param"));
    EXPECT_EQ(mb.get_param(27), 0.0f) << "not a fresh image: it has been initialised before";
    ASSERT_EQ(mb.init(48000, 64), 1);
    EXPECT_EQ(mb.get_param(27), 1.0f);
    dlclose(kept);
}

TEST(Loader, RefusesWhatIsNotTheModule) {
    struct Case {
        std::string path, expected;
    };
    const std::string dir = QUINDLE_TEST_DIR;
    const Case cases[] = {
        {dir + "/does-not-exist.so", "cannot open"},
        {QUINDLE_TEST_SOURCE, "cannot load a private copy"}, // not an ELF file
        {dir, "cannot copy"},                                // a folder opens but cannot be read
        {QUINDLE_FAKE_PARTIAL, "lacks tesk_mod_ entry points"},
        {QUINDLE_FAKE_ABI2, "speaks module ABI 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        char error[512] = "";
        EXPECT_EQ(quindle_instance_load(c.path.c_str(), error, sizeof error), nullptr);
        EXPECT_NE(std::string(error).find(c.expected), std::string::npos) << error;
        EXPECT_NE(std::string(error).find(c.path), std::string::npos) << error;
    }
    // No room for the reason, or no path: refused all the same, nothing written out of bounds.
    char tiny[8] = "xxxxxxx";
    EXPECT_EQ(quindle_instance_load("/nonexistent", tiny, 4), nullptr);
    EXPECT_STREQ(tiny, "can");
    EXPECT_EQ(quindle_instance_load("/nonexistent", nullptr, 0), nullptr);
    char error[64] = "";
    EXPECT_EQ(quindle_instance_load(nullptr, error, sizeof error), nullptr);
    EXPECT_STREQ(error, "no module path given");
    quindle_instance_free(nullptr);
}

// Hosts create instances from several threads (one per track, say).
TEST(Loader, ConcurrentLoadsGiveDistinctImages) {
    constexpr int kThreads = 8, kEach = 6;
    std::vector<Instance> made(kThreads * kEach);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&made, t] {
            for (int k = 0; k < kEach; ++k) {
                const int slot = t * kEach + k;
                made[static_cast<size_t>(slot)] = load(t % 2 ? kSeeded : kPlain);
            }
        });
    for (auto& t : threads) t.join();
    std::vector<void*> seen;
    for (const Instance& i : made) {
        ASSERT_TRUE(i);
        void* p;
        const auto set = quindle_instance_api(i.get())->set_param;
        std::memcpy(&p, &set, sizeof p);
        for (void* q : seen) ASSERT_NE(p, q) << "two instances share an image";
        seen.push_back(p);
    }
}

// At the descriptor limit a load fails with the reason; the instances made before still work.
TEST(LoaderDeathTest, DescriptorLimitRefusesCleanly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            rlimit saved{};
            getrlimit(RLIMIT_NOFILE, &saved);
            int open = 0;
            for (int fd = 0; fd < 4096; ++fd) open += fcntl(fd, F_GETFD) != -1;
            rlimit tight = saved;
            tight.rlim_cur = static_cast<rlim_t>(open + 10);
            setrlimit(RLIMIT_NOFILE, &tight);
            std::vector<quindle_instance*> made;
            char error[512] = "";
            for (int k = 0; k < 64; ++k) {
                quindle_instance* i = quindle_instance_load(kPlain, error, sizeof error);
                if (i == nullptr) break;
                made.push_back(i);
            }
            setrlimit(RLIMIT_NOFILE, &saved);
            std::fprintf(stderr, "%zu made, then: %s\n", made.size(), error);
            if (made.size() < 2 || made.size() == 64) std::exit(2);
            const std::vector<float> in = signal(9600);
            const std::vector<float> want = render(*quindle_instance_api(made[0]), 27, 0.5f, in);
            for (quindle_instance* i : made)
                if (!same_bits(render(*quindle_instance_api(i), 27, 0.5f, in), want)) std::exit(3);
            for (quindle_instance* i : made) quindle_instance_free(i);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "made, then: cannot .*Too many open files");
}

} // namespace
