#include "backend_cleanup/launch.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

TEST(BackendLaunch, DataRootFromHomeOrTemporaryFolder) {
    EXPECT_EQ(backend::data_root(std::string("/home/ana"), false), "/home/ana/Quarn");
    EXPECT_EQ(backend::data_root(std::string("/home/ana"), true), "/home/ana/Quarn-Beta");
    EXPECT_EQ(backend::data_root(std::nullopt, false),
              (std::filesystem::temp_directory_path() / "Quarn").string());
}

TEST(BackendLaunch, AddedVariablesReplaceInheritedOnesAndKeepTheirOrder) {
    auto env = backend::child_environment({"PATH=/bin", "QUARN_HOME=/old", "QUARN_HOMEX=1", "EMPTY"},
                                          {{"QUARN_BIN_DIR", "/opt/b/ffmpeg"}, {"QUARN_HOME", "/h/Quarn"}});
    EXPECT_EQ(env, (std::vector<std::string>{"PATH=/bin", "QUARN_HOMEX=1", "EMPTY", "QUARN_BIN_DIR=/opt/b/ffmpeg",
                                             "QUARN_HOME=/h/Quarn"}));
}

}  // namespace
