// One row of the request table per stream: method and path from the first request line, the
// status from the first answer line, coloured by the status's first character.
#pragma once

#include <string>
#include <string_view>

struct RequestLine {
  std::string method;
  std::string path;
};

// Method and path are the first two fields of the trimmed line split at single spaces; with
// fewer than two fields they are "GET" and "/".
RequestLine parseRequestLine(std::string_view line);

// Everything after the first space of the trimmed line; "---" when there is no second field.
std::string parseStatus(std::string_view line);

// Green for 2xx, yellow for 3xx, red for 4xx and 5xx, white for anything else.
const char* colourForStatus(std::string_view status);

// The whole row with its line feed. Texts from outside are made display-safe first.
std::string formatRow(const RequestLine& request, std::string_view status);
