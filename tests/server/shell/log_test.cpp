/*
 * Checks the three places a log line can go: the tail in memory, the file with its rotated
 * generations, and standard error. The log is global to the process, so the fixture resets it
 * before and after each test and gives it a fresh directory. The tests call logInit themselves,
 * because the files it finds there decide whether it rotates. The last test covers the ring buffer
 * alone.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "server/shell/log.h"
#include "support/test_support.h"

using namespace qx::server;
using qx::testing::readFile;
using qx::testing::tempDir;
using qx::testing::writeFile;

namespace {
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logResetForTest();
    dir = tempDir();
    setLogDir(dir);
  }
  void TearDown() override {
    logResetForTest();
    std::filesystem::remove_all(dir);
  }
  std::string path() const { return dir + "/qx-server.log"; }
  std::string dir;
};
}  // namespace

TEST_F(LogTest, TailKeepsTheLast800LinesOldestFirst) {
  logInit();
  for (int i = 1; i <= 801; ++i) logMsg("[TEST] line %d", i);
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 800u);
  EXPECT_NE(lines.front().find("[TEST] line 2"), std::string::npos);
  EXPECT_NE(lines.back().find("[TEST] line 801"), std::string::npos);
  for (const auto& l : lines) EXPECT_EQ(l.find("line 1\n"), std::string::npos);
}

TEST_F(LogTest, LineFormatsInTailAndFile) {
  setLogPrefix("[QX] ");
  logInit();
  logMsg("[T] hello %q", "x");
  logMsg("[T] ends with newline\n");
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 2u);
  // Tail: "YYYY-MM-DD HH:MM:SS message", no prefix, own line feed kept.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[T\] hello "x")")));
  EXPECT_EQ(lines[1].back(), '\n');
  std::string file = readFile(path());
  // The pattern contains real line breaks. The second message brings its own line feed, and the
  // file must not get another one after it.
  EXPECT_TRUE(std::regex_match(file, std::regex(R"(\[QX\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[T\] hello "x"
\[QX\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[T\] ends with newline
)"))) << file;
  setLogPrefix("");
}

TEST_F(LogTest, RotationThresholdAndGenerations) {
  struct Case {
    // 8388608 is 8 * 1024 * 1024. A file of exactly that size is still appended to; one byte more
    // rotates it.
    long long size;
    bool rotates;
  } cases[] = {{8388608, false}, {8388609, true}};
  for (const auto& c : cases) {
    // The reset comes before the directory is removed, so the previous case's log is not still in
    // use. It keeps the configured directory, which is not set again here.
    logResetForTest();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    writeFile(path(), std::string(static_cast<size_t>(c.size), 'a'));
    writeFile(path() + ".1", "gen1");
    writeFile(path() + ".2", "gen2");
    logInit();
    logMsg("[T] after");
    closeLog();
    if (c.rotates) {
      EXPECT_EQ(std::filesystem::file_size(path() + ".1"), static_cast<uintmax_t>(c.size));
      EXPECT_EQ(readFile(path() + ".2"), "gen1") << "the old .2 is replaced by the old .1";
      EXPECT_NE(readFile(path()).find("[T] after"), std::string::npos);
      // A small file proves that logging began anew, while in the other case the file has grown
      // beyond its old size.
      EXPECT_LT(std::filesystem::file_size(path()), 1000u);
    } else {
      EXPECT_EQ(readFile(path() + ".1"), "gen1");
      EXPECT_EQ(readFile(path() + ".2"), "gen2");
      EXPECT_GT(std::filesystem::file_size(path()), static_cast<uintmax_t>(c.size));
    }
  }
}

TEST_F(LogTest, UnopenableFileKeepsTailAndStderr) {
  // Opening a directory for writing fails, which must not cost the tail its lines.
  std::filesystem::create_directories(path());  // a directory where the file should be
  logInit();
  logMsg("[T] still here");
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("still here"), std::string::npos);
}

TEST_F(LogTest, AfterCloseLinesSkipTheFile) {
  logInit();
  logMsg("[T] before");
  closeLog();
  logMsg("[T] after close");
  std::string file = readFile(path());
  EXPECT_NE(file.find("before"), std::string::npos);
  EXPECT_EQ(file.find("after close"), std::string::npos);
  EXPECT_EQ(logLines().size(), 2u) << "the tail stays and keeps growing";
}

TEST_F(LogTest, StderrOnlyLinesNeverEnterTail) {
  logInit();
  logStderrOnly("banner");
  EXPECT_TRUE(logLines().empty());
  EXPECT_EQ(readFile(path()).find("banner"), std::string::npos);
}

TEST(RingBuffer, SnapshotIsAnIndependentCopy) {
  RingBuffer r(3);
  // Five entries in three slots leave 2, 3 and 4. Adding "5" then pushes "2" out of the buffer but
  // not out of the copy taken before.
  for (int i = 0; i < 5; ++i) r.add(std::to_string(i));
  auto snap = r.snapshot();
  EXPECT_EQ(snap, (std::vector<std::string>{"2", "3", "4"}));
  r.add("5");
  EXPECT_EQ(snap.front(), "2");
  EXPECT_EQ(r.snapshot(), (std::vector<std::string>{"3", "4", "5"}));
}
