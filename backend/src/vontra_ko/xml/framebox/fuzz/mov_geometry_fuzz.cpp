// Any bytes are a proved MOV/MP4 geometry or a refusal with one of the readers' texts. A
// proof has the identity matrix and sides of 1 to 65535; the reader never requests more
// than its byte budget nor parses more than one atom past its count budget, and it reads
// nothing beyond the file except in a read that it then refuses as truncated.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core.h"

namespace {

class CheckedSource final : public bytesource::ByteSource {
public:
    explicit CheckedSource(std::string_view data) : data_(data) {}
    int64_t seek_end() override { return pos_ = static_cast<int64_t>(data_.size()); }
    void seek(int64_t pos) override { pos_ = pos; }
    std::string read(int64_t n) override {
        if (pos_ < 0 || n < 0) std::abort();
        requested += n;
        if (static_cast<uint64_t>(pos_) >= data_.size()) return {};
        const auto take = std::min<uint64_t>(static_cast<uint64_t>(n), data_.size() - static_cast<uint64_t>(pos_));
        std::string out(data_.substr(static_cast<size_t>(pos_), static_cast<size_t>(take)));
        pos_ += static_cast<int64_t>(take);
        return out;
    }
    int64_t requested = 0;

private:
    std::string_view data_;
    int64_t pos_ = 0;
};

bool known(const std::string& message) {
    for (const char* m : framebox::messages())
        if (message == m) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    CheckedSource source(bytes);
    framebox::Reader reader(source);
    try {
        const auto g = framebox::container_geometry(reader, size);
        if (g.matrix != framebox::kIdentity || g.width < 1 || g.width > 65535 || g.height < 1 || g.height > 65535)
            std::abort();
    } catch (const framebox::Refusal& r) {
        if (!known(r.message) || r.message.find("MXF") != std::string::npos)
            std::abort();
    }
    if (reader.bytes > framebox::kMaxMetadata || reader.atoms > framebox::kMaxAtoms + 1 ||
        source.requested != reader.bytes)
        std::abort();
    return 0;
}
