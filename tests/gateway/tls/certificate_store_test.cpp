// The certificates of the TLS side: which one a name gets, and reloading what changed on disk
// without losing what still works.
#include "tls/certificate_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/test_certificates.h"
#include "tls/tls_profile.h"

using namespace gateway;
namespace fs = std::filesystem;

namespace {

// Checks name matching on its own first, then drives a real CertificateStore over a folder of
// certificate and key files. The fixture issues pairs from its own test authority, writes them
// under chosen names and builds stores on that folder. Each certificate carries its own serial
// number, so a test learns which one a name was given by reading the serial back from the chosen
// SSL_CTX. A store is loaded first; later edits on disk are picked up through reload.
TEST(CertificateNames, AWildcardStandsForExactlyTheFirstLabel) {
  struct Case {
    std::string_view certName, asked;
    bool covers;
  };
  // The asterisk takes one whole, non-empty label: app.tunnel.test fits, while a.b.tunnel.test has
  // one label too many and .tunnel.test an empty one.
  const Case cases[] = {
      {"tunnel.test", "tunnel.test", true},      {"*.tunnel.test", "app.tunnel.test", true},
      {"*.tunnel.test", "tunnel.test", false},   {"*.tunnel.test", "a.b.tunnel.test", false},
      {"*.tunnel.test", ".tunnel.test", false},  {"*.tunnel.test", "app.tunnel.testx", false},
      {"a.tunnel.test", "b.tunnel.test", false}, {"*", "tunnel", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.certName) + " / " + std::string(c.asked));
    EXPECT_EQ(nameCovers(c.certName, c.asked), c.covers);
  }
}

struct StoreTest : testing::Test {
  TestCa ca;
  // The process id and test name keep apart the folders of tests run at the same time.
  fs::path folder =
      fs::temp_directory_path() / ("gateway-certs-" + std::to_string(::getpid()) + "-" +
                                   testing::UnitTest::GetInstance()->current_test_info()->name());
  StoreTest() { fs::create_directories(folder); }
  ~StoreTest() override { fs::remove_all(folder); }
  // Each file is replaced on its own, so between the two calls the folder holds the new
  // certificate beside the old key.
  void put(const std::string& pairName, const PemPair& pair) {
    replaceFileAtomically(folder / (pairName + ".crt"), pair.cert);
    replaceFileAtomically(folder / (pairName + ".key"), pair.key);
  }
  CertificateStore store() {
    return CertificateStore(CertificateSource{"", "", folder.string()}, "tunnel.test",
                            [](SSL_CTX* c) { return applyServerProfile(c); });
  }
  // Gives the serial in hexadecimal, so a pair issued with 0x10 reads back as "10", or "none" when
  // the store has no context for the name.
  static std::string serialFor(const CertificateStore& s, std::string_view name) {
    SSL_CTX* context = s.contextFor(name);
    if (!context) return "none";
    // The certificate and its serial still belong to the context; only the BIGNUM made here and
    // the hex text below must be freed.
    BIGNUM* number =
        ASN1_INTEGER_to_BN(X509_get0_serialNumber(SSL_CTX_get0_certificate(context)), nullptr);
    char* hex = BN_bn2hex(number);
    std::string text = hex;
    OPENSSL_free(hex);
    BN_free(number);
    return text;
  }
};

TEST_F(StoreTest, ANameGetsItsOwnCertificateBeforeAWildcardAndAnUnknownNameNone) {
  put("_.tunnel.test", ca.issue({"*.tunnel.test", "tunnel.test"}, 0x10));
  put("api", ca.issue({"api.tunnel.test"}, 0x20));
  // The name asked for is matched with the names inside the certificate: the file is called other,
  // yet it serves other.example.
  put("other", ca.issue({"other.example"}, 0x30));
  writeTextFile(folder / "_.tunnel.test.issuer.crt", ca.certPem());  // no key: not a pair
  const PemPair beingWritten = ca.issue({"*.tunnel.test"}, 0x40);    // hidden: not yet in place
  writeTextFile(folder / ".new.crt", beingWritten.cert);
  writeTextFile(folder / ".new.key", beingWritten.key);
  CertificateStore s = store();
  // A Status is true when it holds an error, so false here means the load succeeded.
  ASSERT_FALSE(s.load());
  EXPECT_EQ(s.certificates().size(), 3u);
  struct Case {
    std::string_view asked, serial;
  };
  // Both 10 and 20 cover api.tunnel.test, and the exact name wins; letter case and a final dot
  // make no difference.
  const Case cases[] = {
      {"app.tunnel.test", "10"},   {"APP.Tunnel.Test.", "10"},
      {"api.tunnel.test", "20"},   {"tunnel.test", "10"},
      {"other.example", "30"},     {"", "10"},     // none asked: -domain's
      {"127.0.0.1", "10"},         {"::1", "10"},  // an address names nothing
      {"a.b.tunnel.test", "none"}, {"unknown.example", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    EXPECT_EQ(serialFor(s, c.asked), c.serial);
  }
}

TEST_F(StoreTest, AChangedPairIsReloadedABrokenOneKeepsTheOldAndAGoneOneIsDropped) {
  put("_.tunnel.test", ca.issue({"*.tunnel.test", "tunnel.test"}, 0x10));
  put("api", ca.issue({"api.tunnel.test"}, 0x20));
  CertificateStore s = store();
  ASSERT_FALSE(s.load());
  EXPECT_FALSE(s.changedOnDisk());

  put("_.tunnel.test", ca.issue({"*.tunnel.test", "tunnel.test"}, 0x11));
  EXPECT_TRUE(s.changedOnDisk());
  s.reload(false);
  EXPECT_FALSE(s.changedOnDisk());
  EXPECT_EQ(serialFor(s, "app.tunnel.test"), "11");

  // A broken certificate, then a key that is not its certificate's: the old pair stays in use.
  replaceFileAtomically(folder / "_.tunnel.test.crt", "-----BEGIN CERTIFICATE-----\nnot base64\n");
  s.reload(false);
  EXPECT_EQ(serialFor(s, "app.tunnel.test"), "11");
  EXPECT_FALSE(
      s.changedOnDisk());  // the failure is remembered: no reload, no log, until it changes
  // Only the certificate is replaced at first, so 0x12 sits beside the key of 0x11 and the store
  // goes on serving 11.
  const PemPair mismatched = ca.issue({"*.tunnel.test"}, 0x12);
  replaceFileAtomically(folder / "_.tunnel.test.crt", mismatched.cert);
  s.reload(false);
  EXPECT_EQ(serialFor(s, "app.tunnel.test"), "11");
  replaceFileAtomically(folder / "_.tunnel.test.key", mismatched.key);  // now the pair matches
  EXPECT_TRUE(s.changedOnDisk());
  s.reload(false);
  EXPECT_EQ(serialFor(s, "app.tunnel.test"), "12");

  // The key stays behind, but half a pair counts as gone.
  fs::remove(folder / "api.crt");
  s.reload(false);
  EXPECT_EQ(serialFor(s, "api.tunnel.test"), "12");  // the wildcard covers it now
  EXPECT_EQ(s.certificates().size(), 1u);
}

TEST_F(StoreTest, AFirstLoadWithNothingUsableSaysWhy) {
  CertificateStore empty = store();
  Status none = empty.load();
  ASSERT_TRUE(none);
  EXPECT_NE(none->text.find("no name.crt and name.key pair"), std::string::npos) << none->text;

  // Both halves exist, so this is a pair that fails to load, and the error must name the file.
  writeTextFile(folder / "x.crt", "garbage");
  writeTextFile(folder / "x.key", "garbage");
  CertificateStore broken = store();
  Status failed = broken.load();
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->text.find("x.crt"), std::string::npos) << failed->text;
}

}  // namespace
