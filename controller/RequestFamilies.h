#pragma once

// The page's request families, each in its area's folder (controller/<area>/<Family>Requests.h):
// the contexts whose ports the controller fills (in <Family>Ports.cpp beside the family), named
// here so the controller's header need not include them all.

namespace tonewell {

struct AutomationRequestContext;
struct BlendRequestContext;
struct CompositeDefinitionRequestContext;
struct CompositePresetRequestContext;
struct CoreRequestContext;
struct CustomEffectRequestContext;
struct DemoPreviewRequestContext;
struct DemoRenderRequestContext;
struct DiagnosticsRequestContext;
struct EffectPresetRequestContext;
struct EffectResponseRequestContext;
struct IrAlignmentRequestContext;
struct LayoutRequestContext;
struct LibraryArchiveRequestContext;
struct MetronomeRequestContext;
struct MixerRequestContext;
struct ParameterRequestContext;
struct PresetLevelRequestContext;
struct PresetRequestContext;
struct ResourceLoadRequestContext;
struct ResourcePreviewRequestContext;
struct ResourceRequestContext;
struct RiffCaptureRequestContext;
struct RiffLibraryRequestContext;
struct SetlistRequestContext;
struct SettingsRequestContext;
struct SimpleCabMatchRequestContext;
class PresetLevelMeter;
class SimpleCabFitWorker;

} // namespace tonewell
