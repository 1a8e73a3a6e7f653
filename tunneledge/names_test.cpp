/*
 * Table-driven GoogleTest cases for the name and host helpers: each test builds an array of inputs
 * and expected results and loops over it under SCOPED_TRACE, so a failure names the input that
 * caused it. RandomName is checked by shape and spread rather than exact output, because it draws
 * from the system's random source. The ResumeHost and RoutingHost tables set accepted forms beside
 * near misses on the same workspace and domain.
 */
#include "tunneledge/names.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tunneledge {
namespace {

TEST(ValidName, IsTheStartOfAPlainDNSLabel) {
  struct Case {
    std::string name;
    bool want;
  };
  // Lengths 40 and 41 sit on either side of kMaxNameLength; the dash cases test each end and the
  // third-and-fourth-position rule apart from "--" elsewhere.
  const Case cases[] = {
      {"demo", true},
      {"d", true},
      {"7", true},
      {"my-app-2", true},
      {"a--b", true},  // "--" elsewhere is fine
      {"abc--d", true},
      {std::string(40, 'n'), true},
      {std::string(41, 'n'), false},
      {"", false},
      {"-demo", false},
      {"demo-", false},
      {"-", false},
      {"xn--80ak6aa92e", false},  // would read as an encoded international name
      {"ab--c", false},
      {"Demo", false},
      {"my_app", false},
      {"my.app", false},
      {"my app", false},
      {"caf\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidName(c.name), c.want);
  }
}

TEST(RandomName, IsAdjectiveDashNounAndVaries) {
  std::set<std::string> names;
  for (int i = 0; i < 200; ++i) {
    const std::string n = RandomName();
    const std::size_t dash = n.find('-');
    ASSERT_NE(dash, std::string::npos) << n;
    ASSERT_EQ(n.find('-', dash + 1), std::string::npos) << n;
    // Room is left for the digits added on a collision.
    ASSERT_TRUE(ValidName(n + "99999")) << n;
    for (const char c : n) ASSERT_TRUE(c == '-' || (c >= 'a' && c <= 'z')) << n;
    // 64 × 64 = 4096 names, so 200 draws expect about 200 × 199 / 2 / 4096 ≈ 4.9 repeated pairs;
    // requiring 150 distinct leaves a wide margin against chance failures.
    names.insert(n);
  }
  // 4096 possible names: 200 draws repeat only a few.
  EXPECT_GE(names.size(), 150u);
}

TEST(TunnelHostAndPublicURL, ComposeLowerCaseHostsAndDropDefaultPorts) {
  EXPECT_EQ(TunnelHost("Demo", "acme", "Vorlen.App"), "demo-acme.vorlen.app");

  struct Case {
    std::string scheme;
    std::uint16_t port;
    std::string want;
  };
  // Each scheme meets its own default port, the other scheme's default and a non-default port;
  // "HTTPS" shows the scheme is lowered before the default-port comparison.
  const Case cases[] = {
      {"http", 80, "http://demo-acme.localhost"},
      {"http", 8080, "http://demo-acme.localhost:8080"},
      {"http", 443, "http://demo-acme.localhost:443"},
      {"https", 443, "https://demo-acme.localhost"},
      {"https", 80, "https://demo-acme.localhost:80"},
      {"https", 8443, "https://demo-acme.localhost:8443"},
      {"HTTPS", 443, "https://demo-acme.localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scheme + " " + std::to_string(c.port));
    EXPECT_EQ(PublicURL(c.scheme, "demo-acme.localhost", c.port), c.want);
  }
}

TEST(ResumeHost, AcceptsOnlyAnAddressOfThisWorkspaceAndDomain) {
  struct Case {
    std::string url;
    std::optional<std::string> want;
  };
  const std::optional<std::string> none;
  // The failing cases fall into three groups: another workspace or domain, or this suffix placed
  // elsewhere in the host; names that fail ValidName, including the escaped "%64emo"; and texts
  // that are not absolute URIs with a registered host name, where "#top" fails because an absolute
  // URI carries no fragment.
  const Case cases[] = {
      {"http://demo-acme.localhost:8080/", "demo-acme.localhost"},
      {"http://demo-acme.localhost", "demo-acme.localhost"},
      {"https://Demo-ACME.LocalHost/", "demo-acme.localhost"},
      {"http://demo-acme.localhost.:8080/", "demo-acme.localhost"},
      {"http://my-app-2-acme.localhost/path?q=1", "my-app-2-acme.localhost"},
      {"http://user@demo-acme.localhost/", "demo-acme.localhost"},
      // Another workspace, another domain, or this workspace and domain in another place.
      {"http://demo-other.localhost/", none},
      {"http://demo-xacme.localhost/", none},
      {"http://demo-acme.example.test/", none},
      {"http://demo-acme.localhost.evil.test/", none},
      {"http://demo-acme.sub.localhost/", none},
      {"http://demo.acme.localhost/", none},
      {"http://acme.localhost/", none},
      {"http://-acme.localhost/", none},
      // A name that is not valid.
      {"http://--acme.localhost/", none},
      {"http://de_mo-acme.localhost/", none},
      {"http://xn--80ak6aa92e-acme.localhost/", none},
      {"http://" + std::string(41, 'n') + "-acme.localhost/", none},
      {"http://%64emo-acme.localhost/", none},
      // Not an absolute URI with a host name.
      {"demo-acme.localhost", none},
      {"//demo-acme.localhost/", none},
      {"http:demo-acme.localhost", none},
      {"http://demo-acme.localhost:abc/", none},
      {"http://demo-acme.localhost/#top", none},
      {"http://127.0.0.1:8080/", none},
      {"http://[::1]/", none},
      {"", none},
      {"not a url", none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(ResumeHost(c.url, "acme", "localhost"), c.want);
  }
  // The domain is compared without regard to letter case; a bad workspace matches nothing.
  EXPECT_EQ(ResumeHost("https://demo-acme.vorlen.app/", "acme", "Vorlen.App"),
            "demo-acme.vorlen.app");
  // Without the workspace check this URL would match, since the suffix "-.localhost" leaves the
  // valid name "demo".
  EXPECT_EQ(ResumeHost("http://demo-.localhost/", "", "localhost"), none);
  EXPECT_EQ(ResumeHost("http://demo-acme./", "acme", ""), none);
}

TEST(RoutingHost, StripsPortAndFinalDotAndLowerCases) {
  struct Case {
    std::string header;
    std::string want;
  };
  // "demo-acme.localhost:" shows an empty port is accepted, while ":8080" shows that an empty host
  // gives the empty text.
  const Case cases[] = {
      {"Demo-Acme.localhost:8080", "demo-acme.localhost"},
      {"demo-acme.localhost", "demo-acme.localhost"},
      {"demo-acme.localhost.", "demo-acme.localhost"},
      {"DEMO-ACME.LOCALHOST.:443", "demo-acme.localhost"},
      {"demo-acme.localhost:", "demo-acme.localhost"},
      {" demo-acme.localhost:80\t", "demo-acme.localhost"},
      {"127.0.0.1:8080", "127.0.0.1"},
      {"[::1]:8080", ""},
      {"[::1]", ""},
      {"::1", ""},
      {"demo-acme.localhost:80:80", ""},
      {"demo-acme.localhost:http", ""},
      {"", ""},
      {":8080", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(RoutingHost(c.header), c.want);
  }
}

}  // namespace
}  // namespace tunneledge
