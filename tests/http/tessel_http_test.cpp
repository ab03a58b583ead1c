// The HTTP facade against the testbed's HTTPS server, which records every
// request: forms, multipart bodies and headers are checked byte for byte as
// the server saw them; downloads against answers that fail or are cut short.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "config_store.h"
#include "hostkit/temp_dir.h"
#include "http/TesselHttp.h"
#include "kit/http_client/http_client_ptr.h"
#include "kit/tessel_client/tessel_fetch_policy.h"
#include "support/log_capture.h"
#include "testbed/http_file_server.h"
#include "testbed/https_server.h"
#include "testbed/pki.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr char kUserAgent[] = "dtk-http-test/1.0";
// Bound of any request that must end early; far above the time-outs used.
constexpr auto kBound = 60s;

// The agent's identity as the configuration reader would give it: the test
// CA as trust root and the test client certificate.
class TestIdentity : public IHttpIdentitySource {
public:
    explicit TestIdentity(testbed::Pki& pki) : pki_(pki) {}
    bool PopulateAgentIdentity(HttpAgentIdentity* identity) override {
        identity->userAgent = userAgent;
        X509_up_ref(pki_.client().x509());
        identity->clientCert = pki_.client().x509();
        EVP_PKEY_up_ref(pki_.client().pkey());
        identity->clientKey = pki_.client().pkey();
        X509_up_ref(pki_.ca().cert());
        identity->trustCerts.push_back(pki_.ca().cert());
        return true;
    }

    std::string userAgent = kUserAgent;

private:
    testbed::Pki& pki_;
};

// A stored proxy that the test changes between requests.
class TestProxies : public IHttpProxySource {
public:
    bool LoadTesselProxy(tessel_proxy_t* proxy, std::string* username) override {
        if (server.empty())
            return false;
        *proxy = tessel_proxy_t{};
        proxy->type = TESSEL_PROXY_HTTP;
        snprintf(proxy->server, sizeof proxy->server, "%s", server.c_str());
        proxy->port = port;
        username->clear();
        return true;
    }
    std::string server;
    uint16_t port = 0;
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::vector<std::string> DirectoryEntries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

const http_client_header_list kNoTestHeaders = {nullptr, 0};

class TesselHttpTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pki_ = new testbed::Pki();
        server_ = new testbed::HttpsServer();
        server_->on("/form", [](const testbed::HttpRequest&, testbed::HttpExchange& ex) { ex.respond(200, "ok"); });
        server_->on("/file", [](const testbed::HttpRequest&, testbed::HttpExchange& ex) {
            ex.respond(200, "new content");
        });
        server_->on("/cut", [](const testbed::HttpRequest&, testbed::HttpExchange& ex) {
            ex.respond_cut(200, "partial", 1000);
        });
        server_->on("/chunked-cut", [](const testbed::HttpRequest&, testbed::HttpExchange& ex) {
            if (ex.begin_chunked(200) && ex.write_chunk("partial", 7))
                ex.drop();
        });
        server_->on("/policy/u1-536870912", [](const testbed::HttpRequest&, testbed::HttpExchange& ex) {
            ex.respond(200, "<policy/>");
        });
        server_->on("/policy/u1-268435456", [](const testbed::HttpRequest&, testbed::HttpExchange& ex) {
            ex.respond_cut(200, "<pol", 200);
        });
        server_->on("/policy/stall-536870912", [](const testbed::HttpRequest&, testbed::HttpExchange& ex) {
            if (ex.stall(kBound))
                ex.respond(200, "<policy/>");
        });
        testbed::TlsServerOptions options;
        options.identity = &pki_->server();
        options.client_ca = pki_->ca().cert();
        ASSERT_TRUE(server_->start(options));
    }
    static void TearDownTestSuite() {
        delete server_;
        delete pki_;
    }

    void SetUp() override {
        std::string reason;
        store_ = hostkit::ConfigStore::Open(dir_.file("config.db"), &reason);
        ASSERT_TRUE(store_) << reason;
        identity_ = std::make_unique<TestIdentity>(*pki_);
        http_ = std::make_unique<TesselHttp>(store_.get(), identity_.get(), &proxies_);
    }

    HRESULT Init(const std::string& path, const char* method = "POST", HttpShutdownCallback shutdown = nullptr,
                 uint32_t timeoutMs = 0) {
        return http_->Init(method, server_->url(path).c_str(), std::move(shutdown), 0, timeoutMs);
    }

    // Runs `call` on its own thread and waits for it at most kBound.
    template <typename F>
    auto Bounded(F call) {
        auto done = std::async(std::launch::async, call);
        EXPECT_EQ(done.wait_for(kBound), std::future_status::ready) << "request did not end";
        return done.get();
    }

    // A kit handle with the agent's identity, as the facade makes one.
    static http_client_handle* MakeKitHandle() {
        X509* roots[] = {pki_->ca().cert()};
        http_client_identity identity = {pki_->client().x509(), pki_->client().pkey(), roots, 1};
        return http_client_handle_new(kUserAgent, nullptr, nullptr, &identity);
    }

    testbed::HttpRequest LastRequest() {
        auto seen = server_->requests();
        EXPECT_FALSE(seen.empty());
        return seen.empty() ? testbed::HttpRequest{} : seen.back();
    }

    static testbed::Pki* pki_;
    static testbed::HttpsServer* server_;
    TempDir dir_;
    std::unique_ptr<hostkit::ConfigStore> store_;
    std::unique_ptr<TestIdentity> identity_;
    TestProxies proxies_;
    std::unique_ptr<TesselHttp> http_;
    LogCapture log_;
};

testbed::Pki* TesselHttpTest::pki_ = nullptr;
testbed::HttpsServer* TesselHttpTest::server_ = nullptr;

TEST_F(TesselHttpTest, FormPostCarriesEncodedPairsHeadersAndIdentity) {
    ASSERT_EQ(Init("/form"), S_OK);
    EXPECT_EQ(http_->AddPostNameValue(L"a b", L"x&y"), S_OK);
    EXPECT_EQ(http_->AddPostNameValue(L"count", static_cast<uint32_t>(7)), S_OK);
    EXPECT_EQ(http_->AddPostNameValue(L"big", static_cast<uint64_t>(18446744073709551615ull)), S_OK);
    EXPECT_EQ(http_->AddPostNameValue(L"-._~", L"\u00e9"), S_OK);
    // Without a name the value is taken as it is.
    EXPECT_EQ(http_->AddPostNameValue(L"", L"raw=1&b"), S_OK);
    EXPECT_EQ(http_->AddHeaderNameValue(L"X-Agent-Test", L"value \u00e9"), S_OK);
    EXPECT_EQ(http_->AddHeaderNameValue(L"Content-Type", L"application/x-www-form-urlencoded"), S_OK);
    EXPECT_EQ(http_->AddPostNameValue(nullptr, L"v"), E_INVALIDARG);
    EXPECT_TRUE(log_.containsError("TesselHttp::AddPostNameValue: Invalid parameters"));

    int32_t status = 0;
    char* body = nullptr;
    ASSERT_EQ(http_->MakeRequest(&status, &body), S_OK);
    EXPECT_EQ(status, 200);
    ASSERT_NE(body, nullptr);
    EXPECT_STREQ(body, "ok");
    free(body);

    testbed::HttpRequest seen = LastRequest();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/form");
    EXPECT_EQ(seen.body, "a%20b=x%26y&count=7&big=18446744073709551615&%2D%2E%5F%7E=%C3%A9&raw=1&b");
    EXPECT_EQ(seen.header("X-Agent-Test"), "value \xc3\xa9");
    EXPECT_EQ(seen.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(seen.header("User-Agent"), kUserAgent);
    EXPECT_EQ(seen.client_subject, pki_->client().subject());
    EXPECT_FALSE(seen.has_header("Authorization"));
    EXPECT_TRUE(log_.containsTrace("TesselHttp::Init: POST: " + server_->url("/form")));
    EXPECT_TRUE(log_.containsTrace("TesselHttp::EncodeAndAddNameValueToMap: a%20b: x%26y"));
    EXPECT_TRUE(log_.containsTrace("TesselHttp::MakeRequest: Response [ 200 ] Len [ 2 ]"));
}

TEST_F(TesselHttpTest, QuietValuesAndCredentials) {
    ASSERT_EQ(Init("/form"), S_OK);
    http_->SetQuietValues(true);
    EXPECT_EQ(http_->SetCredentials("agent", "s3cret:pw"), S_OK);
    EXPECT_EQ(http_->SetCredentials(nullptr, nullptr), S_OK);  // unchanged
    EXPECT_EQ(http_->AddPostNameValue(L"token", L"hidden-value"), S_OK);
    EXPECT_EQ(http_->AddHeaderNameValue(L"X-Key", L"hidden-header"), S_OK);
    int32_t status = 0;
    wchar_t* body = nullptr;
    ASSERT_EQ(http_->MakeRequest(&status, &body), S_OK);
    ASSERT_NE(body, nullptr);
    EXPECT_STREQ(body, L"ok");
    free(body);
    testbed::HttpRequest seen = LastRequest();
    EXPECT_EQ(seen.header("Authorization"), "Basic YWdlbnQ6czNjcmV0OnB3");  // agent:s3cret:pw
    EXPECT_EQ(seen.body, "token=hidden%2Dvalue");
    EXPECT_FALSE(log_.contains("hidden"));
    EXPECT_FALSE(log_.contains("s3cret"));

    // A new Init forgets the credentials.
    ASSERT_EQ(Init("/form"), S_OK);
    char* narrow = nullptr;
    ASSERT_EQ(http_->MakeRequest(&status, &narrow), S_OK);
    free(narrow);
    EXPECT_FALSE(LastRequest().has_header("Authorization"));
}

TEST_F(TesselHttpTest, MultipartBodyIsExactAndNamesItsBoundary) {
    ASSERT_EQ(Init("/echo"), S_OK);
    const std::string boundary = http_->FormBoundary();
    EXPECT_TRUE(std::regex_match(boundary, std::regex("-{27}[0-9A-F]{16,32}"))) << boundary;
    ASSERT_EQ(http_->AddHeaderNameValue(L"Content-Type", L"multipart/form-data"), S_OK);

    HttpSection section;
    ASSERT_EQ(http_->AddSectionHeader(&section, L"Content-Disposition", L"form-data"), S_OK);
    ASSERT_EQ(http_->AddSectionField(&section, L"name", L"n"), S_OK);
    ASSERT_EQ(http_->AddSectionField(&section, L"filename", L"f"), S_OK);
    ASSERT_EQ(http_->AddSection(&section, "abc", 3), S_OK);
    // The record is copied: reusing it does not change the first section.
    HttpSection second;
    ASSERT_EQ(http_->AddSectionHeader(&second, L"Content-Disposition", L"form-data"), S_OK);
    ASSERT_EQ(http_->AddSectionHeader(&second, L"Content-Type", L"application/octet-stream"), S_OK);
    ASSERT_EQ(http_->AddSectionField(&second, L"name", L"bin"), S_OK);
    const char binary[] = {'\0', '\r', '\n', '-', '-'};
    ASSERT_EQ(http_->AddSection(&second, binary, sizeof binary), S_OK);
    EXPECT_EQ(http_->AddSection(&second, "x", 0), E_INVALIDARG);
    EXPECT_EQ(http_->AddSection(nullptr, "x", 1), E_INVALIDARG);
    // Posted pairs give way to the sections.
    ASSERT_EQ(http_->AddPostNameValue(L"ignored", L"1"), S_OK);

    int32_t status = 0;
    char* body = nullptr;
    ASSERT_EQ(http_->MakeRequest(&status, &body), S_OK);
    free(body);
    const std::string expected = "--" + boundary + "\r\n" +
                                 "Content-Disposition: form-data; name=\"n\"; filename=\"f\"\r\n" + "\r\n" +
                                 "abc\r\n" + "--" + boundary + "\r\n" +
                                 "Content-Disposition: form-data; name=\"bin\"\r\n" +
                                 "Content-Type: application/octet-stream\r\n" + "\r\n" +
                                 std::string(binary, sizeof binary) + "\r\n" + "--" + boundary + "--\r\n";
    testbed::HttpRequest seen = LastRequest();
    EXPECT_EQ(seen.body, expected);
    EXPECT_EQ(seen.header("Content-Type"), "multipart/form-data; boundary=" + boundary);
    EXPECT_EQ(seen.header("Content-Length"), std::to_string(expected.size()));
}

TEST_F(TesselHttpTest, BoundaryNeverOccursInTheBodyItDelimits) {
    // The boundary comes from the C library's generator: replay it to learn
    // the boundary Init will make, and upload exactly that text.
    srand(4242);
    ASSERT_EQ(Init("/echo"), S_OK);
    const std::string first = http_->FormBoundary();
    srand(4242);
    ASSERT_EQ(Init("/echo"), S_OK);
    ASSERT_EQ(http_->FormBoundary(), first);
    ASSERT_EQ(http_->AddHeaderNameValue(L"Content-Type", L"multipart/form-data"), S_OK);
    HttpSection section;
    ASSERT_EQ(http_->AddSectionHeader(&section, L"Content-Disposition", L"form-data"), S_OK);
    const std::string data = "before\r\n--" + first + "--\r\nafter";
    ASSERT_EQ(http_->AddSection(&section, data.data(), data.size()), S_OK);
    int32_t status = 0;
    char* body = nullptr;
    ASSERT_EQ(http_->MakeRequest(&status, &body), S_OK);
    free(body);

    const std::string used = http_->FormBoundary();
    EXPECT_NE(used, first);
    testbed::HttpRequest seen = LastRequest();
    EXPECT_EQ(seen.header("Content-Type"), "multipart/form-data; boundary=" + used);
    EXPECT_EQ(seen.body, "--" + used + "\r\nContent-Disposition: form-data\r\n\r\n" + data + "\r\n--" + used +
                             "--\r\n");
    // Exactly the two delimiters and the closing one.
    size_t count = 0;
    for (size_t at = seen.body.find(used); at != std::string::npos; at = seen.body.find(used, at + 1))
        ++count;
    EXPECT_EQ(count, 2u);
}

TEST_F(TesselHttpTest, CallerBufferTakesTheBodyOnlyWhenItFits) {
    struct Case {
        uint32_t length;
        bool copied;
    };
    // The body is "status 404" (10 bytes): it needs 11 with its NUL.
    const Case cases[] = {{0, false}, {1, false}, {10, false}, {11, true}, {64, true}};
    for (const Case& c : cases) {
        ASSERT_EQ(Init("/status/404", "GET"), S_OK);
        std::vector<char> buffer(std::max<uint32_t>(c.length, 1) + 8, 'Z');
        uint32_t length = c.length;
        int32_t status = 0;
        EXPECT_EQ(http_->MakeRequest(&status, &length, buffer.data()), E_FAIL);  // not a 200
        EXPECT_EQ(status, 404);
        EXPECT_EQ(length, 10u) << c.length;
        if (c.copied)
            EXPECT_STREQ(buffer.data(), "status 404");
        else
            EXPECT_EQ(std::string(buffer.data(), buffer.size()), std::string(buffer.size(), 'Z')) << c.length;
    }
    uint32_t length = 4;
    int32_t status = 0;
    EXPECT_EQ(http_->MakeRequest(&status, &length, nullptr), E_INVALIDARG);
    EXPECT_EQ(http_->MakeRequest(nullptr, &length, nullptr), E_INVALIDARG);
    EXPECT_TRUE(log_.containsError("TesselHttp::MakeRequest: Invalid parameters"));
}

TEST_F(TesselHttpTest, InitRefusesWhatIsNotAnHttpUrlWithAPath) {
    EXPECT_EQ(http_->Init("GET", "ftp://127.0.0.1/x", nullptr, 0, 0), TESSEL_E_INVALID_URL);
    EXPECT_TRUE(log_.containsError("TesselHttp::Init: Invalid web path given to Init (or bad regex): [ "
                                   "ftp://127.0.0.1/x ]."));
    EXPECT_EQ(http_->Init("GET", ("https://127.0.0.1:" + std::to_string(server_->port())).c_str(), nullptr, 0, 0),
              TESSEL_E_INVALID_URL);
    EXPECT_EQ(http_->Init(static_cast<const char*>(nullptr), "https://h/", nullptr, 0, 0), E_INVALIDARG);
    EXPECT_EQ(http_->Init(L"GET", nullptr, nullptr, 0, 0), E_INVALIDARG);
    // The wide form reaches the same request.
    ASSERT_EQ(http_->Init(L"GET", Wide(server_->url("/status/204")).c_str(), nullptr, 0, 0), S_OK);
    int32_t status = 0;
    char* body = nullptr;
    EXPECT_EQ(http_->MakeRequest(&status, &body), E_FAIL);  // 204 is not 200
    EXPECT_EQ(status, 204);
    EXPECT_EQ(body, nullptr);  // an empty body leaves it untouched
    EXPECT_EQ(LastRequest().method, "GET");

    wchar_t* lastModified = nullptr;
    EXPECT_EQ(http_->GetLastModified(&lastModified), TESSEL_NOT_FOUND);
    ASSERT_NE(lastModified, nullptr);
    EXPECT_STREQ(lastModified, L"");
    free(lastModified);
    EXPECT_EQ(http_->GetLastModified(nullptr), E_INVALIDARG);

    // Without an identity there is no client handle, and nothing is sent.
    TesselHttp anonymous(store_.get(), nullptr, nullptr);
    ASSERT_EQ(anonymous.Init("GET", server_->url("/form").c_str(), nullptr, 0, 0), S_OK);
    const size_t before = server_->request_count();
    status = -1;
    EXPECT_EQ(anonymous.MakeRequest(&status, &body), E_FAIL);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(server_->request_count(), before);
    EXPECT_TRUE(log_.containsError("TesselHttp::MakeRequest: Failed to get client handle"));
    EXPECT_FALSE(anonymous.DownloadFile(server_->url("/file").c_str(), L"/nonexistent/x", &status));
    EXPECT_TRUE(log_.containsError("TesselHttp::DownloadFile: Failed to get client handle"));
}

TEST_F(TesselHttpTest, TimeOutAndShutdownAbortAStalledTransfer) {
    server_->set_stall_bound(kBound);
    // A time-out alone.
    ASSERT_EQ(Init("/stall", "GET", nullptr, 1500), S_OK);
    int32_t status = -1;
    HRESULT result = Bounded([&] {
        char* body = nullptr;
        return http_->MakeRequest(&status, &body);
    });
    EXPECT_EQ(result, E_FAIL);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(log_.containsTrace(
        "TesselHttp::TransferProgress Connection has timed out(timeout: 1500 ms), aborting transfer"));

    // A shutdown callback alone, turned on once the server holds the request.
    std::atomic<bool> shuttingDown{false};
    ASSERT_EQ(Init("/stall", "GET", [&] { return shuttingDown.load(); }), S_OK);
    const int stallsBefore = server_->stalls_begun();
    auto done = std::async(std::launch::async, [&] {
        char* body = nullptr;
        int32_t s = 0;
        return http_->MakeRequest(&s, &body);
    });
    EXPECT_TRUE(server_->wait_for_stalls_begun(stallsBefore + 1, kBound));
    shuttingDown = true;
    ASSERT_EQ(done.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(done.get(), E_FAIL);
    EXPECT_TRUE(log_.containsTrace(
        "TesselHttp::TransferProgress: shutdown state detected, setting transfer abort conditions"));
    server_->release_stalls();
}

TEST_F(TesselHttpTest, DownloadsReplaceTheFileOnlyWhenComplete) {
    const std::string target = dir_.file("download.bin");
    const std::wstring wideTarget = Wide(target);
    WriteFile(target, "old content");
    const auto before = DirectoryEntries(dir_.path());

    struct Case {
        const char* path;
        int32_t status;
    };
    // A failing status, a cut announced body, a cut chunked body, nothing there.
    const Case failures[] = {{"/status/404", 404}, {"/cut", 200}, {"/chunked-cut", 200}, {"/status/500", 500}};
    for (const Case& c : failures) {
        int32_t status = -1;
        EXPECT_FALSE(http_->DownloadFile(server_->url(c.path).c_str(), wideTarget.c_str(), &status)) << c.path;
        if (std::string(c.path).find("cut") == std::string::npos) {
            EXPECT_EQ(status, c.status) << c.path;
        }
        EXPECT_EQ(ReadFile(target), "old content") << c.path;
        EXPECT_EQ(DirectoryEntries(dir_.path()), before) << c.path;
    }

    // Shutdown during the transfer leaves the old file too.
    server_->set_stall_bound(kBound);
    ASSERT_EQ(Init("/stall", "GET", [] { return true; }), S_OK);
    int32_t status = -1;
    EXPECT_EQ(Bounded([&] { return http_->MakeFileRequest(&status, wideTarget.c_str()); }), E_FAIL);
    EXPECT_EQ(ReadFile(target), "old content");
    EXPECT_EQ(DirectoryEntries(dir_.path()), before);
    server_->release_stalls();

    // A complete download replaces it, also through MakeFileRequest. (Init
    // again: downloads obey the shutdown callback of the last Init.)
    ASSERT_EQ(Init("/file", "GET"), S_OK);
    ASSERT_TRUE(http_->DownloadFile(server_->url("/file").c_str(), wideTarget.c_str(), &status));
    EXPECT_EQ(status, 200);
    EXPECT_EQ(ReadFile(target), "new content");
    EXPECT_TRUE(log_.containsTrace("TesselHttp::DownloadFile: " + server_->url("/file") + " Download Successfully"));
    ASSERT_EQ(Init("/echo", "GET"), S_OK);
    EXPECT_EQ(http_->MakeFileRequest(&status, wideTarget.c_str()), S_OK);
    EXPECT_EQ(ReadFile(target), "");
    EXPECT_EQ(DirectoryEntries(dir_.path()), before);

    // A directory that does not exist cannot take the file.
    const std::string missing = dir_.file("no/such/file");
    EXPECT_FALSE(http_->DownloadFile(server_->url("/file").c_str(), Wide(missing).c_str(), &status));
    EXPECT_TRUE(log_.containsError("TesselHttp::DownloadFile: Failed to create file " + missing));
    EXPECT_FALSE(http_->DownloadFile("", wideTarget.c_str(), &status));
    EXPECT_TRUE(log_.containsError("TesselHttp::DownloadFile: Invalid arguments"));
}

TEST_F(TesselHttpTest, ShutdownEndsTheTransfersInFlightAndRefusesNewOnes) {
    // Below the policy download's own 15 s bound, so only the abort meets it;
    // the file download has neither a time-out nor a shutdown callback.
    constexpr auto kShutdownBound = 10s;
    server_->set_stall_bound(kBound);
    ASSERT_TRUE(store_->SetSecureString("config/vesta/endpoint/policy/policy", server_->url("/policy/stall").c_str()));
    const std::string policy = dir_.file("policy.xml");
    const std::string file = dir_.file("file.bin");
    WriteFile(policy, "<old/>");
    WriteFile(file, "old content");
    const auto before = DirectoryEntries(dir_.path());

    const int stallsBefore = server_->stalls_begun();
    auto policyDone = std::async(std::launch::async, [&] { return http_->DownloadPolicy(0x20000000u, Wide(policy).c_str()); });
    auto fileDone = std::async(std::launch::async, [&] {
        int32_t status = -1;
        return http_->DownloadFile(server_->url("/stall").c_str(), Wide(file).c_str(), &status);
    });
    ASSERT_TRUE(server_->wait_for_stalls_begun(stallsBefore + 2, kBound));
    auto shutdown = std::async(std::launch::async, [&] { http_->Shutdown(); });
    ASSERT_EQ(shutdown.wait_for(kShutdownBound), std::future_status::ready);
    // Shutdown has returned: neither transfer is running any more, so their
    // staged files are already gone (the callers may still be on their way out).
    EXPECT_EQ(DirectoryEntries(dir_.path()), before);
    ASSERT_EQ(policyDone.wait_for(kBound), std::future_status::ready);
    ASSERT_EQ(fileDone.wait_for(kBound), std::future_status::ready);
    EXPECT_FALSE(policyDone.get());
    EXPECT_FALSE(fileDone.get());
    EXPECT_EQ(ReadFile(policy), "<old/>");
    EXPECT_EQ(ReadFile(file), "old content");

    // After it nothing reaches the server.
    const size_t requests = server_->request_count();
    int32_t status = -1;
    EXPECT_FALSE(http_->DownloadFile(server_->url("/file").c_str(), Wide(file).c_str(), &status));
    EXPECT_FALSE(http_->DownloadPolicy(0x20000000u, Wide(policy).c_str()));
    ASSERT_EQ(Init("/form"), S_OK);
    char* body = nullptr;
    EXPECT_EQ(http_->MakeRequest(&status, &body), E_FAIL);
    EXPECT_EQ(body, nullptr);
    EXPECT_EQ(server_->request_count(), requests);
    EXPECT_EQ(DirectoryEntries(dir_.path()), before);
    server_->release_stalls();
}

TEST_F(TesselHttpTest, PolicyUrlFollowsTheHighestFetchBit) {
    struct Case {
        uint32_t bits;
        const char* url;
    };
    ASSERT_TRUE(store_->SetSecureString("config/vesta/endpoint/policy/affiliate", "https://h/aff"));
    ASSERT_TRUE(store_->SetSecureString("config/vesta/endpoint/policy/company", "https://h/com"));
    ASSERT_TRUE(store_->SetSecureString("config/vesta/endpoint/policy/policy", "https://h/[%set:agent/uuid%]"));
    ASSERT_TRUE(store_->SetSecureString("config/vesta/endpoint/policy/agent", "https://h/agt"));
    ASSERT_TRUE(store_->CreateString("config/agent/uuid", "u 1"));
    const Case cases[] = {
        {0xFFFFFFFFu, "https://h/aff"}, {0x80000000u, "https://h/aff"}, {0x7FFFFFFFu, "https://h/com"},
        {0x30000000u, "https://h/u%201"}, {0x2000000Fu, "https://h/u%201"}, {0x10000000u, "https://h/agt"},
        {0x0FFFFFFFu, ""}, {0u, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(http_->GetPolicyUrl(c.bits), c.url) << std::hex << c.bits;
    EXPECT_TRUE(log_.containsError("TesselHttp::GetPolicyUrl: Unknown bit fetch value"));

    // A template that gives another scheme, plain http or a control character is refused.
    for (const char* other : {"gopher://127.0.0.1:6379/_SET%20key%20pwned", "http://h/agt", "https://h/a\tb",
                              "file:///etc/passwd"}) {
        ASSERT_TRUE(store_->SetSecureString("config/vesta/endpoint/policy/agent", other));
        EXPECT_EQ(http_->GetPolicyUrl(0x10000000u), "") << other;
    }
    EXPECT_TRUE(log_.containsError("TesselHttp::GetPolicyUrl: The policy fetch path of "
                                   "config/vesta/endpoint/policy/agent is not an https URL with a path; refused"));

    ASSERT_TRUE(store_->SetSecureString("config/vesta/endpoint/policy/agent", ""));
    EXPECT_EQ(http_->GetPolicyUrl(0x10000000u), "");
    EXPECT_TRUE(log_.containsError("Failed to find/create the policy fetch path (config/vesta/endpoint/policy/agent), "
                                   "template path () from config for serial: 0x10000000. Bailing."));
}

TEST_F(TesselHttpTest, PolicyDownloadWritesOnlyACompletePolicy) {
    const std::string base = server_->url("/policy/[%set:agent/uuid%]");
    ASSERT_TRUE(store_->SetSecureString("config/vesta/endpoint/policy/policy", base.c_str()));
    ASSERT_TRUE(store_->SetSecureString("config/vesta/endpoint/policy/agent", base.c_str()));
    ASSERT_TRUE(store_->SetSecureString("config/vesta/endpoint/policy/company", server_->url("/status/404").c_str()));
    ASSERT_TRUE(store_->CreateString("config/agent/uuid", "u1"));
    const std::string target = dir_.file("policy.xml");
    const std::wstring wideTarget = Wide(target);
    WriteFile(target, "<old/>");
    const auto before = DirectoryEntries(dir_.path());

    // Bit 28: the answer announces more than it sends. Bit 30: an error page.
    EXPECT_FALSE(http_->DownloadPolicy(0x10000000u, wideTarget.c_str()));
    EXPECT_EQ(LastRequest().target, "/policy/u1-268435456");
    EXPECT_FALSE(http_->DownloadPolicy(0x40000000u, wideTarget.c_str()));
    EXPECT_EQ(LastRequest().target, "/status/404-1073741824");
    EXPECT_FALSE(http_->DownloadPolicy(0x0FFFFFFFu, wideTarget.c_str()));
    EXPECT_TRUE(log_.containsError("TesselHttp::DownloadPolicy: Policy Url is empty"));
    EXPECT_FALSE(http_->DownloadPolicy(0x20000000u, L""));
    EXPECT_TRUE(log_.containsError("TesselHttp::DownloadPolicy: Invalid arguments"));
    EXPECT_EQ(ReadFile(target), "<old/>");
    EXPECT_EQ(DirectoryEntries(dir_.path()), before);

    ASSERT_TRUE(http_->DownloadPolicy(0x20000000u, wideTarget.c_str()));
    EXPECT_EQ(LastRequest().target, "/policy/u1-536870912");
    EXPECT_EQ(LastRequest().header("User-Agent"), kUserAgent);
    EXPECT_EQ(ReadFile(target), "<policy/>");
    EXPECT_EQ(DirectoryEntries(dir_.path()), before);
    EXPECT_TRUE(log_.containsTrace("TesselHttp::DownloadPolicy: tessel_fetch_policy returned 0"));
}

TEST_F(TesselHttpTest, EachRequestTakesTheProxyStoredAtThatMoment) {
    // A proxy on a port where nothing listens: the request must go through it
    // and fail. Loopback must not be exempted from proxies by the environment.
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    testbed::HttpsServer closed;
    testbed::TlsServerOptions options;
    options.identity = &pki_->server();
    ASSERT_TRUE(closed.start(options));
    const uint16_t deadPort = closed.port();
    closed.stop();
    proxies_.server = "127.0.0.1";
    proxies_.port = deadPort;
    const size_t before = server_->request_count();
    ASSERT_EQ(Init("/form"), S_OK);
    int32_t status = -1;
    char* body = nullptr;
    EXPECT_EQ(http_->MakeRequest(&status, &body), E_FAIL);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(server_->request_count(), before);
    EXPECT_TRUE(log_.containsTrace("TesselHttp::GetHttpClientHandle: Set Proxy 127.0.0.1:" +
                                   std::to_string(deadPort) + " for http client"));

    // The proxy is gone: the next request goes direct.
    proxies_.server.clear();
    ASSERT_EQ(Init("/form"), S_OK);
    EXPECT_EQ(http_->MakeRequest(&status, &body), S_OK);
    free(body);
    EXPECT_EQ(server_->request_count(), before + 1);
}

// Every way a server can answer badly, against every download and request
// path of the facade and of the kit: each fails, replaces nothing, leaves no
// staged file, and what it kept stays within the limit.
TEST_F(TesselHttpTest, HostileAnswersFailEveryPathAndReplaceNothing) {
    constexpr int32_t kLimitKib = 256;
    constexpr size_t kLimit = size_t{kLimitKib} << 10;
    ASSERT_TRUE(store_->CreateInt("config/agent/http/file_max_kib", kLimitKib));
    ASSERT_TRUE(store_->CreateInt("config/agent/http/policy_max_kib", kLimitKib));
    testbed::HttpFileServer plain;
    ASSERT_TRUE(plain.start());
    plain.serve("/plain", "plain body", "text/plain");

    struct Row {
        const char* name;
        std::string url;
    };
    const std::string plainUrl = plain.url("/plain");
    const Row rows[] = {
        {"cut chunked", server_->url("/hostile/cut-chunked")},
        {"cut with Content-Length", server_->url("/hostile/cut-length")},
        {"ended by closing", server_->url("/hostile/unframed")},
        {"endless", server_->url("/hostile/endless")},
        {"endless headers", server_->url("/hostile/endless-headers")},
        // Past the facade's in-memory limit, the largest of all limits here.
        {"body past the limit",
         server_->url("/hostile/sized?size=" + std::to_string(HTTP_CLIENT_BODY_LIMIT_DEFAULT + 1))},
        {"redirect to another scheme", server_->url("/hostile/redirect?to=gopher://127.0.0.1:" +
                                                    std::to_string(plain.port()) + "/_GET%20/plain")},
        {"redirect to plain http", server_->url("/hostile/redirect?to=" + plainUrl)},
        {"plain http", plainUrl},
    };

    const std::string target = dir_.file("kept.bin");
    const std::wstring wideTarget = Wide(target);
    WriteFile(target, "<old/>");
    const auto before = DirectoryEntries(dir_.path());

    // Each path: true when it reported success.
    struct Path {
        const char* name;
        std::function<bool(const std::string& url)> run;
    };
    http_client_handle_ptr kit(MakeKitHandle());
    ASSERT_TRUE(kit);
    const Path paths[] = {
        {"facade request",
         [&](const std::string& url) {
             if (http_->Init("GET", url.c_str(), nullptr, 0, 0) != S_OK)
                 return false;
             int32_t status = -1;
             char* body = nullptr;
             HRESULT result = Bounded([&] { return http_->MakeRequest(&status, &body); });
             const size_t kept = body ? strlen(body) : 0;
             free(body);
             EXPECT_LE(kept, HTTP_CLIENT_BODY_LIMIT_DEFAULT);
             return result == S_OK;
         }},
        {"facade file download",
         [&](const std::string& url) {
             int32_t status = -1;
             return Bounded([&] { return http_->DownloadFile(url.c_str(), wideTarget.c_str(), &status); });
         }},
        {"facade policy download",
         [&](const std::string& url) {
             // The serial is appended to the template: it goes into a query.
             const std::string templ = url + (url.find('?') == std::string::npos ? "?s=" : "&s=");
             EXPECT_TRUE(store_->SetSecureString("config/vesta/endpoint/policy/policy", templ.c_str()));
             return Bounded([&] { return http_->DownloadPolicy(0x20000000u, wideTarget.c_str()); });
         }},
        {"kit memory",
         [&](const std::string& url) {
             http_client_request_ptr request(http_client_request_new(kit.get(), &kNoTestHeaders));
             EXPECT_EQ(http_client_request_set_body_limit(request.get(), kLimit), HTTP_CLIENT_OK);
             EXPECT_EQ(http_client_request_set_write_mode(request.get(), HTTP_CLIENT_WRITE_MEMORY, nullptr, nullptr,
                                                          nullptr, nullptr),
                       HTTP_CLIENT_OK);
             http_client_response_ptr response(
                 Bounded([&] { return http_client_send_request(request.get(), url.c_str(), "GET", nullptr, 0); }));
             EXPECT_TRUE(response);
             if (!response)
                 return false;
             EXPECT_LE(response->body_len, kLimit);
             return response->error == HTTP_CLIENT_OK && response->status == 200;
         }},
        {"kit policy fetch",
         [&](const std::string& url) {
             http_client_request_ptr request(http_client_request_new(kit.get(), &kNoTestHeaders));
             EXPECT_EQ(http_client_request_set_body_limit(request.get(), kLimit), HTTP_CLIENT_OK);
             FILE* sink = tmpfile();
             EXPECT_NE(sink, nullptr);
             if (!sink)
                 return false;
             const std::string base = url + (url.find('?') == std::string::npos ? "?s" : "&s");
             int result = Bounded([&] {
                 return tessel_fetch_policy(base.c_str(), 1, [](const void* d, size_t s, size_t n, FILE* f) {
                     return fwrite(d, s, n, f);
                 }, sink, request.get());
             });
             long code = 0;
             curl_easy_getinfo(request->curl, CURLINFO_RESPONSE_CODE, &code);
             EXPECT_LE(static_cast<size_t>(ftell(sink)), kLimit);
             fclose(sink);
             return result == HTTP_CLIENT_OK && code == 200;
         }},
    };

    for (const Row& row : rows) {
        for (const Path& path : paths) {
            EXPECT_FALSE(path.run(row.url)) << path.name << ": " << row.name;
            EXPECT_TRUE(ReadFile(target) == "<old/>") << path.name << ": " << row.name;
            EXPECT_EQ(DirectoryEntries(dir_.path()), before) << path.name << ": " << row.name;
        }
    }
    // Neither the first request nor a redirect ever reached the plain server.
    EXPECT_TRUE(plain.hosts_asking("/plain").empty());

    // The same server answering well is still fetched by every path.
    const std::string good = server_->url("/hostile/sized?size=1000");
    for (const Path& path : paths)
        EXPECT_TRUE(path.run(good)) << path.name;
    EXPECT_EQ(ReadFile(target).size(), 1000u);
}

// A setting or a caller's value with a control character must not become a
// header or a request of its own: it is refused, or escaped where the form
// allows any text.
TEST_F(TesselHttpTest, ControlCharactersNeverReachARequestLineOrHeader) {
    const std::string file = dir_.file("file.bin");
    const size_t before = server_->request_count();

    // A version with a line end in the User-Agent: no request goes out.
    identity_->userAgent = "VigilonProtect/1.0\r\nX-Injected: yes\r\nCookie: evil=1";
    ASSERT_EQ(Init("/form"), S_OK);
    int32_t status = -1;
    char* body = nullptr;
    EXPECT_EQ(http_->MakeRequest(&status, &body), E_FAIL);
    EXPECT_FALSE(http_->DownloadFile(server_->url("/file").c_str(), Wide(file).c_str(), &status));
    EXPECT_EQ(server_->request_count(), before);
    EXPECT_TRUE(log_.containsError("TesselHttp::MakeRequest: Failed to get client handle"));
    identity_->userAgent = kUserAgent;

    // Header names and values, the method and the URL.
    ASSERT_EQ(Init("/echo"), S_OK);
    EXPECT_EQ(http_->AddHeaderNameValue(L"X-Test", L"1\r\nX-Injected: yes"), E_INVALIDARG);
    EXPECT_EQ(http_->AddHeaderNameValue(L"X-Injected: yes\r\nX-Test", L"1"), E_INVALIDARG);
    EXPECT_TRUE(log_.containsError(
        "TesselHttp::AddHeaderNameValue: A header name must be a token and its value may hold no control character"));
    HttpSection section;
    EXPECT_EQ(http_->AddSectionHeader(&section, L"Content-Disposition", L"form-data\nX-Injected: yes"), E_INVALIDARG);
    EXPECT_EQ(http_->AddSectionField(&section, L"name\"; x=\"", L"n"), E_INVALIDARG);
    EXPECT_EQ(http_->Init("GET /x HTTP/1.1\r\nX-Injected: yes\r\n", server_->url("/form").c_str(), nullptr, 0, 0),
              E_INVALIDARG);
    EXPECT_EQ(http_->Init("GET", (server_->url("/form") + "\tX").c_str(), nullptr, 0, 0), TESSEL_E_INVALID_URL);
    EXPECT_EQ(http_->Init("GET", (server_->url("/form") + "\rX-Injected: yes").c_str(), nullptr, 0, 0),
              TESSEL_E_INVALID_URL);
    EXPECT_EQ(server_->request_count(), before);

    // Field values of a multipart section are quoted: the quote and line
    // ends in them are percent-encoded.
    ASSERT_EQ(Init("/echo"), S_OK);
    ASSERT_EQ(http_->AddHeaderNameValue(L"Content-Type", L"multipart/form-data"), S_OK);
    ASSERT_EQ(http_->AddSectionHeader(&section, L"Content-Disposition", L"form-data"), S_OK);
    ASSERT_EQ(http_->AddSectionField(&section, L"name", L"n"), S_OK);
    ASSERT_EQ(http_->AddSectionField(&section, L"filename", L"a\"\r\nX-Injected: yes\r\n\r\n"), S_OK);
    ASSERT_EQ(http_->AddSection(&section, "abc", 3), S_OK);
    ASSERT_EQ(http_->MakeRequest(&status, &body), S_OK);
    free(body);
    EXPECT_NE(LastRequest().body.find("Content-Disposition: form-data; name=\"n\"; "
                                      "filename=\"a%22%0D%0AX-Injected: yes%0D%0A%0D%0A\"\r\n\r\nabc\r\n"),
              std::string::npos)
        << LastRequest().body;
    EXPECT_FALSE(LastRequest().has_header("X-Injected"));

    // The kit refuses the same in the fields it is given.
    X509* roots[] = {pki_->ca().cert()};
    http_client_identity identity = {nullptr, nullptr, roots, 1};
    EXPECT_EQ(http_client_handle_new("ua\r\nX-Injected: yes", nullptr, nullptr, &identity), nullptr);
    http_client_handle_ptr kit(http_client_handle_new("ua", nullptr, nullptr, &identity));
    ASSERT_TRUE(kit);
    const http_client_header bad[] = {{"X-Test", "1\nX-Injected: yes"}};
    const http_client_header_list badList = {bad, 1};
    EXPECT_EQ(http_client_request_new(kit.get(), &badList), nullptr);
    http_client_request_ptr request(http_client_request_new(kit.get(), &kNoTestHeaders));
    http_client_response_ptr refused(
        http_client_send_request(request.get(), (server_->url("/form") + "\r\nX-Injected: yes").c_str(), "GET",
                                 nullptr, 0));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->error, HTTP_CLIENT_ERR_ARGUMENT);
    EXPECT_EQ(server_->request_count(), before + 1);
}

}  // namespace
