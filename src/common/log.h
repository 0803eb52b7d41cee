// The log on standard error: one time-stamped line per event, written with one write.
#pragma once

#include <string_view>

// Writes "YYYY/MM/DD HH:MM:SS message", adding a line feed when the message has none.
void logLine(std::string_view message);

// Writes the line, then ends the process with status 1.
[[noreturn]] void logFatal(std::string_view message);
