// The ANSI SGR sequences the console output is drawn with.
#pragma once

inline constexpr char kReset[] = "\033[0m";
inline constexpr char kRed[] = "\033[31m";
inline constexpr char kGreen[] = "\033[32m";
inline constexpr char kYellow[] = "\033[33m";
inline constexpr char kMagenta[] = "\033[35m";
inline constexpr char kCyan[] = "\033[36m";
// One sequence sets both attributes, 36 for cyan and 4 for underline; kReset ends both.
inline constexpr char kCyanUnderlined[] = "\033[36;4m";
inline constexpr char kWhite[] = "\033[37m";
inline constexpr char kGrey[] = "\033[90m";
inline constexpr char kBrightWhite[] = "\033[97m";
// Homes the cursor as well, because erasing the screen leaves it where it was.
inline constexpr char kClearScreen[] = "\033[H\033[2J";
