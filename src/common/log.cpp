/*
 * Builds the stamp, message and line feed into one string, so each event reaches standard error
 * through a single call.
 */
#include "common/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "common/platform.h"

namespace {

std::string timeStamp() {
  const std::time_t now = std::time(nullptr);
  const std::tm local = localTime(now);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return buf;
}

}  // namespace

void logLine(std::string_view message) {
  std::string line = timeStamp();
  line += message;
  // The stamp keeps the line non-empty, so back() is valid even for an empty message.
  if (line.back() != '\n') line += '\n';
  writeStderr(line);
}

void logFatal(std::string_view message) {
  logLine(message);
  std::exit(1);
}
