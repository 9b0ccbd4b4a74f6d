#include "tests/reference/reverb/VerbalTuning.h"

#include <algorithm>

namespace tonewell::reference {
namespace {

// Transcribed field by field (tank first, tank last, pre-delay offset, early tap count,
// early span, early decay, early to output, early into tank, diffuser stages, diffuser
// first, diffuser last, diffuser gain, modulation depth base, modulation rate base, high
// crossover, decay minimum, decay maximum, output trim, decay scale, tone low-pass at
// tone 0 and at tone 1, high ratio at tone 0).
constexpr VerbalMachineVoicing kVerbalTuningRows[kVerbalRowCount] = {
    {7, 29, 18, 18, 40, 10, 0.55f, 0.5f, 4, 1.2, 6, 0.55f, 0.25, 0.7, 3000, 0.2, 20, -2.9f, 1.09, 1800, 10000, 0.18},   // Room (Studio)
    {23, 71, 30, 16, 70, 8, 0.45f, 0.6f, 4, 2, 9, 0.6f, 0.35, 0.5, 3500, 0.5, 20, -0.9f, 1.09, 1800, 10000, 0.18},     // Hall (Concert)
    {9, 33, 2, 0, 0, 0, 0.0f, 0.0f, 6, 0.8, 7, 0.7f, 0.3, 0.9, 6000, 0.5, 20, -3.2f, 1.09, 5000, 20000, 0.45},         // Plate (Large)
    {26, 54, 10, 0, 0, 0, 0.0f, 0.0f, 0, 1, 1, 0.0f, 0, 0.7, 3000, 0.8, 10, -4.0f, 1, 3000, 16000, 0.18},              // Spring
    {23, 71, 8, 12, 60, 8, 0.3f, 0.6f, 4, 2, 9, 0.6f, 0.45, 0.6, 3500, 0.5, 20, -5.5f, 1.09, 1600, 20000, 0.18},       // Swell
    {31, 97, 25, 0, 0, 0, 0.0f, 0.0f, 0, 1, 1, 0.0f, 0.3, 0.45, 4000, 0.5, 20, 2.0f, 1.07, 1000, 9000, 0.18},          // Bloom
    {47, 157, 0, 0, 0, 0, 0.0f, 0.0f, 8, 6, 72, 0.72f, 0.6, 0.35, 5000, 1, 50, 9.5f, 2, 1400, 16000, 0.25},            // Cloud
    {23, 71, 30, 12, 60, 8, 0.3f, 0.6f, 4, 2, 9, 0.6f, 0.5, 0.5, 3500, 0.5, 20, 6.6f, 1.09, 900, 4000, 0.18},          // Choir
    {29, 89, 30, 10, 50, 8, 0.3f, 0.6f, 4, 2, 9, 0.6f, 0.4, 0.5, 4500, 0.5, 20, 0.0f, 1, 2200, 14000, 0.25},           // Shimmer
    {19, 61, 0, 0, 0, 0, 0.0f, 0.0f, 4, 2, 12, 0.7f, 0.3, 0.6, 3500, 0.5, 10, 5.9f, 1.09, 2000, 14000, 0.18},          // Tape Echo
    {23, 71, 0, 0, 0, 0, 0.0f, 0.0f, 4, 1.5, 9, 0.7f, 0.3, 0.6, 4000, 0.3, 20, 3.0f, 1.09, 2500, 16000, 0.18},         // Nonlinear
    {5, 17, 3, 0, 0, 0, 0.0f, 0.0f, 0, 1, 1, 0.0f, 0.1, 0.8, 5000, 0.2, 2, -6.0f, 1, 2000, 8000, 0.3},                 // Reflections
    {11, 41, 14, 22, 55, 9, 0.6f, 0.5f, 4, 1.5, 8, 0.55f, 0.3, 0.7, 3200, 0.2, 20, -2.9f, 1.09, 1800, 10000, 0.18},    // Room (Club)
    {33, 107, 70, 20, 140, 7, 0.4f, 0.6f, 4, 3, 14, 0.5f, 0.4, 0.45, 3000, 0.5, 20, -0.9f, 1.09, 1600, 9000, 0.18},    // Hall (Arena)
    {5, 19, 1, 0, 0, 0, 0.0f, 0.0f, 6, 0.6, 5, 0.72f, 0.3, 1, 5000, 0.5, 20, -3.2f, 1.09, 5000, 20000, 0.45},          // Plate (Small)
};

} // namespace

const VerbalMachineVoicing& VerbalVoicingRow(int row) noexcept { return kVerbalTuningRows[std::clamp(row, 0, kVerbalRowCount - 1)]; }

int VerbalVoicingRowFor(const VerbalSettings& s) noexcept {
    const int machine = std::clamp(s.machine, 0, 11);
    if (machine == static_cast<int>(VerbalMachine::kRoom) && s.roomSize == 1) return kVerbalRowRoomClub;
    if (machine == static_cast<int>(VerbalMachine::kHall) && s.hallSize == 1) return kVerbalRowHallArena;
    if (machine == static_cast<int>(VerbalMachine::kPlate) && s.plateSize == 0) return kVerbalRowPlateSmall;
    return machine;
}

double VerbalShiftSemitones(int index) noexcept {
    const int i = std::clamp(index, 0, 27);
    if (i <= 11) return static_cast<double>(i - 12);
    if (i == 12) return -0.1;
    if (i == 13) return 0.1;
    if (i <= 25) return static_cast<double>(i - 13);
    return i == 26 ? 19.0 : 24.0;
}

} // namespace tonewell::reference
