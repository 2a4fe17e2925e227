// The application file as the tests look at it: its name, the checked-in file that the realistic
// answers must give, and what a reader of a FIFO in its place takes.
#pragma once

#include "whole_file.h"

#include <unistd.h>

#include <string>

// The name the program gives the application file in its working directory.
constexpr char application_file[] = "ZOV-NET.APP";

#ifdef ZOV_GOLDEN_DIR
// The checked-in application file of the realistic answers.
inline std::string golden_application()
{
    return read_whole_file(std::string(ZOV_GOLDEN_DIR) + "/application_file/realistic.app");
}
#endif

// Everything a reader of a pipe or a FIFO can take now.
inline std::string drain(int fd)
{
    std::string content;
    char buffer[4096];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;)
        content.append(buffer, static_cast<size_t>(got));
    return content;
}
