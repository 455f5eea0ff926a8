// A refused allocation of the delay line. The array forms of new and delete are replaced in
// this test binary so the non-throwing request can be made to fail on demand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "whitebox.h"

static bool gRefuseArrays = false;

void* operator new[](std::size_t n) {
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return gRefuseArrays ? nullptr : std::malloc(n ? n : 1);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

TEST(Allocation, RefusedBufferLeavesAReleasedInstance) {
    ASSERT_EQ(tesk_mod_init(48000.0, 512), 1);
    tesk_mod_set_param(0, 3.5f);
    gRefuseArrays = true;
    const int32_t result = tesk_mod_init(44100.0, 256);
    gRefuseArrays = false;
    EXPECT_EQ(result, 0);
    EXPECT_EQ(gJitterBuf, nullptr);
    EXPECT_EQ(gSampleRate, 44100.0); // the steps before the request took effect
    EXPECT_EQ(gMaxBlock, 256);
    EXPECT_EQ(gJitterCap, 5292 + 256 + 32);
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

} // namespace
