#pragma once

// A fresh temporary folder per test, removed afterwards, named by its canonical path (the
// bridge compares resolved paths); files written byte for byte.

#include "tests/support/TempFolder.h"

#include <filesystem>
#include <fstream>
#include <string_view>

namespace tonewell::test {

class BridgeFolder {
public:
    BridgeFolder() : path_(std::filesystem::canonical(folder_.path())) {}

    const std::filesystem::path& Path() const { return path_; }

    std::filesystem::path Write(const std::filesystem::path& relative, std::string_view bytes) const
    {
        const auto full = path_ / relative;
        std::filesystem::create_directories(full.parent_path());
        std::ofstream out(full, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return full;
    }

private:
    TempFolder folder_{"qv-bridge"};
    std::filesystem::path path_;
};

} // namespace tonewell::test
