// PAC files fetched from a real HTTP server on loopback and evaluated in the
// helper process: rules, fallbacks, failing and endless scripts, servers that
// fail or never answer, redirects, the helper's confinement, and the script's
// words in the log.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include "core_proxy_fixture.h"
#include "frame/TesselLogBridge.h"
#include "kit/tessel_logger.h"
#include "platform/winhttp/pac_script.h"
#include "proxy/ProxyContainer.h"
#include "proxy/platform_winhttp_support.h"
#include "support/log_capture.h"
#include "testbed/http_file_server.h"
#include "testbed/https_server.h"
#include "testbed/pki.h"

namespace {

using proxytest::Answer;
using proxytest::PacFor;

constexpr const char* RULES = R"(
function FindProxyForURL(url, host) {
    if (host == "exact.test") return "PROXY exact-proxy.test:3128";
    if (dnsDomainIs(host, ".corp.test")) return "PROXY corp-proxy.test:8080; DIRECT";
    if (shExpMatch(url, "http://*/downloads/*")) return "SOCKS5 socks.test:1080; PROXY exact-proxy.test:3128";
    if (isInNet(dnsResolve(host), "127.0.0.0", "255.0.0.0")) return "HTTPS loop-proxy.test:8443";
    return "DIRECT";
}
)";

class PlatformPac : public ::testing::Test {
protected:
    void SetUp() override {
        platform::WinHttpSettings settings = platform::WinHttpGetSettings();
        settings.pacFetchMs = 3000;
        settings.pacEvalMs = 3000;
        platform::WinHttpSetSettings(settings);
        server_.serve("/rules.pac", RULES);
        ASSERT_TRUE(server_.start());
    }

    Answer Script(const std::string& body, const std::string& url = "https://exact.test/") {
        server_.serve("/script.pac", body);
        return PacFor(url, server_.url("/script.pac"));
    }

    proxytest::SettingsScope settings_scope_;
    testbed::HttpFileServer server_;
};

TEST_F(PlatformPac, RulesByHostDomainPatternAndNetwork) {
    struct Case {
        const char* url;
        const char* proxy;
    } cases[] = {
        {"https://exact.test/path", "exact-proxy.test:3128"},
        {"https://host.corp.test/", "corp-proxy.test:8080"},
        {"http://files.test/downloads/a.bin", "socks5://socks.test:1080;exact-proxy.test:3128"},
        {"https://localhost:8443/x", "https://loop-proxy.test:8443"},
    };
    for (const Case& c : cases) {
        Answer a = PacFor(c.url, server_.url("/rules.pac"));
        ASSERT_TRUE(a.ok) << c.url << " error " << a.error;
        EXPECT_EQ(a.access, WINHTTP_ACCESS_TYPE_NAMED_PROXY) << c.url;
        EXPECT_EQ(a.proxy, c.proxy) << c.url;
        EXPECT_EQ(a.bypass, "");
    }
    // Nothing matches: DIRECT only is success without a proxy.
    Answer direct = PacFor("https://192.0.2.1/", server_.url("/rules.pac"));
    ASSERT_TRUE(direct.ok);
    EXPECT_EQ(direct.access, WINHTTP_ACCESS_TYPE_NO_PROXY);
    EXPECT_EQ(direct.proxy, "");
}

TEST_F(PlatformPac, BrokenScriptsFail) {
    const char* scripts[] = {
        "function FindProxyForURL(url, host) { throw 'no proxy for you'; }",
        "function FindProxyForURL(url, host { return 'DIRECT'; }",    // syntax error
        "var nothing = 1;",                                            // no function at all
        "function FindProxyForURL(url, host) { return 'BANANA 1'; }",  // no usable kind
    };
    for (const char* script : scripts) {
        Answer a = Script(script);
        EXPECT_FALSE(a.ok) << script;
        EXPECT_EQ(a.error, ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT) << script;
    }
}

TEST_F(PlatformPac, EndlessOrHungryScriptIsStoppedWithinItsBudget) {
    platform::WinHttpSettings settings = platform::WinHttpGetSettings();
    settings.pacEvalMs = 1000;
    settings.pacMemoryBytes = 64ull << 20;
    platform::WinHttpSetSettings(settings);
    const char* scripts[] = {
        "function FindProxyForURL(url, host) { for (;;) {} }",
        "function FindProxyForURL(url, host) { var a = []; for (;;) a.push('x' + a.length); }",
        "for (;;) {}",  // never finishes loading
    };
    for (const char* script : scripts) {
        auto start = std::chrono::steady_clock::now();
        Answer a = Script(script);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(a.ok) << script;
        EXPECT_EQ(a.error, ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT) << script;
        EXPECT_LT(took, std::chrono::seconds(5)) << script;  // failure bound, not a timing
    }
    // The next script is served as usual.
    EXPECT_EQ(Script("function FindProxyForURL(u, h) { return 'PROXY after.test:1'; }").proxy, "after.test:1");
}

TEST_F(PlatformPac, UnreachableMissingOrSilentServersFail) {
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    close(probe);  // nothing listens there now
    std::string closed = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/proxy.pac";

    Answer a = PacFor("https://exact.test/", closed);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT);
    a = PacFor("https://exact.test/", server_.url("/missing.pac"));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT);
    a = PacFor("https://exact.test/", "file:///etc/hostname");  // only http(s) is fetched
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT);

    platform::WinHttpSettings settings = platform::WinHttpGetSettings();
    settings.pacFetchMs = 1000;
    platform::WinHttpSetSettings(settings);
    server_.stall("/silent.pac");
    auto start = std::chrono::steady_clock::now();
    a = PacFor("https://exact.test/", server_.url("/silent.pac"));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, ERROR_WINHTTP_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));  // failure bound
}

TEST_F(PlatformPac, MisuseIsRefused) {
    WINHTTP_PROXY_INFO info{};
    WINHTTP_AUTOPROXY_OPTIONS options{WINHTTP_AUTOPROXY_CONFIG_URL, 0, L"http://127.0.0.1/x.pac", nullptr, 0, false};
    int not_a_session = 0;
    EXPECT_FALSE(WinHttpGetProxyForUrl(&not_a_session, L"https://exact.test/", &options, &info));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(WinHttpCloseHandle(&not_a_session));
    EXPECT_EQ(WinHttpOpen(nullptr, 2, nullptr, nullptr, 0), nullptr);

    HINTERNET session = WinHttpOpen(L"agent", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr, nullptr, 0);
    ASSERT_NE(session, nullptr);
    EXPECT_FALSE(WinHttpGetProxyForUrl(session, L"not a url", &options, &info));
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INVALID_URL);
    std::wstring huge = L"https://exact.test/" + std::wstring(10000, L'a');
    EXPECT_FALSE(WinHttpGetProxyForUrl(session, huge.c_str(), &options, &info));
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INVALID_URL);
    WINHTTP_AUTOPROXY_OPTIONS no_url{WINHTTP_AUTOPROXY_CONFIG_URL, 0, nullptr, nullptr, 0, false};
    EXPECT_FALSE(WinHttpGetProxyForUrl(session, L"https://exact.test/", &no_url, &info));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    WINHTTP_AUTOPROXY_OPTIONS no_method{WINHTTP_AUTOPROXY_AUTO_DETECT, 0, nullptr, nullptr, 0, false};
    EXPECT_FALSE(WinHttpGetProxyForUrl(session, L"https://exact.test/", &no_method, &info));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(WinHttpCloseHandle(session));
    EXPECT_FALSE(WinHttpCloseHandle(session));  // closed handles are not reused

    platform::WinHttpSettings settings = platform::WinHttpGetSettings();
    settings.pacHelperPath = "/nonexistent/dtk-pac-eval";
    platform::WinHttpSetSettings(settings);
    Answer a = PacFor("https://exact.test/", server_.url("/rules.pac"));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT);

    // A helper named relative to the working directory is not started, even
    // where that directory holds the real one.
    std::string helper = platform::winhttp::DefaultPacHelperPath();
    ASSERT_EQ(helper.rfind('/', 0), 0u) << helper;
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir("/"), 0);
    settings.pacHelperPath = helper.substr(1);
    platform::WinHttpSetSettings(settings);
    a = PacFor("https://exact.test/", server_.url("/rules.pac"));
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT);
}

TEST_F(PlatformPac, HttpsScriptIsNotTakenFromAPlainHttpRedirect) {
    testbed::Pki pki;
    testbed::HttpsServer https;
    testbed::TlsServerOptions options;
    options.identity = &pki.server();
    auto redirect_to = [](std::string location) {
        return [location](const testbed::HttpRequest&, testbed::HttpExchange& ex) {
            ex.respond(302, "", {{"Location", location}});
        };
    };
    https.on("/direct.pac", [](const testbed::HttpRequest&, testbed::HttpExchange& ex) { ex.respond(200, RULES); });
    https.on("/to-http.pac", redirect_to(server_.url("/rules.pac")));
    ASSERT_TRUE(https.start(options));
    https.on("/to-https.pac", redirect_to(https.url("/direct.pac")));
    platform::WinHttpSettings settings = platform::WinHttpGetSettings();
    settings.pacTrustFile = pki.ca().credential().cert_path;
    platform::WinHttpSetSettings(settings);

    // https to https is followed, so the server is trusted and answers.
    Answer a = PacFor("https://exact.test/", https.url("/to-https.pac"));
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.proxy, "exact-proxy.test:3128");
    // https to plain http is not.
    a = PacFor("https://exact.test/", https.url("/to-http.pac"));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT);
}

// What the kernel says of a running helper of this process.
struct HelperState {
    bool found = false;
    std::string uid;  // real, effective, saved, file system
    std::string no_new_privs;
    std::string core_limit;  // soft and hard
    size_t environment_bytes = 0;

    std::string Describe() const {
        std::ostringstream out;
        out << "found " << found << ", uid " << uid << ", NoNewPrivs " << no_new_privs << ", core " << core_limit
            << ", environment " << environment_bytes << " bytes";
        return out.str();
    }
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The value of "Key:" in a /proc status text, whitespace squeezed.
std::string Field(const std::string& text, const std::string& key) {
    size_t at = text.find("\n" + key);
    if (at == std::string::npos) return "";
    std::istringstream line(text.substr(at + 1 + key.size(), text.find('\n', at + 1) - at - 1 - key.size()));
    std::string word, value;
    while (line >> word) value += (value.empty() ? "" : " ") + word;
    return value;
}

HelperState FindHelper() {
    HelperState state;
    DIR* proc = opendir("/proc");
    if (!proc) return state;
    const std::string parent = std::to_string(getpid());
    while (dirent* entry = readdir(proc)) {
        std::string dir = std::string("/proc/") + entry->d_name;
        std::string status = "\n" + ReadFile(dir + "/status");
        if (Field(status, "Name:") != "dtk-pac-eval" || Field(status, "PPid:") != parent) continue;
        state.found = true;
        state.uid = Field(status, "Uid:");
        state.no_new_privs = Field(status, "NoNewPrivs:");
        state.core_limit = Field("\n" + ReadFile(dir + "/limits"), "Max core file size");
        state.environment_bytes = ReadFile(dir + "/environ").size();
        break;
    }
    closedir(proc);
    return state;
}

TEST_F(PlatformPac, HelperRunsWithoutEnvironmentCoreFilesOrRoot) {
    // What the helper must not inherit: a password in the environment, and
    // a core limit that would let a crash write one.
    proxytest::EnvScope env;
    env.set("https_proxy", "http://user:helper-must-not-see@127.0.0.1:3128");
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &saved), 0);
    rlimit raised{std::min<rlim_t>(saved.rlim_max, 1 << 20), saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &raised), 0);
    platform::WinHttpSettings settings = platform::WinHttpGetSettings();
    settings.pacEvalMs = 3000;
    platform::WinHttpSetSettings(settings);

    // The script runs until it is killed, which leaves time to look at it.
    auto lookup = std::async(std::launch::async,
                             [this] { return Script("function FindProxyForURL(url, host) { for (;;) {} }"); });
    // Every uid (real, effective, saved, file system) unprivileged: under
    // root another user's, else ours.
    auto unprivileged = [](const std::string& uids) {
        std::istringstream in(uids);
        int count = 0;
        for (unsigned long uid; in >> uid; ++count)
            if (geteuid() == 0 ? uid == 0 : uid != geteuid()) return false;
        return count == 4;
    };
    auto confined = [&](const HelperState& s) {
        return s.found && s.environment_bytes == 0 && s.no_new_privs == "1" && s.core_limit.rfind("0 0 ", 0) == 0 &&
               unprivileged(s.uid);
    };
    HelperState last;
    bool seen = false;
    while (!seen && lookup.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        HelperState now = FindHelper();
        if (now.found) last = now;
        seen = confined(now);
    }
    Answer a = lookup.get();
    setrlimit(RLIMIT_CORE, &saved);
    EXPECT_TRUE(seen) << last.Describe();
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT);
}

TEST_F(PlatformPac, ConcurrentLookupsGetTheirOwnAnswers) {
    std::vector<std::thread> threads;
    std::vector<std::string> seen(8);
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] {
            const char* url = i % 2 ? "https://a.corp.test/" : "https://exact.test/";
            seen[i] = PacFor(url, server_.url("/rules.pac")).proxy;
        });
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i], i % 2 ? "corp-proxy.test:8080" : "exact-proxy.test:3128") << i;
}

// The real discovery, with the log bridge: what a PAC script says reaches the
// host's log only with its control characters escaped.
class PacDiscoveryLog : public ProxyStoreTest {};

TEST_F(PacDiscoveryLog, ScriptErrorReachesTheLogEscaped) {
    testbed::HttpFileServer server;
    server.serve("/hostile.pac", R"(function FindProxyForURL(url, host) { throw "\r\x1b[2K[TESSEL-WIN] forged"; })");
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(store->SetSecureInt(proxy_config::kSourceFlags, 1 << 3));
    ASSERT_TRUE(store->SetSecureString(proxy_config::kPacLocation, server.url("/hostile.pac").c_str()));
    ASSERT_TRUE(store->SetSecureString(proxy_config::kTestUrl, "https://exact.test/"));

    LogCapture log;
    tessel_logger_init();  // -1 when already initialised: fine
    int32_t bridge = tessel_logger_register_callback(TesselLogBridge, nullptr);
    ASSERT_GE(bridge, 0);
    ProxyContainer container(store.get());
    ProxyInfoList list;
    container.GetProxyDiscovery()->StartProxyDiscoverySync(&list);
    tessel_logger_unregister_callback(bridge);

    ASSERT_EQ(list.size(), 1u);  // the script gave nothing: the direct connection
    std::string forged;
    for (const std::string& line : log.lines())
        if (line.find("forged") != std::string::npos) forged = line;
    EXPECT_EQ(forged.rfind("[TESSEL-WIN][pac_script.cpp@", 0), 0u) << forged;
    EXPECT_NE(forged.find("\\r\\x1b[2K[TESSEL-WIN] forged"), std::string::npos) << forged;
    EXPECT_TRUE(std::all_of(forged.begin(), forged.end(), [](char c) { return c >= 0x20 && c != 0x7f; })) << forged;
}

}  // namespace
