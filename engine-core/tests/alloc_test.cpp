// The frame arithmetic and WAV frame reading allocate nothing: this binary counts every
// operator new of the calling thread.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "engine/frames.h"
#include "engine/pcm/wav.h"
#include "support.h"

namespace {
// Per thread, so allocations on other threads do not disturb a count and no lock is needed.
thread_local size_t g_allocations = 0;
}

// Replaces the global operator for the whole binary; the default array form calls it too.
// malloc(0) may return null, which would look like exhaustion, so an empty request asks for one
// byte.
void* operator new(size_t n) {
    ++g_allocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}

namespace engine {
namespace {

TEST(Allocations, FrameArithmeticAllocatesNothing) {
    const Clipclock clock{1, {30000, 1001}, 100, 5000, 7};
    const Clipclock bad{1, {30000, 1001}, 100, 100, 7};
    int64_t sink = 0;
    const size_t before = g_allocations;
    for (int64_t pos = 0; pos < 200000; pos += 997) {
        const auto f = clock.frame_at(pos);
        // `f` may hold an error or an empty optional, so both are tested before the index is read.
        // Adding to `sink` keeps the results in use without an assertion inside the counted
        // stretch.
        sink += f && *f ? (*f)->index : 0;
        sink += *clock.frame_rate.sample(pos);
        sink += clock.frame_rate.frame_from_time(pos * 1001, 30000)->index;
        sink += (SourceFrame{pos, clock.frame_rate}).cm_parts()->value;
        sink += *(SourceFrame{pos, clock.frame_rate}).samples();
    }
    sink += clock.check_sample_wire(1, 2, 3).ok();
    sink += bad.validate().ok() + bad.frame_at(5).ok() + (FrameRate{50, 2}).sample(1).ok();
    EXPECT_EQ(g_allocations, before);
    EXPECT_NE(sink, 0);
}

TEST(Allocations, ReadFramesAllocatesNothing) {
    test::TempDir dir;
    // The length is given because the literal holds zero bytes; without it the string would end
    // after "RIFF".
    std::string wav =
        std::string("RIFF\0\0\0\0WAVEfmt \x10\0\0\0\x01\0\x02\0\x80\xbb\0\0\0\0\0\0\x06\0\x18\0data", 40);
    const uint32_t size = 3 * 2 * 20000;
    // Low byte first: 120000 is 0x01D4C0, which gives C0 D4 01 and a zero top byte.
    wav +=
        std::string{static_cast<char>(size), static_cast<char>(size >> 8), static_cast<char>(size >> 16), 0};
    wav += std::string(size, '\x05');
    test::write_file(dir / "a.wav", wav);
    const int fd = ::open((dir / "a.wav").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto info = pcm::WavInfo::from_file(fd, "a.wav");
    ASSERT_TRUE(info);
    ASSERT_EQ(info->frames, 20000u);
    std::vector<float> out(2 * 20000);
    const size_t before = g_allocations;
    EXPECT_EQ(info->read_frames(fd, 0, out.data(), out.size()), 20000u);
    EXPECT_EQ(info->read_frames(fd, 19990, out.data(), out.size()), 10u);
    EXPECT_EQ(g_allocations, before);
    ::close(fd);
}

}  // namespace
}  // namespace engine
