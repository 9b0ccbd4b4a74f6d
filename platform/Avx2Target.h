#pragma once

// Compiles the code between a BEGIN and its END for wider instruction sets than the build's
// own (no -march: what ships runs on any x86-64). The wide forms are reached only through a
// run-time check (UseAvx2Fma(), UseAvx512() in CpuFeatures.h). Clang has no target pragma,
// so there its attribute form gives every function in between the target. Keep the wide
// code at internal linkage, or an inline function's wide copy may stand in for the
// portable one elsewhere.
//
//   TONEWELL_AVX2_BEGIN / TONEWELL_AVX2_END              AVX2 + FMA
//   TONEWELL_AVX2_EXACT_BEGIN / TONEWELL_AVX2_EXACT_END  AVX2 + FMA, no product and sum
//       fused into one rounding by the compiler (for lanes that must round as a portable
//       loop does; fused intrinsics still fuse)
//   TONEWELL_TARGET_BEGIN("features") / TONEWELL_TARGET_END  any other target string

#define TONEWELL_TARGET_PRAGMA(...) _Pragma(#__VA_ARGS__)

#if defined(__clang__)
#define TONEWELL_TARGET_BEGIN(features)                                                                                \
    TONEWELL_TARGET_PRAGMA(clang attribute push(__attribute__((target(features))), apply_to = function))
#define TONEWELL_TARGET_END _Pragma("clang attribute pop")
#define TONEWELL_AVX2_EXACT_BEGIN TONEWELL_TARGET_BEGIN("avx2,fma") _Pragma("clang fp contract(off)")
#define TONEWELL_AVX2_EXACT_END TONEWELL_TARGET_END _Pragma("clang fp contract(on)")
#else
#define TONEWELL_TARGET_BEGIN(features) _Pragma("GCC push_options") TONEWELL_TARGET_PRAGMA(GCC target(features))
#define TONEWELL_TARGET_END _Pragma("GCC pop_options")
#define TONEWELL_AVX2_EXACT_BEGIN TONEWELL_TARGET_BEGIN("avx2,fma") _Pragma("GCC optimize(\"fp-contract=off\")")
#define TONEWELL_AVX2_EXACT_END TONEWELL_TARGET_END
#endif

#define TONEWELL_AVX2_BEGIN TONEWELL_TARGET_BEGIN("avx2,fma")
#define TONEWELL_AVX2_END TONEWELL_TARGET_END
