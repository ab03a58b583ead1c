// Connection management against the testbed cloud server: mutual TLS, the
// reconnect wait, stale disconnects, certificate drop and re-provisioning,
// the synchronous path, and the text helpers.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cloud/cv_cloud.h"
#include "cloud/cloud_client_fixture.h"
#include "cloud/cloud_test_util.h"
#include "testbed/proxies.h"

using namespace cloud_client_test;

// Copies of the text in `refused_copy` fail, as when memory runs out; every
// other copy is made as usual.
static std::atomic<const char*> refused_copy{nullptr};

extern "C" char* strdup(const char* text) noexcept {
    const char* refused = refused_copy.load();
    if (refused && strcmp(text, refused) == 0) {
        errno = ENOMEM;
        return nullptr;
    }
    const size_t size = strlen(text) + 1;
    auto* copy = static_cast<char*>(malloc(size));
    if (copy)
        memcpy(copy, text, size);
    return copy;
}

namespace {

bool connected(cv_cloud_handle* h) {
    _cv_lock_rw(h, &h->socket_lock, 0);
    bool up = h->socket >= 0;
    _cv_unlock_rw(h, &h->socket_lock);
    return up;
}

uint16_t conn_id(cv_cloud_handle* h) {
    _cv_lock_rw(h, &h->socket_lock, 0);
    uint16_t id = h->conn_id;
    _cv_unlock_rw(h, &h->socket_lock);
    return id;
}

// Provisioning callback: counts calls and the need-certificate flags seen;
// when asked for a certificate hands over `replacement` (if set).
struct Provisioner {
    std::atomic<int> calls{0};
    std::atomic<int> asked_for_cert{0};
    const testbed::Credential* replacement = nullptr;

    static int callback(cv_cloud_handle* handle, uint8_t* need_cert, void* self) {
        auto* p = static_cast<Provisioner*>(self);
        p->calls++;
        if (*need_cert) {
            p->asked_for_cert++;
            if (p->replacement)
                cv_cloud_update_client_auth(handle, p->replacement->pkey(), p->replacement->x509());
        }
        return 0;
    }
};

// The handle's own TLS stream with its reads held back (for at most
// `hold_until`) except in the thread whose write failed: the transmit side
// (the transmit worker, or a caller writing its own lookup) meets the broken
// connection and reads what the server sent before the receive side can.
struct WriteFailsFirst {
    static inline thread_local bool write_failed = false;
    static inline std::atomic<std::chrono::steady_clock::rep> hold_until{0};

    static int send(void* stream, const void* buffer, size_t length, size_t* sent) {
        int rc = cv_curl_stream_ops.send(stream, buffer, length, sent);
        if (rc != 0 && rc != CV_STREAM_AGAIN)
            write_failed = true;
        return rc;
    }
    static int recv(void* stream, void* buffer, size_t length, size_t* received) {
        if (!write_failed && std::chrono::steady_clock::now().time_since_epoch().count() < hold_until.load()) {
            std::this_thread::sleep_for(1ms);
            return CV_STREAM_AGAIN;
        }
        return cv_curl_stream_ops.recv(stream, buffer, length, received);
    }
};

const cv_stream_ops kWriteFailsFirstOps = {WriteFailsFirst::send, WriteFailsFirst::recv,
                                           cv_curl_stream_ops.strerror};

}  // namespace

TEST_F(CloudClientTest, LookupGoesOutStampedAndAnswersOnce) {
    start(options());
    struct Counts {
        std::atomic<int> failures{0}, attempts{0};
    } counts;
    cv_cloud_set_connection_callbacks(
        handle_.get(), [](int64_t, void* c) { static_cast<Counts*>(c)->failures++; },
        [](void* c) { static_cast<Counts*>(c)->attempts++; }, &counts);
    ASSERT_EQ(submit(file_query(1), 1), 1);
    ASSERT_TRUE(recorder_.wait_for(1, 5s));
    auto calls = recorder_.calls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].status, CV_STATUS_FIRST);
    EXPECT_EQ(calls[0].response_type, CorvaneQueryResponseData_PR_fileResponse);
    EXPECT_EQ(calls[0].response_txid, 1);

    auto received = server_.queries();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].txid, 1);
    EXPECT_EQ(received[0].version, 7);
    EXPECT_EQ(received[0].flag & CV_QUERY_FLAG_AGENT_WILL_ACCEPT_S2C, CV_QUERY_FLAG_AGENT_WILL_ACCEPT_S2C);
    EXPECT_EQ(received[0].quuid, testbed::Bytes(kEndpointUuid, kEndpointUuid + 16));
    auto decoded = testbed::decode_query(received[0].der);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->header.ts.size, 15);
    EXPECT_EQ(decoded->header.ts.buf[14], 'Z');
    EXPECT_EQ(server_.stats().handshakes, 1);
    EXPECT_EQ(counts.attempts.load(), 1);
    EXPECT_EQ(counts.failures.load(), 0);
}

TEST_F(CloudClientTest, UntrustedServerKeepsTheClientCertificate) {
    auto opts = options();
    opts.trust_store_cb = nullptr;  // the system roots do not know the test CA
    opts.timeout = {0, 500000};
    cv_log_capture log;
    start(opts);
    ASSERT_EQ(submit(file_query(1), 1), 1);
    ASSERT_TRUE(recorder_.wait_for(1, 5s));
    EXPECT_EQ(recorder_.calls(1).at(0).status, CV_STATUS_FIRST | CV_STATUS_FAILED | CV_STATUS_TIMEOUT);
    // The lookup's short time-out may end before the slow handshake fails.
    EXPECT_TRUE(eventually([&] { return log.contains("we need to manually obtain a new CA certificate"); }, 10s));
    EXPECT_TRUE(_cv_has_client_cert(handle_.get()));
    handle_.reset();  // its workers log into `log` until they stop
}

TEST_F(CloudClientTest, S2cDisabledLeavesTheFlagAndVersionIsKept) {
    auto opts = options();
    opts.flags = CV_OPT_FLAG_S2C_DISABLED;
    opts.query_version = 5;
    start(opts);
    CorvaneQuery_t* own_version = file_query(1);
    own_version->version = 9;
    ASSERT_EQ(submit(own_version, 1), 1);
    ASSERT_EQ(submit(file_query(2), 2), 1);
    ASSERT_TRUE(recorder_.wait_for(2, 5s));
    auto received = server_.queries();
    ASSERT_EQ(received.size(), 2u);
    for (const auto& q : received)
        EXPECT_EQ(q.flag & CV_QUERY_FLAG_AGENT_WILL_ACCEPT_S2C, 0);
    EXPECT_EQ(received[0].version + received[1].version, 9 + 5);
}

TEST_F(CloudClientTest, ReconnectWaitSpacesAttemptsWithoutTraffic) {
    const uint16_t refused_port = testbed::free_loopback_port();
    auto opts = options();
    opts.reconnect_wait = {5, 0};
    cv_cloud_async_opts async{};
    std::string text = "127.0.0.1:" + std::to_string(refused_port);
    handle_ptr h(_cv_cloud_create(CV_QUERY_METHOD_TCP, &opts, kEndpointUuid, text.c_str(), pki().client().pkey(),
                                  pki().client().x509(), &async, false));
    cv_cloud_free_opts(CV_QUERY_METHOD_TCP, &opts);
    ASSERT_NE(h, nullptr);
    std::atomic<int> failures{0};
    cv_cloud_set_connection_callbacks(
        h.get(), [](int64_t, void* f) { ++*static_cast<std::atomic<int>*>(f); },
        [](void*) {}, &failures);

    cv_log_capture log(cv_log_capture::lines_written);
    trace_capture traces;
    EXPECT_EQ(_cv_handle_connect(h.get()), -1);
    EXPECT_EQ(failures.load(), 1);  // a refused TCP connection is a connection failure
    EXPECT_EQ(_cv_handle_connect(h.get()), -1);
    EXPECT_EQ(failures.load(), 1);  // no second attempt
    EXPECT_TRUE(log.contains("_cv_handle_connect(): not connected, in reconnect wait: now="));
    EXPECT_EQ(h->socket, -1);
}

TEST_F(CloudClientTest, StaleDisconnectLeavesTheCurrentConnection) {
    start(options());
    ASSERT_EQ(submit(file_query(1), 1), 1);
    ASSERT_TRUE(recorder_.wait_for(1, 5s));
    ASSERT_TRUE(connected(handle_.get()));
    const uint16_t id = conn_id(handle_.get());
    EXPECT_EQ(id, 1);
    _cv_disconnect(handle_.get(), 0, static_cast<uint16_t>(id - 1));
    EXPECT_TRUE(connected(handle_.get()));
    _cv_disconnect(handle_.get(), 0, id);
    EXPECT_FALSE(connected(handle_.get()));

    // The next lookup connects again with a new conn_id.
    ASSERT_EQ(submit(file_query(2), 2), 1);
    ASSERT_TRUE(recorder_.wait_for(2, 5s));
    EXPECT_EQ(recorder_.calls(2).at(0).status, CV_STATUS_FIRST);
    EXPECT_EQ(conn_id(handle_.get()), id + 1);
    EXPECT_EQ(server_.stats().handshakes, 2);
}

TEST_F(CloudClientTest, UnknownCaAlertDropsTheCertificateAndAsksForANewOne) {
    Provisioner provisioner;
    auto opts = options();
    opts.provision_cb = Provisioner::callback;
    opts.provision_data = &provisioner;
    opts.timeout = {1, 0};
    server_.set_refuse_client_issuer(true);
    start(opts);
    cv_log_capture log;
    ASSERT_EQ(submit(file_query(1), 1), 1);
    ASSERT_TRUE(recorder_.wait_for(1, 5s));
    auto first = recorder_.calls(1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].status, CV_STATUS_FAILED | CV_STATUS_TIMEOUT | CV_STATUS_FIRST | CV_STATUS_NO_CERT);
    EXPECT_FALSE(_cv_has_client_cert(handle_.get()));
    EXPECT_TRUE(log.contains("Will assume that our certificate is bad (alert unknown ca)"));
    EXPECT_GE(server_.stats().unknown_ca_refusals, 1);
    EXPECT_GE(provisioner.asked_for_cert.load(), 1);

    // The agent enrols: the next provisioning call hands over a certificate
    // and the lookup goes through.
    server_.set_refuse_client_issuer(false);
    provisioner.replacement = &pki().client();
    ASSERT_EQ(submit(file_query(2), 2), 1);
    ASSERT_TRUE(recorder_.wait_for(2, 5s));
    EXPECT_EQ(recorder_.calls(2).at(0).status, CV_STATUS_FIRST);
    EXPECT_TRUE(_cv_has_client_cert(handle_.get()));
}

TEST_F(CloudClientTest, RefusedCertificateIsDroppedWhenTheTransmitSideMeetsTheFailure) {
    // TLS 1.3: the server refuses the foreign certificate after the client
    // finished its handshake; the refusal comes as an alert on the stream.
    auto opts = options();
    opts.timeout = {2, 0};
    handle_ = make_handle(opts, 0, true, &pki().foreign_client());
    ASSERT_NE(handle_, nullptr);
    WriteFailsFirst::hold_until = (std::chrono::steady_clock::now() + 5s).time_since_epoch().count();
    handle_->stream_ops = &kWriteFailsFirstOps;
    cv_log_capture log;

    ASSERT_EQ(submit(file_query(0), 0), 1);
    ASSERT_TRUE(server_.wait_until([&] { return server_.stats().failed_handshakes >= 1; }, 5s));
    // More lookups, until one finds the connection broken.
    int submitted = 1;
    EXPECT_TRUE(eventually(
        [&] {
            if (submitted < 20 && submit(file_query(submitted), submitted) == 1)
                submitted++;
            return !_cv_has_client_cert(handle_.get());
        },
        5s));
    // The transmit worker, or a caller writing its own lookup on the idle connection.
    EXPECT_TRUE(log.contains("_cv_worker_tx(): the server refused our certificate (alert unknown ca)") ||
                log.contains("cv_cloud_query_async(): the server refused our certificate (alert unknown ca)"))
        << log.text();
    ASSERT_TRUE(recorder_.wait_for(submitted, 10s));
    WriteFailsFirst::hold_until = 0;
    // One handshake with the refused certificate; no attempt without one.
    EXPECT_EQ(server_.stats().failed_handshakes, 1);
    EXPECT_EQ(server_.stats().handshakes, 0);
    for (int i = 0; i < submitted; i++)
        EXPECT_EQ(recorder_.calls(i).size(), 1u) << i;
    handle_.reset();  // its workers log into `log` until they stop
}

TEST_F(CloudClientTest, AuthenticationErrorCodeClearsTheCertificate) {
    Provisioner provisioner;
    auto opts = options();
    opts.provision_cb = Provisioner::callback;
    opts.provision_data = &provisioner;
    start(opts);
    server_.set_hook([](const testbed::ReceivedQuery& q) {
        return q.txid == 1 ? testbed::Reply::error(5) : testbed::Reply::defaults();
    });
    cv_log_capture log;
    ASSERT_EQ(submit(file_query(1), 1), 1);
    ASSERT_TRUE(recorder_.wait_for(1, 5s));
    auto calls = recorder_.calls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].response_type, CorvaneQueryResponseData_PR_genResponse);
    EXPECT_EQ(calls[0].status, CV_STATUS_FIRST | CV_STATUS_NO_CERT);
    EXPECT_TRUE(log.contains("Received a cloud response with authentication error code 5. Clearing the client "
                             "certificate."));
    EXPECT_EQ(provisioner.asked_for_cert.load(), 0);

    // The next connection attempt asks for enrolment first.
    _cv_disconnect(handle_.get(), 1, 0);
    provisioner.replacement = &pki().client();
    ASSERT_EQ(submit(file_query(2), 2), 1);
    ASSERT_TRUE(recorder_.wait_for(2, 5s));
    EXPECT_GE(provisioner.asked_for_cert.load(), 1);
    EXPECT_EQ(recorder_.calls(2).at(0).status, CV_STATUS_FIRST);
}

TEST_F(CloudClientTest, WithoutProvisioningNoCertificateMeansNoConnection) {
    start(options());
    _cv_drop_client_cert(handle_.get());
    cv_log_capture log;
    EXPECT_EQ(_cv_handle_connect(handle_.get()), -1);
    EXPECT_TRUE(log.contains("_cv_cloud_provision_client(): Request for re-enrollment failed with -1"));
    EXPECT_EQ(server_.stats().accepted, 0);
}

TEST_F(CloudClientTest, SynchronousQueryPath) {
    auto h = make_handle(options(), 0, false);
    ASSERT_NE(h, nullptr);
    CorvaneQuery_t* refused = file_query(1);
    EXPECT_EQ(cv_cloud_query_async(h.get(), refused, Recorder::callback, nullptr), CV_ASYNC_ERR_SYNC_HANDLE);
    free_query(refused);
    CorvaneQuery_t* query = file_query(7);
    uint8_t truncated = 0;
    CorvaneQueryResponse_t* response = _cv_cloud_query_internal(h.get(), query, &truncated);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->data.present, CorvaneQueryResponseData_PR_fileResponse);
    EXPECT_EQ(truncated, 0);
    EXPECT_EQ(query->header.quuid.size, 16);
    ASN_STRUCT_FREE(asn_DEF_CorvaneQueryResponse, response);
    free_query(query);
    EXPECT_EQ(server_.stats().queries, 1);
}

TEST_F(CloudClientTest, UpdatedCredentialsForceANewConnection) {
    start(options());
    ASSERT_EQ(submit(file_query(1), 1), 1);
    ASSERT_TRUE(recorder_.wait_for(1, 5s));
    ASSERT_TRUE(connected(handle_.get()));
    cv_cloud_update_client_auth(handle_.get(), pki().client().pkey(), pki().client().x509());
    EXPECT_FALSE(connected(handle_.get()));
    ASSERT_EQ(submit(file_query(2), 2), 1);
    ASSERT_TRUE(recorder_.wait_for(2, 5s));
    EXPECT_EQ(server_.stats().handshakes, 2);
}

// ---- Proxies ------------------------------------------------------------------------

namespace {

struct ProxyCase {
    const char* name;
    bool socks;
    bool credentials;
};

class CloudProxyTest : public CloudClientTest, public ::testing::WithParamInterface<ProxyCase> {};

std::string proxy_url_for(const ProxyCase& c, uint16_t port) {
    char url[512];
    EXPECT_EQ(cv_curl_proxy_url(url, sizeof url, c.socks ? 5 : 0, "127.0.0.1", port, c.credentials ? "agent" : "",
                                c.credentials ? "Pr0xy-Secret-77" : ""),
              0);
    return url;
}

}  // namespace

TEST_P(CloudProxyTest, LookupsTravelThroughTheProxy) {
    const ProxyCase& c = GetParam();
    std::optional<testbed::ProxyCredentials> auth;
    if (c.credentials)
        auth = testbed::ProxyCredentials{"agent", "Pr0xy-Secret-77"};
    testbed::Tinyproxy tinyproxy;
    testbed::Microsocks microsocks;
    uint16_t port;
    if (c.socks) {
        ASSERT_TRUE(microsocks.start(auth, "127.0.0.2"));
        port = microsocks.port();
    } else {
        ASSERT_TRUE(tinyproxy.start(auth, {}, "127.0.0.2"));
        port = tinyproxy.port();
    }
    auto opts = options();
    std::string url = proxy_url_for(c, port);
    opts.proxy_url = strdup(url.c_str());
    opts.proxy_auth = c.credentials ? 1 : 0;
    start(opts);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(submit(file_query(i), i), 1);
    ASSERT_TRUE(recorder_.wait_for(3, 10s));
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(recorder_.calls(i).at(0).status, CV_STATUS_FIRST) << i;
    bool via_proxy = false;
    for (const auto& line : server_.log())
        via_proxy |= line.find("connected from 127.0.0.2:") != std::string::npos;
    EXPECT_TRUE(via_proxy);
}

INSTANTIATE_TEST_SUITE_P(Proxies, CloudProxyTest,
                         ::testing::Values(ProxyCase{"tinyproxy", false, false},
                                           ProxyCase{"tinyproxy_basic", false, true},
                                           ProxyCase{"microsocks", true, false},
                                           ProxyCase{"microsocks_user", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CloudClientTest, ChangingTheProxyReconnectsThroughTheNewOne) {
    start(options());
    ASSERT_EQ(submit(file_query(1), 1), 1);
    ASSERT_TRUE(recorder_.wait_for(1, 5s));
    ASSERT_TRUE(connected(handle_.get()));

    testbed::Tinyproxy tinyproxy;
    ASSERT_TRUE(tinyproxy.start(std::nullopt, {}, "127.0.0.2"));
    char url[512];
    ASSERT_EQ(cv_curl_proxy_url(url, sizeof url, 0, "127.0.0.1", tinyproxy.port(), nullptr, nullptr), 0);
    cv_cloud_change_proxy(handle_.get(), url, 0);
    EXPECT_FALSE(connected(handle_.get()));
    ASSERT_EQ(submit(file_query(2), 2), 1);
    ASSERT_TRUE(recorder_.wait_for(2, 10s));
    EXPECT_EQ(recorder_.calls(2).at(0).status, CV_STATUS_FIRST);
    int direct = 0, proxied = 0;
    for (const auto& line : server_.log()) {
        direct += line.find("connected from 127.0.0.1:") != std::string::npos;
        proxied += line.find("connected from 127.0.0.2:") != std::string::npos;
    }
    EXPECT_EQ(direct, 1);
    EXPECT_EQ(proxied, 1);

    // Clearing the proxy goes direct again.
    cv_cloud_change_proxy(handle_.get(), nullptr, 0);
    ASSERT_EQ(submit(file_query(3), 3), 1);
    ASSERT_TRUE(recorder_.wait_for(3, 10s));
    EXPECT_EQ(server_.stats().handshakes, 3);
}

TEST_F(CloudClientTest, AProxyThatCannotBeAppliedIsNeverBypassed) {
    testbed::Tinyproxy tinyproxy;
    ASSERT_TRUE(tinyproxy.start(std::nullopt, {}, "127.0.0.2"));
    char url[512];
    ASSERT_EQ(cv_curl_proxy_url(url, sizeof url, 0, "127.0.0.1", tinyproxy.port(), nullptr, nullptr), 0);
    auto opts = options();
    opts.proxy_url = strdup(url);
    auto h = make_handle(opts, 0, false);
    ASSERT_NE(h, nullptr);

    cv_log_capture log;
    refused_copy = url;
    EXPECT_EQ(_cv_reconnect(h.get()), -1);
    refused_copy = nullptr;
    EXPECT_TRUE(log.contains("_cv_reconnect(): unable to copy the proxy setting, not connecting"));
    EXPECT_EQ(h->socket, -1);
    EXPECT_EQ(server_.stats().accepted, 0);

    // The setting itself is kept: the next attempt goes through the proxy.
    ASSERT_EQ(_cv_reconnect(h.get()), 0);
    ASSERT_TRUE(server_.wait_for_handshakes(1, 5s));
    bool via_proxy = false;
    for (const auto& line : server_.log()) {
        EXPECT_EQ(line.find("connected from 127.0.0.1:"), std::string::npos) << line;
        via_proxy |= line.find("connected from 127.0.0.2:") != std::string::npos;
    }
    EXPECT_TRUE(via_proxy);
}

// ---- Text helpers -------------------------------------------------------------------

TEST(CloudText, ServerTextAndPort) {
    struct Case {
        const char* in;
        const char* host;
        int port;
    } cases[] = {
        {"cloudhost:8443", "cloudhost", 8443},   {"cloudhost:99999", "cloudhost:99999", 443},
        {"[2001:db8::1]:443", "2001:db8::1", 443}, {"[2001:db8::1]:8443", "2001:db8::1", 8443},
        {"2001:db8::1", "2001:db8::1", 443},       {"cloudhost:", "cloudhost:", 443},
        {"cloudhost:8a", "cloudhost:8a", 443},     {"[notv6]:80", "[notv6]", 80},
        {"cloudhost", "cloudhost", 443},
    };
    for (const auto& c : cases) {
        char text[64];
        snprintf(text, sizeof text, "%s", c.in);
        int32_t port = 443;
        EXPECT_TRUE(cv_cloud_take_optional_port(text, CV_QUERY_METHOD_TCP, &port));
        EXPECT_STREQ(text, c.host) << c.in;
        EXPECT_EQ(port, c.port) << c.in;
    }
    char text[] = "h:1";
    int32_t port = 0;
    EXPECT_FALSE(cv_cloud_take_optional_port(text, 5, &port));
    EXPECT_FALSE(cv_cloud_take_optional_port(nullptr, CV_QUERY_METHOD_TCP, &port));
}

TEST(CloudText, ProxyUrls) {
    char url[128];
    EXPECT_EQ(cv_curl_proxy_url(url, sizeof url, 5, "proxyhost", 1080, nullptr, nullptr), 0);
    EXPECT_STREQ(url, "socks5://proxyhost:1080");
    EXPECT_EQ(cv_curl_proxy_url(url, sizeof url, 0, "proxyhost", 3128, "a user", "p@ss"), 0);
    EXPECT_STREQ(url, "http://a%20user:p%40ss@proxyhost:3128");
    EXPECT_EQ(cv_curl_proxy_url(url, sizeof url, 7, "p", 1, "", "secret"), 0);
    EXPECT_STREQ(url, "socks5h://:secret@p:1");
    EXPECT_EQ(cv_curl_proxy_url(url, sizeof url, -1, "ignored", 1, nullptr, nullptr), 0);
    EXPECT_STREQ(url, "");
    cv_log_capture log;
    EXPECT_EQ(cv_curl_proxy_url(url, sizeof url, 3, "p", 1, nullptr, nullptr), -1);
    EXPECT_TRUE(log.contains("cv_curl_proxy_url(): unknown proxy type 3"));
    EXPECT_EQ(cv_curl_proxy_url(url, sizeof url, 0, "", 1, nullptr, nullptr), -1);
    EXPECT_EQ(cv_curl_proxy_url(url, 12, 0, "proxyhost", 3128, nullptr, nullptr), -1);
    EXPECT_TRUE(log.contains("failed to construct proxy url: buffer too small"));
    EXPECT_EQ(cv_curl_proxy_url(nullptr, 1, 0, "p", 1, nullptr, nullptr), -1);
}

TEST(CloudText, HeaderTimeStampAndOptionDefaults) {
    CorvaneQueryHeader_t header{};
    time_t when = 1796672700;  // 2026-12-07 19:45:00 UTC
    ASSERT_EQ(cv_set_header_ts(&header, &when), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(header.ts.buf), header.ts.size), "20261207194500Z");
    // The text is kept per second: the next second and back again are exact.
    when += 1;
    ASSERT_EQ(cv_set_header_ts(&header, &when), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(header.ts.buf), header.ts.size), "20261207194501Z");
    when -= 1;
    ASSERT_EQ(cv_set_header_ts(&header, &when), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(header.ts.buf), header.ts.size), "20261207194500Z");
    ASN_STRUCT_FREE_CONTENTS_ONLY(asn_DEF_CorvaneQueryHeader, &header);
    EXPECT_EQ(cv_set_header_ts(nullptr, nullptr), -1);

    cv_cloud_opts opts;
    EXPECT_EQ(cv_cloud_initialize_opts(5, &opts), -2);
    ASSERT_EQ(cv_cloud_initialize_opts(CV_QUERY_METHOD_TCP, &opts), 0);
    EXPECT_EQ(opts.flags, 1u);
    EXPECT_EQ(opts.product, 42);
    EXPECT_EQ(opts.ping_interval.tv_sec, 900);
    EXPECT_EQ(opts.ping_early_interval.tv_sec, 60);
    EXPECT_EQ(opts.reconnect_wait.tv_sec, 5);
    EXPECT_EQ(opts.timeout.tv_sec, 5);
    EXPECT_EQ(opts.query_version, 7);
    EXPECT_EQ(opts.port, 443);
    EXPECT_TRUE(cv_cloud_add_message_callback(&opts, 3, nullptr, nullptr));
    EXPECT_TRUE(cv_cloud_add_message_callback(&opts, 4, nullptr, nullptr));
    EXPECT_EQ(opts.msg_callbacks->type, 4u);  // pushed at the front
    opts.proxy_url = strdup("http://p:1");
    cv_cloud_free_opts(CV_QUERY_METHOD_TCP, &opts);
    EXPECT_EQ(opts.msg_callbacks, nullptr);
    EXPECT_EQ(opts.proxy_url, nullptr);

    EXPECT_EQ(cv_cloud_init(CV_QUERY_METHOD_TCP, nullptr, kEndpointUuid, "h", nullptr, nullptr, nullptr), nullptr);
}
