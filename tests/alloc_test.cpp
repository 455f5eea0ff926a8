// The delay line's memory: a refused request leaves a released instance, and a line sized for an
// absurd but accepted rate costs address space, not resident memory, until it is written.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "whitebox.h"

namespace {

// The sanitizers' allocators abort on a refused request and shadow what they hand out, so the
// refusal and the resident-memory figure are checked in the plain build only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

struct Statm {
    long size = 0, resident = 0; // pages
};

Statm statm() {
    Statm s;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &s.size, &s.resident) != 2) s = {};
        std::fclose(f);
    }
    return s;
}

TEST(Allocation, RefusedLineLeavesAReleasedInstance) {
    if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator aborts instead of refusing";
    ASSERT_EQ(tesk_mod_init(48000.0, 512), 1);
    tesk_mod_set_param(0, 3.5f);
    // An address-space limit a little above what the process holds refuses the 960 MB line.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
    const long page = sysconf(_SC_PAGESIZE);
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(statm().size * page) + (256u << 20);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
    const int32_t result = tesk_mod_init(1e9, 256);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &old), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(gJitterBuf, nullptr);
    EXPECT_EQ(gSampleRate, 1e9); // the steps before the request took effect
    EXPECT_EQ(gMaxBlock, 256);
    EXPECT_EQ(gJitterCap, 120000000 + 256 + 32);
    for (int32_t i = 0; i < ParamCount; ++i) EXPECT_EQ(tesk_mod_get_param(i), kParamRanges[i].def);
    std::vector<float> buf = {0.1f, 0.2f, -0.3f, 0.4f};
    const std::vector<float> orig = buf;
    tesk_mod_process(buf.data(), 2);
    EXPECT_EQ(buf, orig);
    ASSERT_EQ(tesk_mod_init(48000.0, 512), 1); // a later init recovers
    tesk_mod_process(buf.data(), 2);
    EXPECT_NE(buf, orig);
    tesk_mod_shutdown();
}

// 1.7e10 Hz still fits the int32 frame count: a 16 GB line that the kernel hands out as zero
// pages. Only the frames written (here a second of them) become resident.
TEST(Allocation, HugeLineCostsOnlyWhatIsWritten) {
    if (kSanitized) GTEST_SKIP() << "a sanitizer maps shadow memory for the whole line";
    const long page = sysconf(_SC_PAGESIZE);
    const long before = statm().resident;
    ASSERT_EQ(tesk_mod_init(1.7e10, 512), 1);
    EXPECT_EQ(gJitterCap, 2040000000 + 512 + 32);
    std::vector<float> buf(2 * 512, 0.25f);
    for (int n = 0; n < 100; ++n) tesk_mod_process(buf.data(), 512);
    const long grown = (statm().resident - before) * page;
    EXPECT_LT(grown, 16L << 20) << grown << " bytes resident";
    tesk_mod_shutdown();
    EXPECT_EQ(gJitterBuf, nullptr);
}

} // namespace
