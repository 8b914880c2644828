// IX_DISPATCH: marks a hot row kernel for an AVX2 clone next to the portable
// one on x86-64 with GCC on Linux, resolved once at load time (an ifunc). The
// clone runs the same integer operations in wider lanes, so its results are
// bit-identical; the portable code stays the reference and the only version
// everywhere else (ARM, clang, sanitizer builds). Use it only where a
// benchmark shows the frame gains.
#ifndef IX_DISPATCH_H
#define IX_DISPATCH_H

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__linux__) &&       \
    !defined(__SANITIZE_ADDRESS__)
#define IX_DISPATCH __attribute__((target_clones("avx2", "default")))
#else
#define IX_DISPATCH
#endif

#endif
