#pragma once

// Constant parameter tables: the one place a built-in effect declares its parameters.
// The registration turns the table into the descriptors the catalogue offers (labels,
// ranges, steps, tapers, visibility); the effect's SetParameter and GetParameter find
// rows in the same table, so the page, presets, automation and the DSP never disagree.
//
//   // MyEffect.cpp
//   const ParameterTableRow kRows[] = {
//       {"mix", "Mix", 0.5, 0, 1, "amount", "Output", false, 0},
//       {"mode", "Mode", 0, 0, 2, "enum", "", false, 1, kModeLabels, 3},
//   };
//   constexpr ParameterAlias kAliases[] = {{"wet", "mix"}};   // older ids
//
//   void MyEffect::SetParameter(const std::string& id, double value) {
//       const std::size_t row = FindParameterRow(kRows, kAliases, id);
//       double clean = 0.0;
//       if (row == kNoParameterRow || !CleanParameterValue(kRows[row], value, clean)) return;
//       ... store clean ...
//   }
//
//   // registration
//   descriptor.parameters = CollectParameterDescriptors(kRows);
//
// Effects whose parameters are plain doubles can keep them in TableParameterValues.
//
// Threads: the Collect, Make and Append functions run at registration (message thread)
// and allocate. FindParameterRow, CleanParameterValue, ClampToDescriptor,
// ParameterRangeOf and TableParameterValues never allocate and may run on the audio
// thread.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/EffectTypeDescriptor.h"
#include "engine/ParameterRange.h"
#include "engine/dsp/ParameterLabels.h"

namespace tonewell {

// The full constant row (key .. visibility).
using ParameterTableRow = ParameterTableEntry;

// The first nine fields of a row; labels come from a ParameterLabelProvider.
struct ShortParameterTableRow {
    const char* key = "";
    const char* name = "";
    double defaultValue = 0.0;
    double min = 0.0;
    double max = 1.0;
    const char* unit = "";
    const char* group = "";
    bool advanced = false;
    double step = 0.0;
};

// Descriptors of a short table in table order; each row's labels are what the
// provider gives for its key (a null provider gives none). Taper, aliases, label
// information, control and visibility stay empty.
std::vector<EffectParameterDescriptor> CollectParameterDescriptors(std::span<const ShortParameterTableRow> table,
                                                                   ParameterLabelProvider labels);

template <std::size_t N>
std::vector<EffectParameterDescriptor> CollectParameterDescriptors(const ShortParameterTableRow (&table)[N],
                                                                   ParameterLabelProvider labels) {
    return CollectParameterDescriptors(std::span<const ShortParameterTableRow>(table, N), labels);
}

// A descriptor with these fields, step 0, taper 0 and every list empty.
EffectParameterDescriptor MakeParameterDescriptor(const std::string& key, const std::string& name,
                                                  double defaultValue, double min, double max,
                                                  const std::string& unit, const std::string& group, bool advanced);

// Appends MakeParameterDescriptor(...) with a logarithmic taper.
void AppendLogTaperDescriptor(std::vector<EffectParameterDescriptor>& list, const std::string& key,
                              const std::string& name, double defaultValue, double min, double max,
                              const std::string& unit, const std::string& group, bool advanced);

// Marks the parameter logarithmic and appends it.
void AppendLogTaperParameter(std::vector<EffectParameterDescriptor>& list, EffectParameterDescriptor parameter);

// Marks the descriptor logarithmic and moves it into slot (the source is left empty).
void WithLogTaper(EffectParameterDescriptor& slot, EffectParameterDescriptor&& descriptor);

// ---- setter side ---------------------------------------------------------------------

inline constexpr std::size_t kNoParameterRow = static_cast<std::size_t>(-1);

// An older or second id under which a row's value is also set and read.
struct ParameterAlias {
    const char* alias;
    const char* key; // a key of the table
};

// Row whose key equals id byte for byte (first match in table order), then the row of
// the first alias equal to id; kNoParameterRow when neither matches.
std::size_t FindParameterRow(std::span<const ParameterTableRow> table, std::string_view id) noexcept;
std::size_t FindParameterRow(std::span<const ParameterTableRow> table, std::span<const ParameterAlias> aliases,
                             std::string_view id) noexcept;

// The value limited to the row's [min, max] and, for a stepped row, moved to
// min + step·k (halves away from zero). Callers reject non-finite values first.
double ClampToDescriptor(const ParameterTableRow& row, double value) noexcept;

// The common setter rule: false for a non-finite value (ignored), else true with the
// clamped value in `clean`.
bool CleanParameterValue(const ParameterTableRow& row, double value, double& clean) noexcept;

// The same, but a stepped value is cut toward zero after clamping instead of rounded: the
// tempo-sync switches of the chorus, flanger, phaser and tremolo take a host's 0.9 as 0.
bool TruncatedParameterValue(const ParameterTableRow& row, double value, double& clean) noexcept;

ParameterRange ParameterRangeOf(const ParameterTableRow& row) noexcept;

// One double per row, starting at the defaults. Set applies the setter rule and
// reports whether the stored value changed; Get answers 0 for an unknown id.
template <std::size_t N>
class TableParameterValues {
public:
    explicit TableParameterValues(const ParameterTableRow (&table)[N], std::span<const ParameterAlias> aliases = {})
        : table_(table), aliases_(aliases) {
        for (std::size_t i = 0; i < N; ++i) values_[i] = table[i].defaultValue;
    }

    // Row that changed, or kNoParameterRow (unknown id, non-finite or unchanged value).
    std::size_t Set(std::string_view id, double value) noexcept {
        const std::size_t row = FindParameterRow(std::span<const ParameterTableRow>(table_, N), aliases_, id);
        double clean = 0.0;
        if (row == kNoParameterRow || !CleanParameterValue(table_[row], value, clean) || clean == values_[row])
            return kNoParameterRow;
        values_[row] = clean;
        return row;
    }

    double Get(std::string_view id) const noexcept {
        const std::size_t row = FindParameterRow(std::span<const ParameterTableRow>(table_, N), aliases_, id);
        return row == kNoParameterRow ? 0.0 : values_[row];
    }

    double operator[](std::size_t row) const noexcept { return values_[row]; }
    static constexpr std::size_t size() noexcept { return N; }

private:
    const ParameterTableRow* table_;
    std::span<const ParameterAlias> aliases_;
    double values_[N] = {};
};

} // namespace tonewell
