#include "http/proxy.h"

#include <gtest/gtest.h>

#include <string>

namespace kst {
namespace {

TEST(Proxy, ChosenPerSchemeAndHost) {
  struct Case {
    std::string url;
    std::string noProxy;
    std::string want;
  };
  const std::string hp = "http://hp:3128", sp = "http://sp:3128";
  // clang-format off
  const Case cases[] = {
      // url                              NO_PROXY               proxy
      {"http://b.example/v1", "", hp},
      {"https://b.example/v1", "", sp},
      {"https://localhost:8443/v1", "", ""},
      {"https://127.0.0.2/v1", "", ""},
      {"https://[::1]:9/v1", "", ""},
      {"https://b.example/v1", "*", ""},
      {"https://b.example/v1", "other.example, b.example", ""},
      {"https://api.b.example/v1", "b.example", ""},
      {"https://b.example/v1", ".b.example", sp},
      {"https://api.b.example/v1", "*.b.example", ""},
      {"https://b.example:8443/v1", "b.example:443", sp},
      {"https://b.example/v1", "b.example:443", ""},
      {"https://10.1.2.3/v1", "10.0.0.0/8", ""},
      {"https://10.1.2.3/v1", "10.1.2.4", sp},
      {"https://notb.example/v1", "b.example", sp},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " no_proxy=" + c.noProxy);
    EXPECT_EQ(proxyFor(c.url, ProxyEnv{hp, sp, c.noProxy}), c.want);
  }
  EXPECT_EQ(proxyFor("https://b.example", ProxyEnv{"", "proxy:8080", ""}),
            "http://proxy:8080");
}

}  // namespace
}  // namespace kst
