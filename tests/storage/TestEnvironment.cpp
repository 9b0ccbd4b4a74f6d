// Every storage test runs with the user folders pointed into one private temporary folder,
// so a code path that falls back to the data root or the temp folder never reaches the
// real user's files. Tests that need their own layout install their own seams on top.

#include "tests/storage/StorageTestSupport.h"

#include <memory>

#include <gtest/gtest.h>

namespace {
namespace TONEWELL_UNITY_ID {

class PrivateUserFolders : public ::testing::Environment {
public:
    void SetUp() override {
        folder_ = std::make_unique<tonewell::test::TempFolder>();
        seams_ = std::make_unique<tonewell::test::ScopedUserFolders>(folder_->path());
    }
    void TearDown() override {
        seams_.reset();
        folder_.reset();
    }

private:
    std::unique_ptr<tonewell::test::TempFolder> folder_;
    std::unique_ptr<tonewell::test::ScopedUserFolders> seams_;
};

const auto* const kRegistered = ::testing::AddGlobalTestEnvironment(new PrivateUserFolders);

} // namespace TONEWELL_UNITY_ID
} // namespace
