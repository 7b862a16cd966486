#pragma once
// What the geometry fuzz targets share: a memory file that counts and checks every read,
// the fixed probe stream of the MXF targets, and the invariants on messages and budgets.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core.h"
#include "mxf.h"

namespace framebox_fuzz {

// A file in memory; reads never start before it, and every requested byte is counted.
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

// ffmpeg's bitexact file package UMID; no aspect ratio and no id.
class FixedProbe final : public framebox::ProbeView {
public:
    bool aspect_disagrees(const std::string&) override { return false; }
    bool package_matches(const std::string& umid) override {
        return umid == "0x060a2b340101010501010d001300000000000000000000000000000000000001";
    }
    bool has_id() override { return false; }
    bool id_matches(const std::string&) override { return false; }
};

inline bool known(const std::string& message) {
    for (const char* m : framebox::messages())
        if (message == m) return true;
    return false;
}

// A refusal the MXF walk may give: its own texts, the missing-property text, the reader's.
inline bool mxf_message(const std::string& message) {
    if (message.rfind(framebox::kMissingProperty, 0) == 0) return message.size() >= 36;
    if (!known(message)) return false;
    return message.find("MXF") != std::string::npos || message == "Geometry metadata byte limit exceeded" ||
           message == "Truncated geometry metadata";
}

inline void check_budgets(const framebox::Reader& reader, const CheckedSource& source) {
    if (reader.bytes > framebox::kMaxMetadata || reader.atoms > framebox::kMaxAtoms + 1 ||
        source.requested != reader.bytes)
        std::abort();
}

}  // namespace framebox_fuzz
