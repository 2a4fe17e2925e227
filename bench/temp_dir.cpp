// Private working directories for the program under measurement.
#include "bench.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

std::string make_temp_dir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "zov-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

void remove_tree(const std::string& path)
{
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}
