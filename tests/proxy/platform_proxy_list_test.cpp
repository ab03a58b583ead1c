// The list form: PAC answers and proxy environment variables converted into
// it, and the default proxy read from the environment.
#include <gtest/gtest.h>

#include "platform/winhttp/proxy_list.h"
#include "proxy/platform_winhttp_support.h"

namespace {

using platform::winhttp::PacAnswerToList;

TEST(PlatformPacAnswer, KindsPortsAndOrderBecomeTheListForm) {
    bool direct = true;
    EXPECT_EQ(PacAnswerToList("PROXY a.test:3128; SOCKS5 10.0.0.2:1081;HTTPS s.test:8443 ; SOCKS b.test; "
                              "http h.test",
                              &direct),
              "a.test:3128;socks5://10.0.0.2:1081;https://s.test:8443;socks4://b.test:1080;h.test:80");
    EXPECT_FALSE(direct);
    // DIRECT is no proxy; only noted. Keywords are case-blind.
    EXPECT_EQ(PacAnswerToList("proxy a.test:1; DIRECT", &direct), "a.test:1");
    EXPECT_TRUE(direct);
    EXPECT_EQ(PacAnswerToList("DIRECT", &direct), "");
    EXPECT_TRUE(direct);
}

TEST(PlatformPacAnswer, EntriesTheParserWouldMisreadAreLeftOut) {
    bool direct = false;
    // IPv6 literals, separators inside a host, bad ports, unknown kinds,
    // empty items and a repeated proxy.
    EXPECT_EQ(PacAnswerToList("PROXY [::1]:8080; PROXY a=b:1; PROXY x/y:2; PROXY c.test:0; PROXY c.test:70000; "
                              "PROXY c.test:12ab; FTP f.test:21; ;; PROXY ok.test:8080; PROXY ok.test:8080; PROXY",
                              &direct),
              "ok.test:8080");
    EXPECT_FALSE(direct);
    EXPECT_EQ(PacAnswerToList("", &direct), "");
}

TEST(PlatformProxyUrl, SchemesCredentialsAndDefaultPorts) {
    platform::winhttp::ProxyEntry e;
    ASSERT_TRUE(platform::winhttp::ParseProxyUrl("http://user:secret@p.test:3128/", &e));
    EXPECT_EQ(e.type, "http");
    EXPECT_EQ(e.host, "p.test");
    EXPECT_EQ(e.port, 3128);
    ASSERT_TRUE(platform::winhttp::ParseProxyUrl(" p.test ", &e));
    EXPECT_EQ(e.type, "http");
    EXPECT_EQ(e.port, 1080);
    ASSERT_TRUE(platform::winhttp::ParseProxyUrl("HTTPS://p.test", &e));
    EXPECT_EQ(e.type, "https");
    EXPECT_EQ(e.port, 443);
    ASSERT_TRUE(platform::winhttp::ParseProxyUrl("socks5h://s.test:9050", &e));
    EXPECT_EQ(e.type, "socks5_hostname");
    EXPECT_FALSE(platform::winhttp::ParseProxyUrl("ftp://p.test:21", &e));
    EXPECT_FALSE(platform::winhttp::ParseProxyUrl("http://", &e));
    EXPECT_FALSE(platform::winhttp::ParseProxyUrl("http://[::1]:3128", &e));
}

TEST(PlatformEnvProxy, NoVariablesMeansNoProxy) {
    proxytest::EnvScope env;
    env.clear_proxies();
    env.set("no_proxy", "localhost");  // a bypass list alone names no proxy
    proxytest::Answer a = proxytest::DefaultProxy();
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.access, WINHTTP_ACCESS_TYPE_NO_PROXY);
    EXPECT_EQ(a.proxy, "");
    EXPECT_EQ(a.bypass, "");
    EXPECT_FALSE(WinHttpGetDefaultProxyConfiguration(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(PlatformEnvProxy, HttpsFirstLowerCaseWinsAndNoProxyIsTheBypassList) {
    proxytest::EnvScope env;
    env.clear_proxies();
    env.set("https_proxy", "http://user:secret@secure.test:3128");
    env.set("HTTPS_PROXY", "ignored.test:1");
    env.set("HTTP_PROXY", "plain.test:8080");
    env.set("ALL_PROXY", "socks5h://socks.test:1080");
    env.set("NO_PROXY", " localhost, .corp.test ,,10.0.0.0/8 ");
    proxytest::Answer a = proxytest::DefaultProxy();
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.access, WINHTTP_ACCESS_TYPE_NAMED_PROXY);
    // The type is spelled out: an "https=" entry alone would read as a
    // TLS-speaking proxy, which https_proxy does not mean.
    EXPECT_EQ(a.proxy, "https=http://secure.test:3128;http=http://plain.test:8080;socks5_hostname://socks.test:1080");
    EXPECT_EQ(a.bypass, "localhost;.corp.test;10.0.0.0/8");
    EXPECT_EQ(a.proxy.find("secret"), std::string::npos);

    env.set("no_proxy", "*");  // the lower-case spelling wins here too
    env.set("http_proxy", "secure.test:3128");  // the same proxy twice is one candidate
    env.set("ALL_PROXY", "bogus://x.test");
    a = proxytest::DefaultProxy();
    EXPECT_EQ(a.proxy, "https=http://secure.test:3128");
    EXPECT_EQ(a.bypass, "*");
}

}  // namespace
