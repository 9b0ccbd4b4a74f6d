#pragma once

// For thread-locals the audio thread reads. In a loadable plug-in module the default
// model gives each thread the module's block on its first read, which allocates inside
// the host's first process call; initial-exec puts the block in the static space every
// thread starts with (the module's few bytes fit the spare room the loader keeps).
#if defined(__GNUC__) || defined(__clang__)
#define TONEWELL_AUDIO_THREAD_LOCAL __attribute__((tls_model("initial-exec")))
#else
#define TONEWELL_AUDIO_THREAD_LOCAL
#endif
