// Process-wide logging settings and the default stderr reporter.
#include "logger.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#if defined(__GLIBC__)
#include <execinfo.h>
#include <unistd.h>
#endif

extern "C" {

int32_t logger_level = LOGGER_WARNING;
int32_t logger_backtrace = 0;
logger_reporter_fn logger_reporter = logger_report_stderr;

} // extern "C"

namespace {

// One message line including its newline. Longer lines are cut at this size
// (the newline is kept), never written past it.
constexpr size_t kLineMax = 1024;

const char *level_name(int32_t level) {
  switch (level) {
  case LOGGER_ERROR:
    return "ERROR";
  case LOGGER_WARNING:
    return "WARNING";
  case LOGGER_INFO:
    return "INFO";
  case LOGGER_DEBUG:
    return "DEBUG";
  default:
    return level < LOGGER_ERROR ? "ERROR" : "DEBUG";
  }
}

// Length snprintf/vsnprintf actually left in a buffer of `room` bytes.
size_t written(int n, size_t room) {
  if (n < 0) {
    return 0;
  }
  return static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room - 1;
}

} // namespace

extern "C" {

void logger_report_stderr(int32_t level, const char *file, const char *function, int32_t line,
                          const char *format, ...) {
  char buf[kLineMax];
  // The last byte is reserved for the newline, so the text gets kLineMax - 1
  // bytes including its terminator.
  const size_t room = sizeof buf - 1;
  size_t len = written(std::snprintf(buf, room, "%s %s:%d %s: ", level_name(level),
                                     file != nullptr ? file : "", static_cast<int>(line),
                                     function != nullptr ? function : ""),
                       room);
  if (format != nullptr && len + 1 < room) {
    va_list ap;
    va_start(ap, format);
    len += written(std::vsnprintf(buf + len, room - len, format, ap), room - len);
    va_end(ap);
  }
  buf[len++] = '\n';
  // One write per message, so lines from several threads do not interleave.
  std::fwrite(buf, 1, len, stderr);
}

const char *logger_strip(const char *path) {
  if (path == nullptr) {
    return "";
  }
  // The start of the last path component that reads "src/" or "platform/".
  const char *best = nullptr;
  for (const char *p = path; *p != '\0'; ++p) {
    if (p != path && p[-1] != '/') {
      continue;
    }
    if (std::strncmp(p, "src/", 4) == 0 || std::strncmp(p, "platform/", 9) == 0) {
      best = p;
    }
  }
  if (best != nullptr) {
    return best;
  }
  const char *slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

void logger_backtrace_stderr(void) {
#if defined(__GLIBC__)
  void *frames[64];
  const int n = backtrace(frames, 64);
  // backtrace_symbols_fd writes straight to the descriptor and does not
  // allocate, so it is usable after an allocation failure too.
  std::fflush(stderr);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
#else
  std::fputs("logger: no backtrace on this platform\n", stderr);
#endif
}

} // extern "C"
