// The host an absolute-form target names, and whether a Host header names the same one.
#include "http/target_authority.h"

#include <gtest/gtest.h>

using namespace gateway;

namespace {

TEST(TargetAuthority, OnlyAnAbsoluteFormTargetNamesOne) {
  struct Case {
    std::string_view target;
    std::optional<std::string_view> authority;
  };
  const Case cases[] = {
      {"http://demo.localhost/x?y", "demo.localhost"},
      {"HTTP://demo.localhost:8080", "demo.localhost:8080"},  // no path at all
      {"https://demo.localhost?q", "demo.localhost"},
      {"http://demo.localhost#f", "demo.localhost"},
      {"http://user@demo.localhost/", "user@demo.localhost"},  // as received: no host alone
      {"http://[::1]:8080/", "[::1]:8080"},
      {"http:///x", ""},
      {"ws+x.y-z://a/", "a"},  // any scheme by its own rules
      {"/x", std::nullopt},
      {"/http://demo.localhost/", std::nullopt},
      {"*", std::nullopt},
      {"demo.localhost:443", std::nullopt},  // a CONNECT's authority-form
      {"mailto:a@b", std::nullopt},          // a URI without an authority
      {"1http://a/", std::nullopt},          // a scheme starts with a letter
      {"ht tp://a/", std::nullopt},
      {"://a/", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(authorityOfTarget(c.target), c.authority);
  }
}

TEST(TargetAuthority, HostAgreesButForCaseAndTheDefaultPort) {
  struct Case {
    std::string_view host, target;
    bool agrees;
  };
  const Case cases[] = {
      {"demo.localhost", "http://demo.localhost/x", true},
      {"demo.localhost:8080", "http://demo.localhost:8080/", true},
      {"Demo.LOCALHOST", "http://demo.localhost/", true},
      {"demo.localhost", "HTTP://DEMO.localhost/", true},
      {"demo.localhost:80", "http://demo.localhost/", true},
      {"demo.localhost", "http://demo.localhost:80/", true},
      {"demo.localhost", "http://demo.localhost:/", true},  // an empty port is the default
      {"demo.localhost:443", "https://demo.localhost/", true},
      {"[::1]", "http://[::1]:80/", true},
      {"other.localhost", "http://demo.localhost/", false},
      {"demo.localhost:8080", "http://demo.localhost/", false},
      {"demo.localhost", "http://demo.localhost:8080/", false},
      {"demo.localhost:443", "http://demo.localhost/", false},  // not http's default
      {"demo.localhost:80", "https://demo.localhost/", false},
      {"demo.localhost:80", "ftp://demo.localhost/", false},  // no default port known
      {"demo.localhost", "http://user@demo.localhost/", false},
      {"demo.localhost.", "http://demo.localhost/", false},
      {"", "http:///", true},
      {"demo.localhost", "/x", false},  // no absolute target to agree with
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.host << " and " << c.target);
    EXPECT_EQ(hostAgreesWithTarget(c.host, c.target), c.agrees);
  }
}

}  // namespace
