#pragma once

// The parts every stand-in for the hosted plug-in node shares: the node's type id and
// interface, no plug-in. It passes its input through, keeps the config it is given,
// holds the callback the controller hands it and reports through it on request. Each
// test's stand-in adds what it answers for the plug-in (its state, its load errors).

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "engine/EffectProcessor.h"

namespace tonewell::test {

class FakeHostedPluginNode : public EffectProcessor {
public:
    void Prepare(double, int) override {}
    void Reset() override {}
    void Process(const float* const* in, float* const* out, int n) override {
        for (int c = 0; c < 2; ++c)
            if (in[c] != nullptr && out[c] != nullptr && in[c] != out[c]) std::copy(in[c], in[c] + n, out[c]);
    }
    void SetParameter(const std::string&, double) override {}
    double GetParameter(const std::string&) const override { return 0.0; }
    void SetConfig(const std::string& key, const std::string& value) override { config_[key] = value; }
    std::string GetConfig(const std::string& key) const override {
        auto it = config_.find(key);
        return it != config_.end() ? it->second : std::string();
    }
    void SetRuntimeConfigCallback(RuntimeConfigCallback callback) override { callback_ = std::move(callback); }
    bool HostsExternalCode() const override { return true; }
    std::string GetTypeId() const override { return "plugin_host"; }
    std::string GetGroup() const override { return "utility"; }

    void Report(const std::string& key, const std::string& value) {
        ASSERT_TRUE(callback_) << "the controller gave the node no callback";
        callback_(key, value);
    }

protected:
    // Counts a read made while `mutex` is held by another (the controller): the real node
    // may wait for the message thread inside such a read.
    static void CountIfHeld(std::mutex* mutex, int& count) {
        if (mutex == nullptr) return;
        if (mutex->try_lock()) mutex->unlock();
        else ++count;
    }

    std::map<std::string, std::string> config_;

private:
    RuntimeConfigCallback callback_;
};

} // namespace tonewell::test
