/* A 128-tap FIR on each of two channels: the shape of a cabinet impulse or a linear-phase
 * filter, the heaviest per-frame loop a guest usually runs. Built twice from this file: by
 * clang for wasm32, and natively into the benchmark, which compares the two. */

#define TAPS 128

typedef struct {
    float left, right;
} Frame;

static const char kDescriptor[] =
    "effect.name=FIR 128\n"
    "effect.category=filter\n"
    "effect.version=1.0\n"
    "effect.description=A 128-tap stereo FIR.\n";

int audiofx_descriptor_ptr(void) { return (int)(long)kDescriptor; }
int audiofx_descriptor_len(void) { return (int)(sizeof kDescriptor - 1); }

static float g_coef[TAPS];
/* Each history holds every sample twice, TAPS apart, so the taps read one straight run. */
static float g_histL[2 * TAPS];
static float g_histR[2 * TAPS];
static int g_pos;

/* Read through a volatile so that clang keeps the loop rather than calling memset, which a
 * guest without a C library does not have. */
static volatile float g_silence = 0.0f;

void audiofx_reset(void) {
    const float zero = g_silence;
    for (int i = 0; i < 2 * TAPS; ++i) {
        g_histL[i] = zero;
        g_histR[i] = zero;
    }
    g_pos = 0;
}

/* A triangular low-pass kernel normalised to unity gain; no maths library on the guest. */
int audiofx_prepare(float sampleRate, int maxBlock, int resourceCount) {
    (void)sampleRate;
    (void)maxBlock;
    (void)resourceCount;
    float sum = 0.0f;
    for (int i = 0; i < TAPS; ++i) {
        const float w = (float)((i + 1) * (TAPS - i));
        g_coef[i] = w;
        sum += w;
    }
    for (int i = 0; i < TAPS; ++i)
        g_coef[i] /= sum;
    audiofx_reset();
    return 0;
}

Frame audiofx_process(float left, float right) {
    g_pos = g_pos == 0 ? TAPS - 1 : g_pos - 1;
    g_histL[g_pos] = left;
    g_histL[g_pos + TAPS] = left;
    g_histR[g_pos] = right;
    g_histR[g_pos + TAPS] = right;
    const float* hl = g_histL + g_pos;
    const float* hr = g_histR + g_pos;
    float accL = 0.0f, accR = 0.0f;
    for (int i = 0; i < TAPS; ++i) {
        accL += g_coef[i] * hl[i];
        accR += g_coef[i] * hr[i];
    }
    Frame out = {accL, accR};
    return out;
}
