#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace tonewell::test {

// Writes text as the file's whole content, making its folder first.
inline void WriteText(const std::filesystem::path& path, const std::string& text) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

} // namespace tonewell::test
