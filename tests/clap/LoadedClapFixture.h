#pragma once

// The shipped CLAP plug-in loaded by the test host. The plug-in reads the standard per-user
// variables itself, so each suite points them at a private tree; every plug-in a test keeps in
// plugins_ (Created keeps each it makes) is stopped, deactivated and destroyed after it.

#include <stdlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/clap/ClapTestHost.h"
#include "tests/support/TempFolder.h"

namespace tonewell::test {

class LoadedClapFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        home_ = std::make_unique<TempFolder>("qv-clap");
        ::setenv("XDG_DATA_HOME", (*home_ / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (*home_ / "config").c_str(), 1);
    }
    static void TearDownTestSuite() { home_.reset(); }

    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(host_.Load(TEST_QUILLVANE_CLAP_PATH, &error)) << error;
    }
    void TearDown() override
    {
        for (const auto* p : plugins_) {
            p->stop_processing(p);
            p->deactivate(p);
            p->destroy(p);
        }
    }

    static constexpr const char* kPluginId = "com.quillvane.guitar";

    // A new instance (null when the host refuses it), destroyed after the test.
    const clap_plugin_t* Created()
    {
        const clap_plugin_t* p = host_.CreatePlugin(kPluginId);
        if (p != nullptr)
            plugins_.push_back(p);
        return p;
    }
    static bool Start(const clap_plugin_t* p, double rate = 48000.0, uint32_t maxFrames = 512)
    {
        return p->activate(p, rate, 1, maxFrames) && p->start_processing(p);
    }
    static void Stop(const clap_plugin_t* p)
    {
        p->stop_processing(p);
        p->deactivate(p);
    }
    static const clap_plugin_params_t* Params(const clap_plugin_t* p)
    {
        return ClapTestHost::Extension<clap_plugin_params_t>(p, CLAP_EXT_PARAMS);
    }
    // The values through the params extension's flush (the host's road outside process).
    static void Flush(const clap_plugin_t* p, const std::vector<std::pair<clap_id, double>>& values)
    {
        ClapInputEvents in;
        for (const auto& [id, v] : values)
            in.Add(ClapParamValueEvent(id, v));
        ClapOutputEvents out(16);
        Params(p)->flush(p, in.List(), out.List());
    }
    // The host's save, through a stream that takes it all at once; empty (and a failure) when
    // the plug-in refuses.
    static std::vector<uint8_t> Saved(const clap_plugin_t* p)
    {
        const auto bytes = ClapTestHost::SaveState(p, 1 << 20);
        EXPECT_TRUE(bytes.has_value());
        return bytes.value_or(std::vector<uint8_t>{});
    }
    // The host's load, through a stream that gives 4096 bytes a read.
    static bool Load(const clap_plugin_t* p, const std::string& text)
    {
        return ClapTestHost::LoadState(p, std::vector<uint8_t>(text.begin(), text.end()), 4096);
    }

    ClapTestHost host_;
    std::vector<const clap_plugin_t*> plugins_;

private:
    static inline std::unique_ptr<TempFolder> home_;
};

} // namespace tonewell::test
