/* Eight biquads in series on each of two channels (transposed direct form II): the shape
 * of a parametric equaliser, the common light guest. Built twice from this file: by clang
 * for wasm32, and natively into the benchmark, which compares the two. */

#define STAGES 8

typedef struct {
    float left, right;
} Frame;

static const char kDescriptor[] =
    "effect.name=Biquad 8\n"
    "effect.category=eq\n"
    "effect.version=1.0\n"
    "effect.description=Eight biquads in series on each channel.\n";

int audiofx_descriptor_ptr(void) { return (int)(long)kDescriptor; }
int audiofx_descriptor_len(void) { return (int)(sizeof kDescriptor - 1); }

typedef struct {
    float b0, b1, b2, a1, a2;
} Coef;

/* Gentle peaking sections at spread frequencies for 48 kHz, worked out off line: the guest
 * has no maths library. */
static const Coef kCoef[STAGES] = {
    {1.0012f, -1.9951f, 0.9939f, -1.9951f, 0.9951f}, {1.0025f, -1.9880f, 0.9858f, -1.9880f, 0.9883f},
    {1.0049f, -1.9720f, 0.9690f, -1.9720f, 0.9739f}, {1.0094f, -1.9327f, 0.9345f, -1.9327f, 0.9439f},
    {0.9910f, -1.8410f, 0.8650f, -1.8410f, 0.8560f}, {1.0170f, -1.6180f, 0.7370f, -1.6180f, 0.7540f},
    {0.9800f, -1.0910f, 0.4870f, -1.0910f, 0.4670f}, {1.0300f, -0.2170f, 0.2280f, -0.2170f, 0.2580f},
};

static float g_z1[2][STAGES];
static float g_z2[2][STAGES];

/* Read through a volatile so that clang keeps the loop rather than calling memset, which a
 * guest without a C library does not have. */
static volatile float g_silence = 0.0f;

void audiofx_reset(void) {
    const float zero = g_silence;
    for (int c = 0; c < 2; ++c)
        for (int s = 0; s < STAGES; ++s) {
            g_z1[c][s] = zero;
            g_z2[c][s] = zero;
        }
}

int audiofx_prepare(float sampleRate, int maxBlock, int resourceCount) {
    (void)sampleRate;
    (void)maxBlock;
    (void)resourceCount;
    audiofx_reset();
    return 0;
}

static float Chain(float x, float* z1, float* z2) {
    for (int s = 0; s < STAGES; ++s) {
        const Coef k = kCoef[s];
        const float y = k.b0 * x + z1[s];
        z1[s] = k.b1 * x - k.a1 * y + z2[s];
        z2[s] = k.b2 * x - k.a2 * y;
        x = y;
    }
    return x;
}

Frame audiofx_process(float left, float right) {
    Frame out = {Chain(left, g_z1[0], g_z2[0]), Chain(right, g_z1[1], g_z2[1])};
    return out;
}
