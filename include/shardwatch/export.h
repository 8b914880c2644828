/*
 * SHARDWATCH_API marks the functions of the library's public C interface.
 * The shared library exports what carries it and nothing else; the static
 * library and the in-tree tests see every symbol as usual.
 */
#ifndef SHARDWATCH_EXPORT_H
#define SHARDWATCH_EXPORT_H

#if defined(_WIN32)
#define SHARDWATCH_API
#elif defined(__GNUC__) || defined(__clang__)
#define SHARDWATCH_API __attribute__((visibility("default")))
#else
#define SHARDWATCH_API
#endif

#endif /* SHARDWATCH_EXPORT_H */
