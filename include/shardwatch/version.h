/* SPDX-License-Identifier: MIT */
/*
 * The library's version. The numbers below are the one place it is written:
 * the build reads them from this file, so the header, the shared library's
 * file name, the CMake package and the pkg-config file always agree.
 *
 * SHARDWATCH_VERSION_* are the version of the header the host compiled
 * against; shardwatch_version() is the version of the library it runs with
 * (they differ when a shared library is swapped under a built host).
 *
 * This header compiles as C99 and as C++.
 */
#ifndef SHARDWATCH_VERSION_H
#define SHARDWATCH_VERSION_H

#include "export.h"

#define SHARDWATCH_VERSION_MAJOR 0
#define SHARDWATCH_VERSION_MINOR 1
#define SHARDWATCH_VERSION_PATCH 0

#define SHARDWATCH_VERSION_STR_(x) #x
#define SHARDWATCH_VERSION_STR(x) SHARDWATCH_VERSION_STR_(x)
/* "MAJOR.MINOR.PATCH", for instance "0.1.0". */
#define SHARDWATCH_VERSION_STRING                                                                  \
  SHARDWATCH_VERSION_STR(SHARDWATCH_VERSION_MAJOR)                                                 \
  "." SHARDWATCH_VERSION_STR(SHARDWATCH_VERSION_MINOR) "." SHARDWATCH_VERSION_STR(                 \
      SHARDWATCH_VERSION_PATCH)
/* One comparable number: MAJOR * 10000 + MINOR * 100 + PATCH. */
#define SHARDWATCH_VERSION_NUMBER                                                                  \
  (SHARDWATCH_VERSION_MAJOR * 10000 + SHARDWATCH_VERSION_MINOR * 100 + SHARDWATCH_VERSION_PATCH)

#ifdef __cplusplus
extern "C" {
#endif

/* The running library's version, "MAJOR.MINOR.PATCH": a static string, never
 * null, never to be freed. Safe from any thread. */
SHARDWATCH_API const char *shardwatch_version(void);

#ifdef __cplusplus
}
#endif

#endif /* SHARDWATCH_VERSION_H */
