#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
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
    dir = tempDir();
    fresh();
  }
  void TearDown() override {
    sink.reset();
    log.reset();
    std::filesystem::remove_all(dir);
  }
  // A new log in dir, installed as the sink, not opened yet.
  void fresh() {
    sink.reset();
    log.emplace(dir);
    sink.emplace(*log);
  }
  std::string path() const { return dir + "/qx-server.log"; }
  std::string dir;
  std::optional<Log> log;
  std::optional<LogSink> sink;
};
}  // namespace

TEST_F(LogTest, TailKeepsTheLast800LinesOldestFirst) {
  log->logInit();
  for (int i = 1; i <= 801; ++i) logMsg("[TEST] line %d", i);
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 800u);
  EXPECT_NE(lines.front().find("[TEST] line 2"), std::string::npos);
  EXPECT_NE(lines.back().find("[TEST] line 801"), std::string::npos);
  for (const auto& l : lines) EXPECT_EQ(l.find("line 1\n"), std::string::npos);
}

TEST_F(LogTest, LineFormatsInTailAndFile) {
  log->setLogPrefix("[QX] ");
  log->logInit();
  logMsg("[T] hello %q", "x");
  logMsg("[T] ends with newline\n");
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 2u);
  // Tail: "YYYY-MM-DD HH:MM:SS message", no prefix, own line feed kept.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[T\] hello "x")")));
  EXPECT_EQ(lines[1].back(), '\n');
  std::string file = readFile(path());
  EXPECT_TRUE(std::regex_match(file, std::regex(R"(\[QX\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[T\] hello "x"
\[QX\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[T\] ends with newline
)"))) << file;
}

TEST_F(LogTest, RotationThresholdAndGenerations) {
  struct Case {
    long long size;
    bool rotates;
  } cases[] = {{8388608, false}, {8388609, true}};
  for (const auto& c : cases) {
    fresh();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    writeFile(path(), std::string(static_cast<size_t>(c.size), 'a'));
    writeFile(path() + ".1", "gen1");
    writeFile(path() + ".2", "gen2");
    log->logInit();
    logMsg("[T] after");
    closeLog();
    if (c.rotates) {
      EXPECT_EQ(std::filesystem::file_size(path() + ".1"), static_cast<uintmax_t>(c.size));
      EXPECT_EQ(readFile(path() + ".2"), "gen1") << "the old .2 is replaced by the old .1";
      EXPECT_NE(readFile(path()).find("[T] after"), std::string::npos);
      EXPECT_LT(std::filesystem::file_size(path()), 1000u);
    } else {
      EXPECT_EQ(readFile(path() + ".1"), "gen1");
      EXPECT_EQ(readFile(path() + ".2"), "gen2");
      EXPECT_GT(std::filesystem::file_size(path()), static_cast<uintmax_t>(c.size));
    }
  }
}

TEST_F(LogTest, UnopenableFileKeepsTailAndStderr) {
  std::filesystem::create_directories(path());  // a directory where the file should be
  log->logInit();
  logMsg("[T] still here");
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("still here"), std::string::npos);
}

TEST_F(LogTest, AfterCloseLinesSkipTheFile) {
  log->logInit();
  logMsg("[T] before");
  closeLog();
  logMsg("[T] after close");
  std::string file = readFile(path());
  EXPECT_NE(file.find("before"), std::string::npos);
  EXPECT_EQ(file.find("after close"), std::string::npos);
  EXPECT_EQ(logLines().size(), 2u) << "the tail stays and keeps growing";
}

TEST_F(LogTest, StderrOnlyLinesNeverEnterTail) {
  log->logInit();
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

TEST_F(LogTest, EachLogKeepsItsOwnLinesAndTheSinkDecidesWhichOneWrites) {
  std::string otherDir = tempDir();
  log->setLogPrefix("[A] ");
  log->logInit();
  Log other(otherDir);
  other.logInit();
  logMsg("[T] one");
  {
    LogSink inner(other);
    logMsg("[T] two");
  }
  logMsg("[T] three");
  other.logText("[T] direct");

  auto mine = logLines();
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_NE(mine[0].find("[T] one"), std::string::npos);
  EXPECT_NE(mine[1].find("[T] three"), std::string::npos);
  auto theirs = other.logLines();
  ASSERT_EQ(theirs.size(), 2u);
  EXPECT_NE(theirs[0].find("[T] two"), std::string::npos);
  EXPECT_NE(theirs[1].find("[T] direct"), std::string::npos);
  std::string otherFile = readFile(otherDir + "/qx-server.log");
  EXPECT_EQ(otherFile.find("[A] "), std::string::npos) << "the prefix belongs to the log that set it";
  EXPECT_EQ(otherFile.find("[T] one"), std::string::npos);
  EXPECT_NE(readFile(path()).find("[A] "), std::string::npos);

  // Without a sink lines reach standard error only.
  sink.reset();
  ::testing::internal::CaptureStderr();
  logMsg("[T] nowhere");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[T\] nowhere\n)"))) << err;
  EXPECT_TRUE(logLines().empty());
  EXPECT_EQ(log->logLines().size(), 2u);
  EXPECT_EQ(readFile(path()).find("nowhere"), std::string::npos);
  std::filesystem::remove_all(otherDir);
}
