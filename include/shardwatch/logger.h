/* SPDX-License-Identifier: MIT */
/*
 * logger — process-wide logging settings and the error path of the library.
 *
 * Levels: -2 error, -1 warning, 0 info, 1 debug. A message of level L is
 * emitted only when logger_level >= L (the default, -1, lets errors and
 * warnings through; below -2 nothing is emitted). Emitted messages go to
 * logger_reporter, whose default writes one line per message to standard
 * error: "LEVEL file:line function: text". After an emitted error,
 * logger_backtrace_stderr runs when logger_backtrace > 0.
 *
 * The globals are settings: set them before trackers run; the library only
 * reads them. The default reporter is safe to call from several threads
 * (each message is written with a single call).
 */
#ifndef LOGGER_H
#define LOGGER_H

#include <stdint.h>

#include "export.h"

#ifdef __cplusplus
extern "C" {
#endif
SHARDWATCH_API_BEGIN

typedef void (*logger_reporter_fn)(int32_t level, const char *file, const char *function,
                                   int32_t line, const char *format, ...);

extern int32_t logger_level;
extern int32_t logger_backtrace;
extern logger_reporter_fn logger_reporter;

enum { LOGGER_ERROR = -2, LOGGER_WARNING = -1, LOGGER_INFO = 0, LOGGER_DEBUG = 1 };

/* The default reporter (the initial value of logger_reporter). */
void logger_report_stderr(int32_t level, const char *file, const char *function, int32_t line,
                          const char *format, ...);

/* The name a log line shows for a source path: the path from its last
 * "src/" or "platform/" component on (so "/home/x/shardwatch/src/shardwatch.cpp"
 * becomes "src/shardwatch.cpp"), else the file name after the last '/'.
 * Returns a pointer into path; null gives "". */
const char *logger_strip(const char *path);

/* Writes the caller's call stack to standard error. */
void logger_backtrace_stderr(void);

/* The library's single logging path. LOGGER_EMIT(level, function, format, ...)
 * hands the message, when logger_level >= level, to logger_reporter (when set)
 * as (level, logger_strip(__FILE__), function, __LINE__, format, ...), the
 * format and values passed through unchanged; after an error it calls
 * logger_backtrace_stderr when logger_backtrace > 0. `function` names the
 * step the message belongs to. */
#define LOGGER_EMIT(level, function, ...)                                                          \
  do {                                                                                             \
    if (logger_level >= (level)) {                                                                 \
      if (logger_reporter != 0)                                                                    \
        logger_reporter((level), logger_strip(__FILE__), (function), __LINE__, __VA_ARGS__);       \
      if ((level) <= LOGGER_ERROR && logger_backtrace > 0)                                         \
        logger_backtrace_stderr();                                                                 \
    }                                                                                              \
  } while (0)

SHARDWATCH_API_END

#ifdef __cplusplus
}
#endif

#endif
