// The binary behind proxies as users have them: an https proxy (TLS to the
// proxy, then the request or a CONNECT inside it), credentials that go to
// the proxy alone, and a proxy that refuses them.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "broker_fixture.h"
#include "services.h"
#include "socks_proxy.h"
#include "support.h"
#include "testbroker.h"
#include "tls_front.h"

namespace kst::test {
namespace {

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A plain broker and a TLS one, both under the name broker.test that only
// the proxy resolves; the proxy plain and behind a TLS front.
class ProxyNetworkTest : public ::testing::Test {
 protected:
  ProxyNetworkTest()
      : brokerFiles_(testbroker::makeTestCertificates(certs_.path + "/b",
                                                      "broker.test")),
        proxyFiles_(testbroker::makeTestCertificates(certs_.path + "/p")),
        secure_(testbroker::tlsOptions(brokerFiles_)),
        front_(proxyFiles_, proxy_.port()) {
    plain_.addAccount("alice", "secret");
    secure_.addAccount("alice", "secret");
    bothCAs_ = certs_.path + "/both.pem";
    writeFile(bothCAs_,
              readFile(brokerFiles_.caCert) + readFile(proxyFiles_.caCert));
  }

  std::string plainURL() const {
    return "http://broker.test:" + std::to_string(plain_.port());
  }
  std::string secureURL() const {
    return "https://broker.test:" + std::to_string(secure_.port());
  }
  std::string httpsProxy(const std::string& user = "") const {
    return "https://" + user + "localhost:" + std::to_string(front_.port());
  }

  RunResult login(const std::string& server,
                  const std::map<std::string, std::string>& env) const {
    RunOptions o;
    o.input = kCredentials;
    o.env["HOME"] = home_.path;
    o.env["KST_DEBUG"] = "1";
    o.env["SSL_CERT_FILE"] = bothCAs_;
    for (const auto& [name, value] : env) o.env[name] = value;
    return runBinary({"login", "--json", "--server", server}, o);
  }

  TempDir certs_, home_;
  testbroker::TlsFiles brokerFiles_, proxyFiles_;
  std::string bothCAs_;
  testbroker::TestBroker plain_;
  testbroker::TestBroker secure_;
  testbroker::ConnectProxy proxy_;
  testbroker::TlsFront front_;
};

TEST_F(ProxyNetworkTest, HttpsProxyCarriesPlainAndTlsBrokers) {
  RunResult r = login(plainURL(), {{"HTTP_PROXY", httpsProxy()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "via proxy " + httpsProxy() + " (HTTP_PROXY)"))
      << r.err;
  r = login(secureURL(), {{"HTTPS_PROXY", httpsProxy()}});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> want = {
      plainURL() + "/v1/session",
      "broker.test:" + std::to_string(secure_.port())};
  EXPECT_EQ(proxy_.connectTargets(), want);
  EXPECT_EQ(plain_.requests().size(), 1u);
  EXPECT_EQ(secure_.requests().size(), 1u);
}

TEST_F(ProxyNetworkTest, UntrustedHttpsProxyIsRefusedBeforeAnyRequest) {
  RunResult r = login(secureURL(), {{"HTTPS_PROXY", httpsProxy()},
                                    {"SSL_CERT_FILE", brokerFiles_.caCert}});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err,
                  ": proxy tls handshake: certificate verify failed: unable "
                  "to get local issuer certificate\n"))
      << r.err;
  EXPECT_TRUE(proxy_.connectTargets().empty());
  // The proxy's name is checked too, against a trusted certificate.
  TempDir otherCerts;
  const auto files =
      testbroker::makeTestCertificates(otherCerts.path, "x.test");
  writeFile(bothCAs_, readFile(bothCAs_) + readFile(files.caCert));
  testbroker::TlsFront misnamed(files, proxy_.port());
  r = login(secureURL(),
            {{"HTTPS_PROXY",
              "https://localhost:" + std::to_string(misnamed.port())}});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err,
                  ": proxy tls handshake: certificate verify failed: "
                  "hostname mismatch\n"))
      << r.err;
  EXPECT_TRUE(proxy_.connectTargets().empty());
  EXPECT_TRUE(secure_.requests().empty());
}

// The user information of the proxy URL, percent-decoded, becomes Basic
// credentials for the proxy, over plain and TLS proxies and for CONNECT and
// forwarded requests; a proxy that wants others answers 407, which fails
// the call.
TEST_F(ProxyNetworkTest, CredentialsGoToTheProxyOnly) {
  const std::string good = "Basic dXNlcjpwQHNzOndvcmQ=";  // user:p@ss:word
  proxy_.requireAuthorization(good);
  const std::string plainProxy =
      "http://user:p%40ss%3Aword@127.0.0.1:" + std::to_string(proxy_.port());
  struct Case {
    std::string what, server, variable, proxy;
  };
  const Case cases[] = {
      {"CONNECT", secureURL(), "HTTPS_PROXY", plainProxy},
      {"forwarded", plainURL(), "HTTP_PROXY", plainProxy},
      {"CONNECT over TLS", secureURL(), "HTTPS_PROXY",
       httpsProxy("user:p%40ss%3Aword@")},
      {"forwarded over TLS", plainURL(), "HTTP_PROXY",
       httpsProxy("user:p%40ss%3Aword@")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult r = login(c.server, {{c.variable, c.proxy}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(proxy_.authorizations().back(), good);
  }
  for (const auto* broker : {&plain_, &secure_}) {
    EXPECT_EQ(broker->requests().size(), 2u);
    for (const auto& req : broker->requests()) {
      EXPECT_FALSE(req.hasHeader("proxy-authorization"));
    }
  }

  RunResult r = login(
      secureURL(),
      {{"HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy_.port())}});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "proxy CONNECT: 407 Proxy Authentication Required"))
      << r.err;
  EXPECT_EQ(proxy_.authorizations().back(), "");
  r = login(plainURL(), {{"HTTP_PROXY", "http://u:wrong@127.0.0.1:" +
                                            std::to_string(proxy_.port())}});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "debug: reply 407 over HTTP/1.1")) << r.err;
  EXPECT_EQ(plain_.requests().size(), 2u);
  EXPECT_EQ(secure_.requests().size(), 2u);
}

}  // namespace
}  // namespace kst::test

namespace kst::test {
namespace {

// The tunnel through a proxy only when KST_TUNNEL_PROXY asks: never for
// the proxy variables alone; with "env" the proxy the broker client would
// take; with a URL that proxy, over CONNECT or SOCKS5.
class TunnelProxyTest : public BrokerTest {
 protected:
  TunnelProxyTest() : socks_(broker().port()) {
    broker().addTarget(kTargetSSH, echo_.port());
  }

  // The broker under a name only the proxies resolve, or its loopback URL.
  std::string named() {
    return "http://broker.test:" + std::to_string(broker().port());
  }

  // Logs in to server (through the proxy when named) and opens the target
  // once; the status of the open.
  RunResult openOnce(const std::string& server,
                     const std::map<std::string, std::string>& env) {
    RunOptions o = options(kCredentials);
    o.env["KST_DEBUG"] = "1";
    o.env["HTTP_PROXY"] = "http://127.0.0.1:" + std::to_string(proxy_.port());
    for (const auto& [name, value] : env) o.env[name] = value;
    RunResult r = runBinary({"login", "--json", "--server", server}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    o.input = "";
    return runBinary({"open", "--target", "t-ssh", "--client", "stdio"}, o);
  }

  testbroker::EchoServer echo_;
  testbroker::ConnectProxy proxy_;
  Socks5Proxy socks_;
};

TEST_F(TunnelProxyTest, TakesAProxyOnlyWhenAsked) {
  const std::string socksURL =
      "socks5://127.0.0.1:" + std::to_string(socks_.port());
  const std::string connectURL =
      "http://127.0.0.1:" + std::to_string(proxy_.port());
  struct Case {
    std::string what, server;
    std::map<std::string, std::string> env;
    bool viaConnect, viaSocks;
    std::string traced;
  };
  const std::string loopback = broker().url();
  const Case cases[] = {
      {"unset, proxy variables set",
       loopback,
       {},
       false,
       false,
       "via direct (KST_TUNNEL_PROXY unset)"},
      {"empty",
       loopback,
       {{"KST_TUNNEL_PROXY", ""}},
       false,
       false,
       "via direct (KST_TUNNEL_PROXY unset)"},
      {"env, loopback",
       loopback,
       {{"KST_TUNNEL_PROXY", "env"}},
       false,
       false,
       "via direct (loopback)"},
      {"env",
       named(),
       {{"KST_TUNNEL_PROXY", "env"}},
       true,
       false,
       "via proxy " + connectURL + " (HTTP_PROXY)"},
      {"URL",
       loopback,
       {{"KST_TUNNEL_PROXY", connectURL}},
       true,
       false,
       "via proxy " + connectURL + " (KST_TUNNEL_PROXY)"},
      {"SOCKS5",
       named(),
       {{"KST_TUNNEL_PROXY", socksURL}},
       false,
       true,
       "via proxy socks5h://127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto connects = proxy_.connectTargets().size();
    const auto socks = socks_.asked().size();
    const int tunnels = broker().tunnelsTotal();
    RunResult r = openOnce(c.server, c.env);
    // Standard input ends at once: the relay was open, then ended.
    EXPECT_EQ(r.err.substr(r.err.rfind("kst-connect: ")), "kst-connect: EOF\n")
        << r.err;
    EXPECT_EQ(broker().tunnelsTotal(), tunnels + 1);
    EXPECT_NE(r.err.find("debug: tunnel: dial "), std::string::npos);
    EXPECT_NE(r.err.find(c.traced), std::string::npos) << r.err;
    const auto after = proxy_.connectTargets();
    // The broker calls of a named server go through the proxy in absolute
    // form; only a CONNECT is the tunnel's.
    std::size_t tunnelConnects = 0;
    for (std::size_t i = connects; i < after.size(); ++i) {
      if (after[i].find("://") == std::string::npos) ++tunnelConnects;
    }
    EXPECT_EQ(tunnelConnects, c.viaConnect ? 1u : 0u);
    EXPECT_EQ(socks_.asked().size() - socks, c.viaSocks ? 1u : 0u);
  }
}

TEST_F(TunnelProxyTest, BadValueFailsBeforeAnyRequest) {
  for (const std::string value : {"nonsense", "ftp://u:pw@127.0.0.1:1",
                                  "socks4://127.0.0.1:1", "http://"}) {
    SCOPED_TRACE(value);
    RunOptions o = options(kCredentials);
    o.env["KST_TUNNEL_PROXY"] = value;
    const std::size_t seen = broker().requests().size();
    RunResult r = runBinary({"login", "--json", "--server", broker().url()}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "kst-connect: KST_TUNNEL_PROXY must be env or an http://, "
              "https:// or socks5:// proxy URL\n");
    EXPECT_EQ(broker().requests().size(), seen);
  }
}

// Through an https proxy the tunnel's TLS runs inside the proxy's, and the
// relay carries data both ways; a proxy certificate the roots do not vouch
// for stops the dial before the CONNECT.
TEST_F(TunnelProxyTest, HttpsProxyCarriesTheRelay) {
  TempDir certs;
  const auto files = testbroker::makeTestCertificates(certs.path);
  testbroker::TlsFront front(files, proxy_.port());
  RunOptions o = options(kCredentials);
  o.env["KST_DEBUG"] = "1";
  o.env["SSL_CERT_FILE"] = files.caCert;
  o.env["KST_TUNNEL_PROXY"] =
      "https://localhost:" + std::to_string(front.port());
  ASSERT_EQ(
      runBinary({"login", "--json", "--server", broker().url()}, o).status, 0);
  o.input.clear();
  o.holdStdin = true;
  {
    BackgroundRun run(
        {KST_BINARY, "open", "--target", "t-ssh", "--client", "stdio"}, o);
    run.send("hello\n");
    EXPECT_EQ(run.readLine(), "hello");
    const std::string block = randomBytes(100000);
    run.send(block);
    EXPECT_EQ(run.readExactly(block.size()), block);
    run.closeStdin();
    EXPECT_EQ(run.wait(), 1);
    EXPECT_NE(run.err.find("debug: tunnel: dial ws://127.0.0.1:"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("debug: tunnel: connected through the proxy at +"),
              std::string::npos)
        << run.err;
    EXPECT_TRUE(run.err.ends_with("kst-connect: EOF\n")) << run.err;
  }
  EXPECT_EQ(
      proxy_.connectTargets(),
      std::vector<std::string>{"127.0.0.1:" + std::to_string(broker().port())});
  EXPECT_TRUE(broker().waitForOpenTunnels(0, 20));

  TempDir otherCerts;
  o.env["SSL_CERT_FILE"] =
      testbroker::makeTestCertificates(otherCerts.path).caCert;
  o.holdStdin = false;
  RunResult r =
      runBinary({"open", "--target", "t-ssh", "--client", "stdio"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("debug: tunnel: proxy tls handshake: certificate "
                       "verify failed: unable to get local issuer certificate"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(proxy_.connectTargets().size(), 1u);
}

// A tunnel proxy that refuses the CONNECT: the relay does not open, and the
// trace names the proxy's answer.
TEST_F(TunnelProxyTest, RefusedConnectNamesTheProxysAnswer) {
  proxy_.requireAuthorization("Basic dTpw");  // u:p
  RunResult r =
      openOnce(broker().url(),
               {{"KST_TUNNEL_PROXY",
                 "http://u:wrong@127.0.0.1:" + std::to_string(proxy_.port())}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("debug: tunnel: proxy CONNECT: 407 Proxy "
                       "Authentication Required at +"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("kst-connect: could not open the secure relay\n"),
            std::string::npos);
  EXPECT_EQ(r.err.find("wrong"), std::string::npos);
  r = openOnce(broker().url(),
               {{"KST_TUNNEL_PROXY",
                 "http://u:p@127.0.0.1:" + std::to_string(proxy_.port())}});
  EXPECT_EQ(r.err.substr(r.err.rfind("kst-connect: ")), "kst-connect: EOF\n")
      << r.err;
}

}  // namespace
}  // namespace kst::test
