/*
 * Keeps one TLS context per certificate pair and picks among them by host name. load() and
 * reload() take the pairs from pairsOnDisk(), build each through loadCertificatePair() and keep
 * the results in loaded_; a pair that fails leaves its file stamps in failedStamps_.
 * changedOnDisk() compares both sets of stamps with the disk, which tells whether reload(false)
 * has anything to do. Lookups go through certificateFor() under loadedLock_, which the two writers
 * hold while they change loaded_.
 */
#include "tls/certificate_store.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <asio/ip/address.hpp>
#include <set>

#include "common/log.h"

namespace fs = std::filesystem;

namespace gateway {

namespace {

constexpr char kCertSuffix[] = ".crt";
constexpr char kKeySuffix[] = ".key";

// Changes A to Z alone, whatever the locale; other bytes pass as they are.
std::string lowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::optional<FileStamp> stampOf(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  // The change time moves on a chmod as well as on a write, so a key made readable counts as
  // changed and is tried again. Seconds and nanoseconds join in one count: 5 s and 20 ns give
  // 5000000020.
  return FileStamp{static_cast<uintmax_t>(info.st_size),
                   static_cast<int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec,
                   static_cast<uintmax_t>(info.st_ino)};
}

// Empties this thread's OpenSSL error queue after reading it, so that a later failure does not
// report this one's reason.
std::string openSslReason() {
  const unsigned long code = ERR_peek_last_error();
  char text[256] = "unknown reason";
  if (code) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text;
}

// The DNS names of the certificate's subjectAltName; its common name when it has none.
std::vector<std::string> namesOf(X509* certificate) {
  std::vector<std::string> names;
  auto* alternatives = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  if (alternatives) {
    for (int i = 0; i < sk_GENERAL_NAME_num(alternatives); ++i) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(alternatives, i);
      if (name->type != GEN_DNS) continue;
      const ASN1_IA5STRING* dns = name->d.dNSName;
      // The length bounds the copy, since an ASN.1 string need not end in a zero byte.
      names.push_back(lowerCase(std::string_view(reinterpret_cast<const char*>(dns->data),
                                                 static_cast<size_t>(dns->length))));
    }
    GENERAL_NAMES_free(alternatives);
  }
  // Also reached when the extension exists but lists no DNS name, only IP addresses for instance.
  if (names.empty()) {
    char common[256] = "";
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, common,
                                  sizeof common) > 0)
      names.push_back(lowerCase(common));
  }
  return names;
}

std::string serialOf(X509* certificate) {
  BIGNUM* number = ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr);
  std::string text = "?";
  if (number) {
    char* hex = BN_bn2hex(number);
    if (hex) text = hex;
    OPENSSL_free(hex);
    BN_free(number);
  }
  return text;
}

std::string timeText(const ASN1_TIME* time) {
  BIO* out = BIO_new(BIO_s_mem());
  if (!out) return "?";
  ASN1_TIME_print(out, time);
  char* data = nullptr;
  // The text belongs to the BIO and has no ending zero: it is copied by its size before the BIO is
  // freed.
  const long size = BIO_get_mem_data(out, &data);
  std::string text(data, static_cast<size_t>(size));
  BIO_free(out);
  return text;
}

std::string describe(const LoadedCertificate& c) {
  std::string names;
  for (const std::string& name : c.names) names += (names.empty() ? "" : ",") + name;
  return c.pairName + " (" + names + ", serial " + c.serial + ", valid until " + c.notAfter + ")";
}

}  // namespace

bool nameCovers(std::string_view certName, std::string_view asked) {
  if (certName == asked) return true;
  if (certName.size() < 3 || certName.substr(0, 2) != "*.") return false;
  // "a.b.c" leaves "b.c" after its first dot and so matches "*.b.c"; "x.a.b.c" leaves "a.b.c" and
  // "b.c" leaves "c", which do not. A leading dot means an empty first label, which no wildcard
  // covers.
  const size_t dot = asked.find('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return asked.substr(dot + 1) == certName.substr(2);
}

Result<LoadedCertificate> loadCertificatePair(const std::string& pairName, const fs::path& cert,
                                              const fs::path& key,
                                              const CertificateStore::Prepare& prepare) {
  LoadedCertificate loaded;
  loaded.pairName = pairName;
  // Taken before the files are read: if one is replaced during the load, the older stamp stays
  // with the result and changedOnDisk() reports the difference.
  const std::optional<FileStamp> certStamp = stampOf(cert);
  const std::optional<FileStamp> keyStamp = stampOf(key);
  if (!certStamp) return Error{"cannot read " + cert.string()};
  if (!keyStamp) return Error{"cannot read " + key.string()};
  loaded.certStamp = *certStamp;
  loaded.keyStamp = *keyStamp;
  // The deleter frees the context on each error return below.
  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
  if (!context) return Error{"cannot make a TLS context: " + openSslReason()};
  if (Status prepared = prepare(context.get())) return *prepared;
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(context.get(), cert.c_str()) != 1)
    return Error{cert.string() + ": " + openSslReason()};
  if (SSL_CTX_use_PrivateKey_file(context.get(), key.c_str(), SSL_FILETYPE_PEM) != 1)
    return Error{key.string() + ": " + openSslReason()};
  if (SSL_CTX_check_private_key(context.get()) != 1)
    return Error{key.string() + " is not the key of " + cert.string()};
  // Borrowed from the context, so it is not freed here.
  X509* leaf = SSL_CTX_get0_certificate(context.get());
  loaded.names = namesOf(leaf);
  if (loaded.names.empty()) return Error{cert.string() + ": the certificate names no host"};
  loaded.serial = serialOf(leaf);
  loaded.notAfter = timeText(X509_get0_notAfter(leaf));
  loaded.context = std::move(context);
  return loaded;
}

CertificateStore::CertificateStore(CertificateSource source, std::string domain, Prepare prepare)
    : source_(std::move(source)), domain_(lowerCase(domain)), prepare_(std::move(prepare)) {}

std::vector<CertificateStore::PairFiles> CertificateStore::pairsOnDisk() const {
  std::vector<PairFiles> pairs;
  if (source_.folder.empty()) {
    // Not checked for existence, so that a missing file comes back from the load as an error with
    // its path.
    pairs.push_back({source_.certFile, source_.certFile, source_.keyFile});
    return pairs;
  }
  // With the error code, a folder that cannot be opened gives an empty list instead of an
  // exception.
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(source_.folder, ec)) {
    const fs::path& path = entry.path();
    // A hidden file is one being written, to be renamed into place.
    if (path.extension() != kCertSuffix || path.filename().string().front() == '.') continue;
    fs::path key = path;
    key.replace_extension(kKeySuffix);
    // Only a pair counts: a lone chain file beside it (an issuer's, say) is not a certificate
    // to serve.
    if (!fs::exists(key, ec)) continue;
    pairs.push_back({path.stem().string(), path, key});
  }
  // A folder lists its files in no set order. Sorting makes the choice between two matching
  // certificates, and the fallback to the first one, the same after each load.
  std::sort(pairs.begin(), pairs.end(),
            [](const PairFiles& a, const PairFiles& b) { return a.pairName < b.pairName; });
  return pairs;
}

std::map<std::string, std::pair<FileStamp, FileStamp>> CertificateStore::stampsOnDisk() const {
  std::map<std::string, std::pair<FileStamp, FileStamp>> stamps;
  for (const PairFiles& pair : pairsOnDisk()) {
    // A missing file gets the zero stamp, here and in failedStamps_ alike, so a pair that failed
    // for want of a file does not look changed until the file appears.
    stamps[pair.pairName] = {stampOf(pair.cert).value_or(FileStamp{}),
                             stampOf(pair.key).value_or(FileStamp{})};
  }
  return stamps;
}

Status CertificateStore::load() {
  std::string failures;
  for (const PairFiles& pair : pairsOnDisk()) {
    Result<LoadedCertificate> loaded =
        loadCertificatePair(pair.pairName, pair.cert, pair.key, prepare_);
    if (!loaded.ok()) {
      failures += "; " + loaded.error().text;
      failedStamps_[pair.pairName] = {stampOf(pair.cert).value_or(FileStamp{}),
                                      stampOf(pair.key).value_or(FileStamp{})};
      continue;
    }
    logLine("TLS certificate loaded: " + describe(loaded.value()));
    // Locked for the insertion alone: reading the files and building the context happen before it.
    std::lock_guard<std::mutex> writing(loadedLock_);
    loaded_.push_back(std::move(loaded.value()));
  }
  if (!loaded_.empty()) {
    if (!failures.empty()) logLine("TLS certificates not loaded" + failures);
    return std::nullopt;
  }
  const std::string where = source_.folder.empty()
                                ? source_.certFile
                                : source_.folder + " (no name.crt and name.key pair)";
  return Error{"no TLS certificate loads from " + where + failures};
}

// Reads loaded_ without the lock, so it belongs on the thread that loads and reloads. Comparing
// whole maps also catches pairs added or removed.
bool CertificateStore::changedOnDisk() const {
  std::map<std::string, std::pair<FileStamp, FileStamp>> known;
  for (const LoadedCertificate& c : loaded_) known[c.pairName] = {c.certStamp, c.keyStamp};
  // A pair whose new files failed is known by those, though it serves its old certificate.
  for (const auto& [name, stamps] : failedStamps_) known[name] = stamps;
  return stampsOnDisk() != known;
}

void CertificateStore::reload(bool everything) {
  // Its entries move into the next list as it goes: no lookup may see them meanwhile.
  std::lock_guard<std::mutex> writing(loadedLock_);
  std::vector<LoadedCertificate> next;
  std::set<std::string> seen;
  for (const PairFiles& pair : pairsOnDisk()) {
    seen.insert(pair.pairName);
    auto old = std::find_if(loaded_.begin(), loaded_.end(), [&](const LoadedCertificate& c) {
      return c.pairName == pair.pairName;
    });
    const std::pair<FileStamp, FileStamp> stamps{stampOf(pair.cert).value_or(FileStamp{}),
                                                 stampOf(pair.key).value_or(FileStamp{})};
    const bool unchanged =
        old != loaded_.end() && stamps == std::pair{old->certStamp, old->keyStamp};
    if (unchanged && !everything) {
      next.push_back(std::move(*old));
      continue;
    }
    const auto failed = failedStamps_.find(pair.pairName);
    // Say version 1 is loaded and version 2 is broken: the first reload logs that, records the
    // stamps of 2 and keeps 1. The next finds the same stamps and skips the pair; version 3 has
    // others and is tried.
    const bool failedBefore = failed != failedStamps_.end() && failed->second == stamps;
    if (failedBefore && !everything) {
      if (old != loaded_.end()) next.push_back(std::move(*old));
      continue;
    }
    Result<LoadedCertificate> loaded =
        loadCertificatePair(pair.pairName, pair.cert, pair.key, prepare_);
    if (loaded.ok()) {
      failedStamps_.erase(pair.pairName);
      logLine("TLS certificate loaded: " + describe(loaded.value()));
      next.push_back(std::move(loaded.value()));
      continue;
    }
    // A reload of everything tries a known broken pair again, but does not repeat its log line.
    if (!failedBefore) {
      logLine("TLS certificate not loaded: " + loaded.error().text +
              (old != loaded_.end() ? "; keeping the one loaded before" : ""));
    }
    failedStamps_[pair.pairName] = stamps;
    if (old != loaded_.end()) next.push_back(std::move(*old));
  }
  for (const LoadedCertificate& c : loaded_) {
    // An entry moved into the next list may have lost its pairName, so `seen` cannot vouch for it;
    // its null context shows that it was kept.
    if (!seen.count(c.pairName) && c.context)
      logLine("TLS certificate dropped, its files are gone: " + describe(c));
  }
  // A vanished pair left here would make changedOnDisk() true for good.
  for (auto it = failedStamps_.begin(); it != failedStamps_.end();) {
    it = seen.count(it->first) ? std::next(it) : failedStamps_.erase(it);
  }
  loaded_ = std::move(next);
}

// The bare pointer is good only until a reload lets go of its context.
SSL_CTX* CertificateStore::contextFor(std::string_view asked) const {
  std::lock_guard<std::mutex> reading(loadedLock_);
  const LoadedCertificate* found = certificateFor(asked);
  return found ? found->context.get() : nullptr;
}

std::shared_ptr<SSL_CTX> CertificateStore::holdContextFor(std::string_view asked) const {
  std::lock_guard<std::mutex> reading(loadedLock_);
  const LoadedCertificate* found = certificateFor(asked);
  return found ? found->context : nullptr;
}

// The result points into loaded_, so it must be used before the lock is released.
const LoadedCertificate* CertificateStore::certificateFor(std::string_view asked) const {
  if (loaded_.empty()) return nullptr;
  std::string name = lowerCase(asked);
  // A fully qualified name may end in a dot: "a.b.c." is looked up as "a.b.c".
  if (!name.empty() && name.back() == '.') name.pop_back();
  // An address is no name to ask for, though some clients send one: such a visitor gets what
  // one that names nothing gets.
  asio::error_code notAnAddress;
  (void)asio::ip::make_address(name, notAnAddress);
  // No parse error means that the name is an address.
  const bool namesNothing = name.empty() || !notAnAddress;
  if (namesNothing) name = domain_;
  for (const LoadedCertificate& c : loaded_) {  // a name of its own beats a wildcard
    if (std::find(c.names.begin(), c.names.end(), name) != c.names.end()) return &c;
  }
  // With "*.b.c" in the first pair and "a.b.c" in the second, "a.b.c" has already got the second
  // above; "x.b.c" gets the first here.
  for (const LoadedCertificate& c : loaded_) {
    for (const std::string& covered : c.names) {
      if (nameCovers(covered, name)) return &c;
    }
  }
  return namesNothing ? &loaded_.front() : nullptr;
}

}  // namespace gateway
