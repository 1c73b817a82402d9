#pragma once
// Whole-file reading and writing for test fixtures.

#include <filesystem>
#include <string>
#include <string_view>

namespace tf::testing {

// The file's bytes; "" when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Replaces the file's bytes, making the folders above it first. Throws std::runtime_error when
// the file cannot be written (a fixture that was not laid out is a broken test).
void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tf::testing
