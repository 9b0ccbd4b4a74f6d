#pragma once

// Registry keys (UUIDs) of built-in types that other code names directly: the
// routing types the executor recognises, and the effects of the default chains.

namespace tonewell {

inline constexpr const char* kGainTypeKey = "0bcd895e-5d36-4247-a351-6bed1fcb37a8";
inline constexpr const char* kInputAnalyzerTypeKey = "2ea17ea3-8f2a-4eea-8e14-babf0d8be5a6";
inline constexpr const char* kSplitterTypeKey = "f5f2541b-fcea-4cfd-9e62-eeddf583ef4e";
inline constexpr const char* kMixerTypeKey = "d7d1e40f-9c79-4582-9a82-d5fa5bbbfb97";
inline constexpr const char* kGuitarToMidiTypeKey = "c2b0fdc1-ba9a-411c-8d19-4f6eeab86e33";

inline constexpr const char* kPickupMatchTypeKey = "df1f4ed4-5d84-4a21-9474-ad6ab014fca5";
inline constexpr const char* kNoiseGateTypeKey = "e8388de1-d262-4123-a123-8dbc56f657bc";
inline constexpr const char* kTransposeTypeKey = "9b89cc46-e05b-4f06-981e-1d74d1f628cf";
inline constexpr const char* kParametricEqTypeKey = "4b4025ca-64cd-4180-be79-81873b618dba";
inline constexpr const char* kDoublerTypeKey = "778aaef4-40e3-4efa-8782-6a8bfa1d1661";

} // namespace tonewell
