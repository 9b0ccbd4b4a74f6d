/* A Custom Effect in plain C: a drive gain into a soft clip, then an output level.
 *
 *   out = level * d * x / (1 + |d * x|),   d = drive
 *
 * The host calls audiofx_process once per stereo frame and answers read_param with the
 * current value of each guest slot. The text below describes the effect to the host:
 * its name and the parameters the page shows. The "fault" parameter is there to show what
 * happens when an effect breaks: 1 divides by zero, 2 hits a trap; either stops the effect,
 * the page shows why, and the signal passes through.
 *
 * Build (see README, "Writing your own effect"):
 *   clang --target=wasm32 -O2 -nostdlib -mmultivalue -Xclang -target-abi -Xclang experimental-mv \
 *     -Wl,--no-entry -Wl,--export=audiofx_prepare -Wl,--export=audiofx_reset \
 *     -Wl,--export=audiofx_process -Wl,--export=audiofx_descriptor_ptr \
 *     -Wl,--export=audiofx_descriptor_len -o soft_clip.wasm soft_clip.c
 */

__attribute__((import_module("host"), import_name("read_param"))) float read_param(int slot);

static const char kDescriptor[] =
    "effect.name=Soft Clip\n"
    "effect.category=drive\n"
    "effect.version=1.0\n"
    "effect.description=A drive gain into a soft clip, written in C.\n"
    "param.0.id=drive\n"
    "param.0.name=Drive\n"
    "param.0.min=0\n"
    "param.0.max=8\n"
    "param.0.default=1\n"
    "param.0.step=0.01\n"
    "param.0.unit=x\n"
    "param.1.id=level\n"
    "param.1.name=Level\n"
    "param.1.min=0\n"
    "param.1.max=2\n"
    "param.1.default=1\n"
    "param.1.step=0.01\n"
    "param.2.id=fault\n"
    "param.2.name=Fault\n"
    "param.2.max=2\n"
    "param.2.labels=none|divide by zero|trap\n";

/* Volatile so that the compiler keeps a real integer division for the fault. */
static volatile int g_zero = 0;

typedef struct {
    float left, right;
} Frame;

int audiofx_descriptor_ptr(void) { return (int)kDescriptor; }
int audiofx_descriptor_len(void) { return (int)(sizeof kDescriptor - 1); }

/* Called once before audio starts; 0 means ready. */
int audiofx_prepare(float sampleRate, int maxBlock, int resourceCount) {
    (void)sampleRate;
    (void)maxBlock;
    (void)resourceCount;
    return 0;
}

/* Clears any state; this effect has none. */
void audiofx_reset(void) {}

static float Clip(float x, float drive, float level) {
    const float driven = drive * x;
    const float magnitude = driven < 0.0f ? -driven : driven;
    return level * driven / (1.0f + magnitude);
}

Frame audiofx_process(float left, float right) {
    const float drive = read_param(0);
    const float level = read_param(1);
    const int fault = (int)(read_param(2) + 0.5f);
    if (fault == 1) left += (float)((int)(left * 32768.0f) / g_zero);
    if (fault == 2) __builtin_trap();
    Frame out = {Clip(left, drive, level), Clip(right, drive, level)};
    return out;
}
