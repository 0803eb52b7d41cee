/*
 * Builds a fresh Credentials from the settings and the two optional files, and hands it over by a
 * single move once every check has passed. Tokens are gathered first, from the settings and then
 * from the tokens file, because each reserved name is checked against the full list. Both files go
 * through the same bounded read. The warning is separate from loading: it looks only at the paths
 * and opens nothing.
 */
#include "tunnels/credentials.h"

#include <algorithm>
#include <fstream>

#include "common/trim.h"
#include "tunnels/reserved_names.h"

namespace gateway {

namespace {

// Where systemd puts the copies that LoadCredential= makes when a service starts.
constexpr std::string_view kCredentialCopies = "/run/credentials/";

// The file's bytes, read once and at most one byte past the bound, so that a file that keeps
// growing, or a named pipe that never ends, costs no more than that.
Result<std::string> readBounded(const std::string& path, const std::string& what) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return Error{"cannot read the " + what + " " + path};
  std::string text(kMostCredentialFileBytes + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Only bad() counts as a failure here: a file shorter than the buffer also sets the fail and end
  // bits, which is the normal case.
  if (file.bad()) return Error{"cannot read the " + what + " " + path};
  text.resize(static_cast<size_t>(file.gcount()));
  // The spare byte tells a full file from an oversized one: 1048576 bytes pass, while 1048577 or
  // more read as 1048577 and are refused.
  if (text.size() > kMostCredentialFileBytes)
    return Error{"the " + what + " " + path + " holds more than " +
                 std::to_string(kMostCredentialFileBytes / 1024) + " KiB"};
  return text;
}

void addLines(std::string_view text, std::vector<std::string>& into) {
  size_t start = 0;
  // With "a\n" the second pass starts at 2, the size, and finds an empty line, which is skipped;
  // start then becomes 3 and the loop ends. Without a final newline the last line still counts.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view token = trimLine(text.substr(start, end - start));
    if (!token.empty()) into.emplace_back(token);
    start = end + 1;
  }
}

bool isCopy(const std::string& path) { return path.starts_with(kCredentialCopies); }

}  // namespace

Status loadCredentials(const CredentialSources& sources, Credentials& into) {
  Credentials loaded;
  loaded.tokens = sources.tokens;
  if (!sources.tokensFile.empty()) {
    Result<std::string> text = readBounded(sources.tokensFile, "tokens file");
    if (!text.ok()) return text.error();
    addLines(text.value(), loaded.tokens);
  }
  if (const std::string& path = sources.reservedNamesFile; !path.empty()) {
    Result<std::string> text = readBounded(path, "reserved names file");
    if (!text.ok()) return text.error();
    Result<ReservedNames> parsed = parseReservedNames(text.value());
    if (!parsed.ok()) return Error{"-reserved-names " + path + ", " + parsed.error().text};
    loaded.reservedNames = std::move(parsed.value());
    for (const auto& [name, token] : loaded.reservedNames) {
      // Comparison is exact, and an empty token list refuses any reserved name.
      if (std::find(loaded.tokens.begin(), loaded.tokens.end(), token) == loaded.tokens.end())
        return Error{"-reserved-names " + path + ": the token of \"" + name +
                     "\" is not in -tokens or -tokens-file"};
    }
  }
  into = std::move(loaded);
  return std::nullopt;
}

std::string credentialCopyWarning(const CredentialSources& sources) {
  std::string copies;
  // A path that is not set is empty, so it fails the prefix test and needs no check of its own.
  for (const std::string* path : {&sources.tokensFile, &sources.reservedNamesFile}) {
    if (isCopy(*path)) copies += (copies.empty() ? "" : " and ") + *path;
  }
  if (copies.empty()) return "";
  return copies + (copies.find(" and ") == std::string::npos ? " is a copy" : " are copies") +
         " that systemd made when the gateway started: a reload reads the copy again, never a "
         "change to the original; name the file in /etc/ombrelian-gateway instead (README: Run "
         "your own gateway)";
}

}  // namespace gateway
