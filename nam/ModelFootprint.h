#pragma once

// What a model will take in memory, computed from its parsed configuration before any
// weight matrix or buffer is allocated, and the cap a model file must stay under.
//
// A file of a few bytes can claim shapes whose product is enormous (a ConvNet with a
// huge dilation, a Linear kernel over 64 channels, a grouped convolution that is stored
// dense). Every dimension has its own bound (Limits.h), but only this sum catches the
// product. The count covers the weight matrices as the layers store them, the histories
// and every per-block buffer at the block the loader prepares for (kFootprintFrames),
// and the copies of the weight list the loader keeps. A model nested inside a file
// (container submodels, condition models) adds its own count to that of the file.
//
// Cap: 256 MiB per model file, all nested models and polyphase copies together. The
// largest real models (WaveNet "xstd", LSTM of 64 hidden units, slimmable bundles) need
// a few MiB to a few tens of MiB at that block size.
//
// Threading: any thread but the audio thread. Allocates only small records.

#include "nam/DSP.h"

#include <cstdint>
#include <string>

namespace nam {

inline constexpr std::int64_t kMaxModelBytes = std::int64_t{256} << 20;
// The block the loader sizes a model for before its first prewarm.
inline constexpr int kFootprintFrames = 4096;

// Bytes the model built from config will hold at `frames` frames per block (saturating;
// 0 for an architecture this file does not know, which then is bounded only by its own
// checks). Throws what the dimension checks throw for a shape that cannot be built.
std::int64_t model_footprint_bytes(const ModelConfig& config, std::int64_t weight_count,
                                   int frames = kFootprintFrames);

// Adds bytes to the count of the model file being loaded on this thread and throws
// std::runtime_error "Model file needs <n> MiB, more than the 256 MiB a model may take"
// when the total passes kMaxModelBytes. The count starts at 0 with each outermost load.
void charge_model_bytes(std::int64_t bytes);
// charge_model_bytes(model_footprint_bytes(config, weight_count)), except that a model
// over the cap whose shape breaks one of its architecture's own rules (a dimension out
// of range, a weight list of the wrong length) gets that more precise error instead.
// Also throws "Model prewarm needs <n> multiply-adds, more than the <kMaxPrewarmWork> a
// model may take" when the prewarm of the file's models would cost more than that.
// copies: polyphase phases built from one configuration, all counted before the first.
// A container's submodels are added up here before any of them is built, and each then
// adds its own count as it is built.
void charge_model(const ModelConfig& config, std::int64_t weight_count, int copies = 1);

// Keeps one count across a whole model file (nested loads join the outer count).
class ModelBudgetScope {
public:
    ModelBudgetScope();
    ~ModelBudgetScope();
    ModelBudgetScope(const ModelBudgetScope&) = delete;
    ModelBudgetScope& operator=(const ModelBudgetScope&) = delete;
};

} // namespace nam
