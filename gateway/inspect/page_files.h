// The inspector page's files (gateway/inspect/page), shipped inside the binary: embed_page.cmake
// writes their bytes into a source at build time. The bytes live as long as the program.
#pragma once

#include <string_view>

namespace gateway {

struct PageFile {
  std::string_view name;         // "index.html"
  std::string_view contentType;  // "text/html; charset=utf-8"
  std::string_view bytes;
};

// The file of that name, or nullptr.
const PageFile* pageFile(std::string_view name);

}  // namespace gateway
