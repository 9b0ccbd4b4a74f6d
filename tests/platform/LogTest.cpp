/*
 * Checks that a ScopedLogCapture collects what LogLine writes from several threads, and that
 * captures nest, the inner one taking the lines until it is destroyed.
 */
#include "platform/Log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

TEST(Log, CaptureSeesEveryLineFromSeveralThreads) {
    tonewell::ScopedLogCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) tonewell::LogLine("[Test] thread " + std::to_string(t) + " line " + std::to_string(i));
        });
    for (auto& th : threads) th.join();
    const std::string text = capture.Text();
    // Four threads of 50 lines give 200 newlines. The strings passed contain none, so LogLine has
    // to end each line itself.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 200);
    EXPECT_TRUE(capture.Contains("[Test] thread 3 line 49"));
}

TEST(Log, CaptureRestoresThePreviousSink) {
    tonewell::ScopedLogCapture outer;
    {
        tonewell::ScopedLogCapture inner;
        tonewell::LogLine("inner only");
        EXPECT_TRUE(inner.Contains("inner only"));
    }
    tonewell::LogLine("outer again");
    EXPECT_FALSE(outer.Contains("inner only"));
    EXPECT_TRUE(outer.Contains("outer again"));
}
