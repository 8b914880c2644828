// The version a host compiles against, the one it runs with and the one the
// build and the packages carry (SW_PROJECT_VERSION, from CMake) are one.
#include <gtest/gtest.h>

#include <string>

#include "shardwatch.h"

TEST(Version, HeaderLibraryAndBuildAgree) {
  const std::string parts = std::to_string(SHARDWATCH_VERSION_MAJOR) + "." +
                            std::to_string(SHARDWATCH_VERSION_MINOR) + "." +
                            std::to_string(SHARDWATCH_VERSION_PATCH);
  EXPECT_EQ(parts, SHARDWATCH_VERSION_STRING);
  EXPECT_EQ(std::string(SW_PROJECT_VERSION), SHARDWATCH_VERSION_STRING);
  ASSERT_NE(nullptr, shardwatch_version());
  EXPECT_EQ(std::string(SHARDWATCH_VERSION_STRING), shardwatch_version());
}
