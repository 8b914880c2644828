/*
 * Checks the logger's level filter, reporter hook, path stripping, stderr output and backtrace.
 * The settings are process-wide variables, so the fixture saves them before each of its tests and
 * puts them back afterwards. Tests of the macro mostly install a reporter that records its
 * arguments in one global, emit a message and then inspect that record. Tests of the default
 * reporter call it directly and read what it wrote through gtest's stderr capture.
 */
#include "logger.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Captured {
  int calls = 0;
  int32_t level = 0;
  std::string file, function, text;
  const char *format = nullptr;
  int32_t line = 0;
};
// Global because the reporter is a plain function pointer with no context argument. Nothing locks
// it, so tests that install capture_reporter must emit from one thread.
Captured g_captured;

void capture_reporter(int32_t level, const char *file, const char *function, int32_t line,
                      const char *format, ...) {
  // vsnprintf cuts longer messages to 511 characters, so expected texts must stay below that.
  char buf[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  g_captured.calls++;
  g_captured.level = level;
  // Assigning to std::string needs non-null pointers, so this reporter can't be used for messages
  // with a null file or function.
  g_captured.file = file;
  g_captured.function = function;
  g_captured.line = line;
  // Keeps the pointer itself, not a copy, so a test can check that the very same format string
  // arrived.
  g_captured.format = format;
  g_captured.text = buf;
}

// Every test leaves the process-wide settings as it found them.
class Logger : public testing::Test {
protected:
  void SetUp() override {
    saved_level_ = logger_level;
    saved_backtrace_ = logger_backtrace;
    saved_reporter_ = logger_reporter;
    g_captured = Captured();
  }
  // gtest runs this even after a failed ASSERT in the test body, so one failure doesn't leak
  // settings into later tests.
  void TearDown() override {
    logger_level = saved_level_;
    logger_backtrace = saved_backtrace_;
    logger_reporter = saved_reporter_;
  }

private:
  int32_t saved_level_ = 0, saved_backtrace_ = 0;
  logger_reporter_fn saved_reporter_ = nullptr;
};

// Holds only if nothing run earlier in this process left a setting changed.
TEST_F(Logger, Defaults) {
  EXPECT_EQ(logger_level, LOGGER_WARNING);
  EXPECT_EQ(logger_backtrace, 0);
  EXPECT_EQ(logger_reporter, &logger_report_stderr);
}

// A message of level L is emitted exactly when logger_level >= L; below -2
// nothing at all.
TEST_F(Logger, LevelFiltering) {
  logger_reporter = capture_reporter;
  // The two lowest settings lie below the error level, so every message level must give zero calls
  // there.
  for (int32_t setting = -4; setting <= 2; ++setting) {
    logger_level = setting;
    for (int32_t level = LOGGER_ERROR; level <= LOGGER_DEBUG; ++level) {
      g_captured.calls = 0;
      LOGGER_EMIT(level, "filter", "m");
      EXPECT_EQ(g_captured.calls, setting >= level ? 1 : 0)
          << "logger_level " << setting << " message level " << level;
    }
  }
}

TEST_F(Logger, ReporterReceivesEveryField) {
  logger_reporter = capture_reporter;
  logger_level = LOGGER_DEBUG;
  static const char kFormat[] = "Root for parent seems to be corrupt. (root:%d i:%d)";
  // The emit must stay on the line directly below, or the expected line number is wrong.
  const int32_t line = __LINE__ + 1;
  LOGGER_EMIT(LOGGER_ERROR, "resolve_splits", kFormat, 7, -3);
  ASSERT_EQ(g_captured.calls, 1);
  EXPECT_EQ(g_captured.level, LOGGER_ERROR);
  EXPECT_EQ(g_captured.file, logger_strip(__FILE__));
  EXPECT_NE(g_captured.file.find("logger_test.cpp"), std::string::npos);
  EXPECT_EQ(g_captured.function, "resolve_splits");
  EXPECT_EQ(g_captured.line, line);
  EXPECT_EQ(g_captured.format, kFormat); // passed through, not reformatted
  EXPECT_EQ(g_captured.text, "Root for parent seems to be corrupt. (root:7 i:-3)");
}

TEST_F(Logger, NullReporterDropsMessages) {
  logger_reporter = nullptr;
  logger_level = LOGGER_DEBUG;
  // Capturing stderr shows that a null reporter drops the message instead of falling back to the
  // default output.
  testing::internal::CaptureStderr();
  LOGGER_EMIT(LOGGER_ERROR, "step", "nothing %d", 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(LoggerStrip, Cases) {
  struct Case {
    const char *path, *want;
  };
  const Case cases[] = {
      {"/home/x/shardwatch/src/shardwatch.cpp", "src/shardwatch.cpp"},
      {"src/shardwatch", "src/shardwatch"},
      {"/a/platform/ix/ix_image.cpp", "platform/ix/ix_image.cpp"},
      {"/a/platform/b/src/c.cpp", "src/c.cpp"},      // the last one wins
      {"/a/src/b/platform/c.cpp", "platform/c.cpp"}, // whichever of the two
      {"/a/mysrc/c.cpp", "c.cpp"},                   // not a whole component
      {"/a/src.old/c.cpp", "c.cpp"},
      {"/tmp/file.cpp", "file.cpp"},
      {"file.cpp", "file.cpp"},
      {"/a/b/", ""},
      {"", ""},
  };
  for (const Case &c : cases)
    EXPECT_STREQ(logger_strip(c.path), c.want) << c.path;
  EXPECT_STREQ(logger_strip(nullptr), "");
  // The result points into the argument.
  const char *path = "/x/src/y.cpp";
  // Compares addresses, not text: "/x/" is three characters, so the result must start at the "s"
  // of "src".
  EXPECT_EQ(logger_strip(path), path + 3);
}

TEST_F(Logger, DefaultReporterWritesOneLine) {
  testing::internal::CaptureStderr();
  logger_report_stderr(LOGGER_ERROR, "src/shardwatch", "initialize_tracker", 42,
                       "Invalid image type on motion. Use %s.", "IX_TYPE_BINARY");
  // Null file, function and format each print as empty text, while the separators and the newline
  // remain.
  logger_report_stderr(LOGGER_INFO, nullptr, nullptr, 1, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR src/shardwatch:42 initialize_tracker: Invalid image type on motion. Use "
            "IX_TYPE_BINARY.\n"
            "INFO :1 : \n");
}

TEST_F(Logger, DefaultReporterCutsLongLines) {
  const std::string long_text(5000, 'x');
  const std::string long_name(3000, 'f');
  // One pass overflows through the message, the other through the file name; both inputs alone
  // exceed the 2000 bytes allowed below.
  for (const std::string *arg : {&long_text, &long_name}) {
    testing::internal::CaptureStderr();
    if (arg == &long_text)
      logger_report_stderr(LOGGER_WARNING, "f.cpp", "fn", 3, "%s", arg->c_str());
    else
      logger_report_stderr(LOGGER_WARNING, arg->c_str(), "fn", 3, "%s", "tail");
    const std::string out = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(out.empty());
    EXPECT_LT(out.size(), 2000u);
    // The first newline must also be the last character, so the cut has to leave room for it.
    EXPECT_EQ(out.find('\n'), out.size() - 1) << "exactly one line, newline kept";
    EXPECT_EQ(out.rfind("WARNING ", 0), 0u);
  }
}

// Lines written by several threads at once come out whole.
TEST_F(Logger, DefaultReporterLinesDoNotInterleave) {
  constexpr int kThreads = 8, kLines = 200;
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      // The thread number goes in twice, as the line argument and in the text, so a line mixed
      // from two threads shows as a mismatch.
      for (int i = 0; i < kLines; ++i)
        logger_report_stderr(LOGGER_INFO, "f", "g", t, "thread %d line %d end", t, i);
    });
  for (std::thread &th : threads)
    th.join();
  std::istringstream in(testing::internal::GetCapturedStderr());
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    int t = -1, t2 = -2, i = -1;
    char end[4] = {};
    ASSERT_EQ(std::sscanf(line.c_str(), "INFO f:%d g: thread %d line %d %3s", &t, &t2, &i, end), 4)
        << line;
    EXPECT_EQ(t, t2);
    EXPECT_STREQ(end, "end");
    ++count;
  }
  // Two lines run together could still parse, since scanning stops after "end"; the total of 8 *
  // 200 = 1600 catches that, and lost lines too.
  EXPECT_EQ(count, kThreads * kLines);
}

// After an emitted error, and only then, the backtrace goes to stderr.
TEST_F(Logger, BacktraceFollowsEmittedErrorsWhenEnabled) {
  // This reporter writes nothing to stderr, so whatever is captured below comes from the
  // backtrace.
  logger_reporter = capture_reporter;
  struct Case {
    int32_t level_setting, backtrace, message_level;
    bool want_trace;
  };
  const Case cases[] = {
      {LOGGER_WARNING, 1, LOGGER_ERROR, true},
      {LOGGER_WARNING, 0, LOGGER_ERROR, false},
      {LOGGER_WARNING, 1, LOGGER_WARNING, false}, // not an error
      {-3, 1, LOGGER_ERROR, false},               // not emitted
  };
  for (const Case &c : cases) {
    logger_level = c.level_setting;
    logger_backtrace = c.backtrace;
    testing::internal::CaptureStderr();
    LOGGER_EMIT(c.message_level, "step", "message");
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(!out.empty(), c.want_trace)
        << "level " << c.level_setting << " backtrace " << c.backtrace << ": " << out;
  }
}

TEST_F(Logger, BacktraceWritesFrames) {
  testing::internal::CaptureStderr();
  logger_backtrace_stderr();
  const std::string out = testing::internal::GetCapturedStderr();
#if defined(__GLIBC__)
  // One line per frame: at least this test, gtest and main.
  int lines = 0;
  // Adds one for each newline, which gives the number of frames.
  for (char ch : out)
    lines += ch == '\n';
  EXPECT_GE(lines, 3) << out;
#else
  EXPECT_FALSE(out.empty());
#endif
}

} // namespace
