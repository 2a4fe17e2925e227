// Golden files: checked-in expected screens and files. With ZOV_UPDATE_GOLDEN=1
// in the environment the tests write what they got instead of comparing, and
// the change is reviewed as code.
#pragma once

#include "child_process.h"
#include "flow_run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

inline bool updating_golden_files()
{
    const char* update = std::getenv("ZOV_UPDATE_GOLDEN");
    return update != nullptr && std::string(update) == "1";
}

inline std::string golden_path(const std::string& name)
{
    return std::string(ZOV_GOLDEN_DIR) + "/" + name;
}

// Compares the content with the golden file of that name (a path under the
// golden directory), or rewrites the file in update mode.
inline void check_golden(const std::string& name, const std::string& content)
{
    const std::string path = golden_path(name);
    if (updating_golden_files()) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        write_whole_file(path, content);
        return;
    }
    ASSERT_TRUE(std::filesystem::exists(path))
        << path << " is missing; run with ZOV_UPDATE_GOLDEN=1 to create it";
    EXPECT_EQ(read_whole_file(path), content) << "golden file " << name;
}

// A frame as 25 text rows and an attribute map between bars, so trailing
// spaces show, with the numbered line and the cursor. The attribute map
// names each attribute byte by a letter, in the order the rows meet them.
inline std::string format_frame(const ScreenFrame& frame)
{
    std::string text;
    char heading[64];
    std::snprintf(heading, sizeof heading, "line %d\ncursor row %d column %d %s\n", frame.line,
                  frame.cursor_row, frame.cursor_column, frame.cursor_visible ? "shown" : "hidden");
    text += heading;
    text += "text\n";
    for (const auto& row : frame.cells) {
        text += '|';
        for (const ScreenCell& cell : row) {
            bool printable = cell.character >= 32 && cell.character < 127;
            text += printable ? static_cast<char>(cell.character) : '?';
        }
        text += "|\n";
    }
    std::map<uint8_t, char> letters;
    std::string legend;
    text += "attributes\n";
    for (const auto& row : frame.cells) {
        text += '|';
        for (const ScreenCell& cell : row) {
            auto found = letters.find(cell.attribute);
            if (found == letters.end()) {
                char letter = static_cast<char>('a' + letters.size());
                found = letters.emplace(cell.attribute, letter).first;
                char entry[16];
                std::snprintf(entry, sizeof entry, "%c %02X\n", letter, cell.attribute);
                legend += entry;
            }
            text += found->second;
        }
        text += "|\n";
    }
    text += "legend\n";
    text += legend;
    return text;
}

// The screen's characters, row after row, for searching.
inline std::string frame_text(const ScreenFrame& frame)
{
    std::string text;
    for (const auto& row : frame.cells) {
        for (const ScreenCell& cell : row)
            text += static_cast<char>(cell.character);
        text += '\n';
    }
    return text;
}
