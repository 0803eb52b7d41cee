// The certificates of the public TLS side: one PEM pair (-tls-cert, -tls-key) or every
// name.crt / name.key pair of a folder (-tls-dir; hidden files are not looked at), each in a TLS
// context of its own, chosen for a connection by the name it asks for (SNI) against the names the
// certificate covers, wildcards included. Reloading replaces what changed on disk; a pair that no
// longer loads keeps the certificate it had. Loaded and reloaded on the gateway's thread; the
// contexts are looked up from the handshake threads too.
#pragma once

#include <openssl/ssl.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace gateway {

struct CertificateSource {
  std::string certFile, keyFile;  // one pair; or
  std::string folder;             // every pair in it
};

// What tells a file's new version from the one loaded: its size, change time and inode.
struct FileStamp {
  uintmax_t size = 0;
  int64_t changedNs = 0;
  uintmax_t inode = 0;
  bool operator==(const FileStamp&) const = default;
};

struct LoadedCertificate {
  std::string pairName;            // the file name without .crt, or the certificate file
  std::vector<std::string> names;  // the DNS names it covers, lower case ("*.d" for a wildcard)
  std::string serial;              // hexadecimal, for the log
  std::string notAfter;            // as OpenSSL prints it
  std::shared_ptr<SSL_CTX> context;
  FileStamp certStamp, keyStamp;
};

class CertificateStore {
 public:
  // `prepare` gives each new context its profile before the pair goes in; it may fail.
  using Prepare = std::function<Status(SSL_CTX*)>;
  CertificateStore(CertificateSource source, std::string domain, Prepare prepare);

  // The first load: an error when not one certificate loads, naming why.
  [[nodiscard]] Status load();
  // Loads again the pairs whose files changed (all of them when `everything`), drops those whose
  // files went, and logs each change once; what failed to load keeps its old certificate.
  void reload(bool everything);
  // True when a file of the source has changed since the last load or reload.
  bool changedOnDisk() const;

  // The context for a connection that asked for `name` (empty or an IP address: it named none,
  // and gets the certificate for -domain or else the first one); null when no certificate
  // covers the name.
  SSL_CTX* contextFor(std::string_view name) const;
  // The same, held: for a handshake thread, which a reload may not pull it from under.
  std::shared_ptr<SSL_CTX> holdContextFor(std::string_view name) const;
  const std::vector<LoadedCertificate>& certificates() const { return loaded_; }

 private:
  struct PairFiles {
    std::string pairName;
    std::filesystem::path cert, key;
  };
  std::vector<PairFiles> pairsOnDisk() const;
  std::map<std::string, std::pair<FileStamp, FileStamp>> stampsOnDisk() const;
  const LoadedCertificate* certificateFor(std::string_view name) const;  // under the lock

  CertificateSource source_;
  std::string domain_;
  Prepare prepare_;
  mutable std::mutex loadedLock_;  // held by the writers of loaded_ and by lookups
  std::vector<LoadedCertificate> loaded_;
  // The failure last logged for a pair, by pair name, with the stamps it had, so that a broken
  // file is logged once and not again until it changes.
  std::map<std::string, std::pair<FileStamp, FileStamp>> failedStamps_;
};

// True when a certificate name ("a.b.c", "*.b.c") covers the asked name ("a.b.c"): equal, or
// a wildcard in place of exactly the first label. Both lower case.
bool nameCovers(std::string_view certName, std::string_view asked);

// Reads a PEM certificate chain and its key into a new context prepared by `prepare`; the error
// says which file, and why.
Result<LoadedCertificate> loadCertificatePair(const std::string& pairName,
                                              const std::filesystem::path& cert,
                                              const std::filesystem::path& key,
                                              const CertificateStore::Prepare& prepare);

}  // namespace gateway
