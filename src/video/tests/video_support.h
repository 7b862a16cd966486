// Helpers of the video tests: ffmpeg-made clips, ffmpeg's own per-frame md5s, and fake
// programs in a temporary QUARN_BIN_DIR.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support.h"
#include "video/types.h"

namespace video::test {

using engine::test::TempDir;

// Runs ffmpeg with `args` (after "-v error -y"); fails the test when it fails.
void ffmpeg(const std::vector<std::string>& args);
// A clip made by ffmpeg from the lavfi source `source` with the encoding arguments `args`.
struct ClipRecipe {
    std::string name;
    std::vector<std::string> args;
};
void make_clip(const std::string& source, const ClipRecipe& clip, const std::filesystem::path& dir);
// The md5 of every frame of `path`'s first video stream as NV12 (or `pix_fmt`), in
// presentation order.
std::vector<std::string> framemd5(const std::filesystem::path& path, const std::string& pix_fmt = "nv12");
// The presentation indices of the keyframes of `path`'s first video stream (frames in
// presentation order, as ffprobe reports them).
std::vector<size_t> keyframes(const std::filesystem::path& path);
// The md5 of a decoded frame's planes, packed as framemd5 packs them.
std::string md5_of(const DecodedFrame& f);
// Writes an executable shell script `name` into `dir`.
void write_script(const std::filesystem::path& dir, const std::string& name, const std::string& body);

// Points QUARN_BIN_DIR at a folder for its lifetime.
class BinDir {
public:
    explicit BinDir(const std::filesystem::path& dir);
    ~BinDir();
};

}  // namespace video::test
