/* SPDX-License-Identifier: MIT */
/*
 * SHARDWATCH_API marks one function (or variable) of the library's public C
 * interface; SHARDWATCH_API_BEGIN and SHARDWATCH_API_END mark a whole block of
 * declarations (headers whose every declaration is public use them, right
 * inside their extern "C" braces). The shared library is built with hidden
 * visibility and exports what carries the marks and nothing else; the static
 * library links as usual.
 */
#ifndef SHARDWATCH_EXPORT_H
#define SHARDWATCH_EXPORT_H

#if defined(_WIN32)
#define SHARDWATCH_API
#define SHARDWATCH_API_BEGIN
#define SHARDWATCH_API_END
#elif defined(__GNUC__) || defined(__clang__)
#define SHARDWATCH_API __attribute__((visibility("default")))
#define SHARDWATCH_API_BEGIN _Pragma("GCC visibility push(default)")
#define SHARDWATCH_API_END _Pragma("GCC visibility pop")
#else
#define SHARDWATCH_API
#define SHARDWATCH_API_BEGIN
#define SHARDWATCH_API_END
#endif

#endif /* SHARDWATCH_EXPORT_H */
