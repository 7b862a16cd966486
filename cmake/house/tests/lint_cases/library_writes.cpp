// A library's own writer, outside userfile.
extern "C" {
#include <libavformat/avio.h>
}
#include <fcntl.h>
#include <glib.h>
#include <sndfile.h>

#include <string>

void writes(const std::string& path, SF_INFO* info, AVIOContext** pb, const char* data) {
    sf_close(sf_open(path.c_str(), SFM_WRITE, info));  // finds: library-writes-file
    sf_close(sf_open(path.c_str(), SFM_RDWR, info));  // finds: library-writes-file
    const int mode = SFM_WRITE;
    sf_close(sf_open(path.c_str(), mode, info));  // finds: library-writes-file
    avio_open(pb, path.c_str(), AVIO_FLAG_WRITE);  // finds: library-writes-file
    avio_open2(pb, path.c_str(), AVIO_FLAG_READ_WRITE, nullptr, nullptr);  // finds: library-writes-file
    g_file_set_contents(path.c_str(), data, -1, nullptr);  // finds: library-writes-file
    // reading
    sf_close(sf_open(path.c_str(), SFM_READ, info));
    avio_open(pb, path.c_str(), AVIO_FLAG_READ);
}

int reads(const std::string& path, bool fifo) {
    // (in C++ the compiler refuses a writing flag wherever it is named: the flags may be a local)
    const int flags = O_RDONLY | O_CLOEXEC | (fifo ? O_NONBLOCK : 0);
    return open(path.c_str(), flags);
}
