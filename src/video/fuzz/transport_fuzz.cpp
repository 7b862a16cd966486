// Fuzz target of the MPEG-TS reader and the Annex B splitter: the input is a byte stream
// from ffmpeg's pipe; every PES read is split into NAL units.
#include <cstdint>
#include <cstring>

#include "video/transport.h"

namespace {
class Bytes final : public video::ByteReader {
public:
    Bytes(const uint8_t* d, size_t n) : d_(d), n_(n) {}
    video::IoResult<size_t> read_cancelled(uint8_t* buf, size_t len, const video::CancelCheck&) override {
        const size_t k = std::min(len, n_ - pos_);
        if (k) std::memcpy(buf, d_ + pos_, k);
        pos_ += k;
        return k;
    }

private:
    const uint8_t* d_;
    size_t n_;
    size_t pos_ = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bytes input(data, size);
    video::Transport t(size ? std::optional<int64_t>(int64_t{data[0]} << 30) : std::nullopt);
    for (int i = 0; i < 100000; ++i) {
        auto pes = t.next(input, video::never_cancel);
        if (!pes || !*pes) break;
        (void)video::annex_b((*pes)->data);
    }
    (void)video::annex_b(std::span<const uint8_t>(data, size));
    return 0;
}
