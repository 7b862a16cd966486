#include "bytesource/source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

TEST(ByteSource, MemoryAndDescriptorReadTheSameBytes) {
    const std::string data = "0123456789abcdef";
    char name[] = "/tmp/bytesource_XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    bytesource::MemorySource mem(data);
    bytesource::FdSource file(fd);
    for (bytesource::ByteSource* s : {static_cast<bytesource::ByteSource*>(&mem),
                                      static_cast<bytesource::ByteSource*>(&file)}) {
        EXPECT_EQ(s->seek_end(), 16);
        s->seek(4);
        EXPECT_EQ(s->read(3), "456");
        EXPECT_EQ(s->read(3), "789");  // reads go on from where the last one ended
        s->seek(14);
        EXPECT_EQ(s->read(8), "ef");  // short only at the end of the file
        s->seek(40);
        EXPECT_EQ(s->read(4), "");
    }
    EXPECT_THROW(file.seek(-1), std::system_error);
    ::close(fd);
    ::unlink(name);
}

TEST(ByteSource, BigEndianIntegers) {
    const std::string d("\x01\x02\x03\x04\x05\x06\x07\x08\xff", 9);
    EXPECT_EQ(bytesource::be16(d, 0), 0x0102);
    EXPECT_EQ(bytesource::be32(d, 1), 0x02030405u);
    EXPECT_EQ(bytesource::be64(d, 1), 0x02030405060708ffull);
    EXPECT_EQ(bytesource::be_n(std::string_view(d).substr(6, 3)), 0x0708ffu);
    EXPECT_EQ(bytesource::be_n({}), 0u);
}

}  // namespace
