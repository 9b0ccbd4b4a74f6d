#pragma once

// The shipped CLAP plug-in loaded by the test host. The plug-in reads the standard per-user
// variables itself, so each suite points them at a private tree; every plug-in a test keeps in
// plugins_ is stopped, deactivated and destroyed after it.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "tests/clap/ClapTestHost.h"

namespace tonewell::test {

class LoadedClapFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-clap-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        home_ = new std::filesystem::path(pattern);
        ::setenv("XDG_DATA_HOME", (*home_ / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (*home_ / "config").c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        std::error_code ec;
        std::filesystem::remove_all(*home_, ec);
        delete home_;
        home_ = nullptr;
    }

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

    ClapTestHost host_;
    std::vector<const clap_plugin_t*> plugins_;

private:
    static inline std::filesystem::path* home_ = nullptr;
};

} // namespace tonewell::test
