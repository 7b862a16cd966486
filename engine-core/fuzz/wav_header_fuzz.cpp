// Any file is a WAV header or an error; frames read never exceed what the header promises
// and what the file holds.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/pcm/wav.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int fd = ::memfd_create("wav", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, 0) != 0) std::abort();
    if (size > 0 && ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
    const auto info = engine::pcm::WavInfo::from_file(fd, "fuzz.wav");
    if (!info) return 0;
    const uint64_t frame_bytes = uint64_t{info->bits} / 8 * info->channels;
    if (frame_bytes == 0 || info->data_offset > size ||
        info->frames * frame_bytes > size - std::min<uint64_t>(size, info->data_offset)) {
        std::abort();
    }
    (void)info->playable();
    static std::vector<float> out(8 * 4096);
    for (const uint64_t start : {uint64_t{0}, info->frames / 2, info->frames}) {
        const size_t n = info->read_frames(fd, start, out.data(), out.size());
        if (n > info->frames - std::min(start, info->frames)) std::abort();
    }
    return 0;
}
