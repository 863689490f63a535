/*
 * Checks two test helpers: TempDir must give a fresh, empty folder and remove the whole tree at
 * scope exit, and CaptureStderr must catch stdio, stream and raw descriptor output.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "sorv-testing/capture_stderr.hpp"
#include "sorv-testing/temp_dir.hpp"

using sorv_test::CaptureStderr;
using sorv_test::TempDir;

TEST(TestSupport, TempDirIsFreshAndRemovedWithItsContents) {
  // Declared outside the block so that the path can be checked after the destructor has run.
  std::filesystem::path kept;
  {
    TempDir dir;
    kept = dir.path();
    ASSERT_TRUE(std::filesystem::is_directory(kept));
    EXPECT_TRUE(std::filesystem::is_empty(kept));
    std::filesystem::create_directories(dir / "a" / "b");
    std::ofstream(dir / "a" / "b" / "f.txt") << "x";
    TempDir other;
    EXPECT_NE(other.path(), kept);
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(TestSupport, CaptureStderrReadsBackLinesAndRestores) {
  {
    CaptureStderr capture;
    std::fprintf(stderr, "first line\n");
    std::cerr << "second line" << std::endl;
    const char raw[] = "third, unterminated";
    // sizeof counts the closing zero byte, hence the minus 1.
    ASSERT_EQ(write(STDERR_FILENO, raw, sizeof raw - 1), ssize_t(sizeof raw - 1));
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"first line", "second line", "third, unterminated"}));
  }
  {
    // A second capture must not see the first one's lines.
    CaptureStderr empty;
    EXPECT_TRUE(empty.lines().empty());
  }
}
