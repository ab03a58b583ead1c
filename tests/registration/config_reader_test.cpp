// The configuration reader over a real store: identity, keys made and kept,
// the enrolment generation rules, hosts, and the trusted roots merged from the
// platform's bundle and the configuration.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testbed/pki.h"
#include "kit/tessel_logger.h"
#include "registration/TesselConfigReader.h"
#include "registration/cert_store.h"
#include "registration/crypto_pem.h"
#include "kit/util/guid_text.h"
#include "registration_store.h"
#include "support/core_exclusion.h"
#include "support/log_capture.h"

namespace {

constexpr const char* kAgentGuid = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
constexpr const char* kAffiliateGuid = "6B29FC40-CA47-1067-B31D-00DD010662DA";
constexpr const char* kBusinessGuid = "c9a646d3-9c61-4cb7-bfcd-ee2522c8f633";
constexpr const char* kActcode = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// Points the platform's trust store at a bundle of our own for one test.
class BundleOverride {
public:
    explicit BundleOverride(const std::string& path) {
        const char* old = getenv("SSL_CERT_FILE");
        had_ = old != nullptr;
        if (old)
            old_ = old;
        setenv("SSL_CERT_FILE", path.c_str(), 1);
    }
    ~BundleOverride() {
        if (had_)
            setenv("SSL_CERT_FILE", old_.c_str(), 1);
        else
            unsetenv("SSL_CERT_FILE");
        cert_store_unload();
    }

private:
    bool had_ = false;
    std::string old_;
};

class ConfigReaderTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(s.store); }
    void TearDown() override { TesselConfigReader::ReleaseTesselConfiguration(&record); }

    void Fill(uint8_t* guidMissing = nullptr) {
        TesselConfigReader::ReleaseTesselConfiguration(&record);
        memset(&record, 0, sizeof record);
        TesselConfigReader reader(s.store.get(), s.persistent.get());
        reader.PopulateTesselConfiguationInfo(&record, guidMissing);
    }
    void StoreIdentity() {
        ASSERT_TRUE(s.persistent->WriteString("config/agent/uuid", "guid", kAgentGuid));
        ASSERT_TRUE(s.store->SetSecureString("config/agent/affiliate/uuid", kAffiliateGuid));
        ASSERT_TRUE(s.store->SetSecureString("config/vesta/business/uuid", kBusinessGuid));
        ASSERT_TRUE(s.persistent->WriteString("config/vesta/install/token", "install_token", kActcode));
    }
    void StoreLegacyKey() {
        // RSA keys are slow to make: one serves every case.
        static const std::string pem = testbed::key_to_pem(testbed::generate_key(testbed::KeyType::RSA2048).get());
        ASSERT_TRUE(s.persistent->WriteString("config/agent/client_prvkey", "legacy_keypair", pem.c_str()));
    }
    static std::string Guid(const uint8_t* guid) {
        char text[GUID_TEXT_SIZE];
        guid_to_text(guid, text, false);
        return text;
    }

    RegistrationStore s;
    registration_config record{};
};

TEST_F(ConfigReaderTest, MakesAndStoresAP256KeyOnceAndReadsTheSameKeyAfterwards) {
    LogCapture log;
    uint8_t guidMissing = 0;
    Fill(&guidMissing);
    EXPECT_EQ(guidMissing, 1);
    EXPECT_TRUE(log.containsTrace("TesselConfigReader::PopulateAgentIdentity: Failed to read agent guid"));
    EXPECT_TRUE(log.containsTrace("TesselConfigReader::PopulateTesselConfiguationInfo: Generating new keypair"));
    ASSERT_NE(record.client_keypair, nullptr);
    ASSERT_EQ(EVP_PKEY_get_base_id(record.client_keypair), EVP_PKEY_EC);
    char curve[64] = {};
    ASSERT_TRUE(EVP_PKEY_get_group_name(record.client_keypair, curve, sizeof curve, nullptr));
    EXPECT_STREQ(curve, "prime256v1");

    const std::string stored = s.Persistent("config/agent/client_keypair", "client_keypair");
    EXPECT_EQ(stored.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u) << stored.substr(0, 40);
    // No line of the log carries the key.
    const std::string keyBody = stored.substr(stored.find('\n') + 1, 40);
    for (const std::string& line : log.lines())
        EXPECT_EQ(line.find(keyBody), std::string::npos) << line;
    // The library's own text of the key stays out of core files.
    size_t length = 0;
    char* pem = TesselConfigReader::PkeyToPem(record.client_keypair, &length);
    ASSERT_NE(pem, nullptr);
    EXPECT_EQ(std::string(pem), stored);
    EXPECT_TRUE(testsupport::LeftOutOfCores(pem)) << "the key's text may reach a core file";
    TesselConfigReader::FreePem(pem);

    testbed::PKeyPtr first(EVP_PKEY_dup(record.client_keypair));
    log.clear();
    Fill();
    EXPECT_FALSE(log.contains("Generating new keypair"));
    ASSERT_NE(record.client_keypair, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(first.get(), record.client_keypair), 1);
    EXPECT_EQ(s.Persistent("config/agent/client_keypair", "client_keypair"), stored);
}

TEST_F(ConfigReaderTest, ACertificateIsUsedOnlyWithTheKeyItWasStoredWith) {
    testbed::Pki pki;
    const testbed::Credential& client = pki.client();
    ASSERT_TRUE(s.persistent->WriteString("config/agent/client_cert", "client_cert", client.cert_pem.c_str()));

    // Stored with its key: both are read.
    ASSERT_TRUE(s.persistent->WriteString("config/agent/client_keypair", "client_keypair", client.key_pem.c_str()));
    Fill();
    ASSERT_NE(record.client_cert, nullptr);
    EXPECT_EQ(X509_cmp(record.client_cert, client.x509()), 0);
    EXPECT_EQ(EVP_PKEY_eq(record.client_keypair, client.pkey()), 1);

    // Key absent: the certificate is dropped and a new key made.
    ASSERT_TRUE(s.persistent->Delete("config/agent/client_keypair", "client_keypair"));
    LogCapture log;
    Fill();
    // A first registration's normal path: traced, no error.
    EXPECT_TRUE(log.containsTrace("TesselConfigReader::GetClientKeypair: Unable to retrieve Agent Client Keypair "
                                  "(config/agent/client_keypair)"));
    EXPECT_FALSE(log.containsError("client_keypair"));
    EXPECT_EQ(record.client_cert, nullptr);
    ASSERT_NE(record.client_keypair, nullptr);
    EXPECT_NE(EVP_PKEY_eq(record.client_keypair, client.pkey()), 1);
    // The store no longer pairs the old certificate with the new key.
    EXPECT_FALSE(s.persistent->Exists("config/agent/client_cert", "client_cert"));

    // Key stored but unreadable (here: enciphered, which must not prompt
    // for a password): the certificate is dropped too, and the new key
    // replaces the unreadable one.
    ASSERT_TRUE(s.persistent->WriteString("config/agent/client_keypair", "client_keypair",
                                          "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n"
                                          "-----END ENCRYPTED PRIVATE KEY-----\n"));
    log.clear();
    Fill();
    EXPECT_TRUE(log.containsError("Could not retrieve VGN_SET_PATH_AGENT_CLI_KEYPAIR: 3"));
    EXPECT_EQ(record.client_cert, nullptr);
    ASSERT_NE(record.client_keypair, nullptr);
    EXPECT_EQ(s.Persistent("config/agent/client_keypair", "client_keypair").rfind("-----BEGIN EC PRIVATE KEY", 0), 0u);

    // A certificate stored beside a key it does not belong to (what a stop
    // between the two writes of a new key once left) is dropped, so that
    // enrolment runs; the key stays.
    const std::string key = s.Persistent("config/agent/client_keypair", "client_keypair");
    ASSERT_TRUE(s.persistent->WriteString("config/agent/client_cert", "client_cert", client.cert_pem.c_str()));
    log.clear();
    Fill();
    EXPECT_TRUE(log.containsError("client_cert does not belong to client_keypair"));
    EXPECT_EQ(record.client_cert, nullptr);
    ASSERT_NE(record.client_keypair, nullptr);
    EXPECT_EQ(s.Persistent("config/agent/client_keypair", "client_keypair"), key);
}

TEST_F(ConfigReaderTest, AKeyTheStoreDoesNotHandOutIsNeverReplaced) {
    // The key is there, but its read fails (here: a value the persistent
    // configuration cannot read as text): no new key is made over it, and
    // the certificate beside it stays stored, unused.
    testbed::Pki pki;
    const testbed::Credential& client = pki.client();
    ASSERT_TRUE(s.persistent->WriteString("config/agent/client_cert", "client_cert", client.cert_pem.c_str()));
    hostkit::ConfigEntry entry;
    entry.view = hostkit::ConfigView::Persistent;
    entry.key = "config/agent/client_keypair";
    entry.name = "client_keypair";
    entry.type = hostkit::ValueType::Binary;
    entry.binary.assign(client.key_pem.begin(), client.key_pem.end());
    ASSERT_TRUE(s.store->Put(entry));
    ASSERT_TRUE(s.persistent->Exists("config/agent/client_keypair", "client_keypair"));

    LogCapture log;
    Fill();
    EXPECT_FALSE(log.contains("Generating new keypair"));
    EXPECT_EQ(record.client_keypair, nullptr);
    EXPECT_EQ(record.client_cert, nullptr);
    hostkit::ConfigEntry kept;
    bool found = false;
    ASSERT_TRUE(s.store->Get(hostkit::ConfigView::Persistent, "config/agent/client_keypair", &kept, &found,
                             "client_keypair"));
    ASSERT_TRUE(found);
    EXPECT_EQ(kept.binary, entry.binary);
    EXPECT_EQ(s.Persistent("config/agent/client_cert", "client_cert"), client.cert_pem);
}

TEST_F(ConfigReaderTest, ReadsIdentityHostsAndKeepsTheActivationCodeOutOfTheLog) {
    StoreIdentity();
    ASSERT_TRUE(s.store->CreateString("config/agent/version", "4.2.1"));
    ASSERT_TRUE(s.store->CreateString("config/agent/revision", "77"));
    ASSERT_TRUE(s.store->CreateString("config/vesta/endpoint/est", "est.example:8443"));
    ASSERT_TRUE(s.store->CreateString("config/agent/cloud/asn1_host", "cloud.example"));
    const std::string longUrl = "https://mgmt.example/" + std::string(600, 'p');
    ASSERT_TRUE(s.store->CreateString("config/vesta/endpoint/mgmt", longUrl.c_str()));
    LogCapture log;
    uint8_t guidMissing = 7;
    Fill(&guidMissing);

    EXPECT_EQ(guidMissing, 0);
    EXPECT_EQ(Guid(record.identity.agent_guid), kAgentGuid);
    EXPECT_EQ(Guid(record.identity.affiliate_guid), "6b29fc40-ca47-1067-b31d-00dd010662da");
    EXPECT_EQ(Guid(record.identity.business_guid), kBusinessGuid);
    EXPECT_EQ(Guid(record.identity.actcode), kActcode);
    EXPECT_STREQ(record.identity.devid, "win://unsupported");
    EXPECT_STREQ(record.identity.productid, "QRV4E Windows.4.2.1");
    EXPECT_STREQ(record.identity.product_version, "4.2.1.77");
    // The agent version of the configuration is "config/agent/version".
    EXPECT_STREQ(record.identity.user_agent, "VigilonProtect/4.2.1");

    EXPECT_STREQ(record.hosts.est_host, "est.example:8443");
    EXPECT_STREQ(record.hosts.cloud_host, "cloud.example");
    EXPECT_EQ(record.hosts.cloud_port, 0xFFFF);  // absent
    EXPECT_EQ(std::string(record.hosts.vesta_mgmt_url), longUrl.substr(0, 512));
    EXPECT_EQ(record.hosts.proxy.type, -1);

    EXPECT_TRUE(log.containsTrace(std::string("AgentIdentity: agent_guid: ") + kAgentGuid));
    EXPECT_TRUE(log.containsTrace("Registration Hosts: est_host: est.example:8443, cloud_host: cloud.example, "
                                  "cloud_port: 65535"));
    EXPECT_FALSE(log.contains(kActcode));
    EXPECT_FALSE(log.contains("0f1e2d3c"));

    // Without a version, the user agent carries the library's own.
    ASSERT_TRUE(s.store->DeleteSubtree("config/agent/version"));
    ASSERT_TRUE(s.store->SetInt("config/agent/cloud/asn1_port", 443, true));
    log.clear();
    Fill();
    EXPECT_STREQ(record.identity.user_agent, "VigilonProtect/" DTK_VERSION);
    EXPECT_STREQ(record.identity.product_version, ".77");
    EXPECT_EQ(record.hosts.cloud_port, 443);
    EXPECT_TRUE(log.containsError("TesselConfigReader::PopulateAgentIdentity: Failed to get product version"));
}

TEST_F(ConfigReaderTest, UnreadableGuidsAreReportedAndLeaveTheirFieldsEmpty) {
    ASSERT_TRUE(s.persistent->WriteString("config/agent/uuid", "guid", "{1b4e28ba-2fa1-11d2-883f-0016d3cca427}"));
    ASSERT_TRUE(s.store->SetSecureString("config/agent/affiliate/uuid", "not a guid"));
    ASSERT_TRUE(s.persistent->WriteString("config/vesta/install/token", "install_token", "short"));
    LogCapture log;
    uint8_t guidMissing = 0;
    Fill(&guidMissing);
    EXPECT_EQ(guidMissing, 1);
    EXPECT_TRUE(log.containsError("TesselConfigReader::ConfigReadPersistentUUID Failed to parse Guid"));
    EXPECT_TRUE(log.containsError("TesselConfigReader::ConfigSecureReadUUID Failed to parse Guid"));
    EXPECT_TRUE(log.containsError("TesselConfigReader::PopulateAgentIdentity: Failed to read affiliate guid"));
    EXPECT_TRUE(log.containsError("TesselConfigReader::PopulateAgentIdentity: Failed to read business_guid"));
    EXPECT_FALSE(log.contains("Failed to read actcode from policy"));  // present, only unparseable: silent
    EXPECT_TRUE(guid_is_absent(record.identity.agent_guid));
    EXPECT_TRUE(guid_is_absent(record.identity.affiliate_guid));
    EXPECT_TRUE(guid_is_absent(record.identity.actcode));
}

TEST_F(ConfigReaderTest, EnrolmentGenerationFollowsTheModeAndTheLegacyKey) {
    StoreIdentity();
    struct Case {
        int32_t mode;  // -1: not configured
        bool legacy;
        int32_t expected;
        bool invalid;
    };
    const Case cases[] = {
        {-1, false, 0, true}, {0, false, 0, false}, {1, false, 1, false}, {2, false, 2, false},
        {7, false, 0, true},  {-5, false, 0, true}, {2, true, 0, false},  {1, true, 1, false},
        {7, true, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + (c.legacy ? " with legacy key" : ""));
        s.store->DeleteSubtree("config/agent/ekds/mode");
        if (c.mode != -1) {
            ASSERT_TRUE(s.store->CreateInt("config/agent/ekds/mode", c.mode));
        }
        s.persistent->Delete("config/agent/client_prvkey", "legacy_keypair");
        if (c.legacy)
            StoreLegacyKey();
        LogCapture log;
        Fill();
        EXPECT_EQ(record.ekds_version, c.expected);
        EXPECT_EQ(log.containsTrace("TesselConfigReader::SetEkdsVersion: Invalid EKDS value. Using default"), c.invalid);
        EXPECT_EQ(record.legacy_client_keypair != nullptr, c.legacy);
        // A legacy key enrols without the activation code.
        EXPECT_EQ(guid_is_absent(record.identity.actcode), c.legacy);
        EXPECT_EQ(log.containsTrace("Removing actcode due to legacy certificate"), c.legacy);
        EXPECT_EQ(log.containsTrace("TesselConfigReader::SetEkdsVersionLegacy certificate present.  Defaulting ekds "
                                    "version to 1 or 2."),
                  c.legacy && c.mode == 2);
    }
}

TEST_F(ConfigReaderTest, TrustedRootsArePlatformAnchorsThenConfiguredOnesNotAmongThem) {
    testbed::Authority a(s.dir.path(), "a", "dtk anchor A");
    testbed::Authority b(s.dir.path(), "b", "dtk anchor B");
    testbed::Authority c(s.dir.path(), "c", "dtk configured C");
    // A damaged block and a key between the anchors are skipped, not fatal.
    const std::string bundle = s.dir.file("bundle.pem");
    std::ofstream(bundle) << a.credential().cert_pem << "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"
                          << b.credential().key_pem << b.credential().cert_pem;
    BundleOverride anchors(bundle);
    const std::string configured = b.credential().cert_pem + c.credential().cert_pem;
    ASSERT_TRUE(s.store->SetSecureString("config/agent/cloud/trustedcerts/cert", configured.c_str()));

    LogCapture log;
    Fill();
    ASSERT_EQ(record.system_trust_root_certs_count, 3u);
    EXPECT_EQ(X509_cmp(record.system_trust_root_certs[0], a.cert()), 0);
    EXPECT_EQ(X509_cmp(record.system_trust_root_certs[1], b.cert()), 0);
    EXPECT_EQ(X509_cmp(record.system_trust_root_certs[2], c.cert()), 0);
    EXPECT_TRUE(log.containsTrace("NumTrustedCerts: 3 "));
    EXPECT_TRUE(log.containsError("cert_store_load(): Invalid certificate"));

    // Every fill reloads: a second one sees the same three, not six.
    Fill();
    EXPECT_EQ(record.system_trust_root_certs_count, 3u);

    // Without configured certificates, the anchors alone.
    ASSERT_TRUE(s.store->DeleteKey(hostkit::ConfigView::Secure, "config/agent/cloud/trustedcerts/cert"));
    log.clear();
    Fill();
    EXPECT_EQ(record.system_trust_root_certs_count, 2u);
    EXPECT_TRUE(log.containsTrace("TesselConfigReader::GetTrustedRootCerts: could not reload certs from config"));

    // A platform store with no anchors: code 8 and no roots in the record.
    const std::string empty = s.dir.file("empty.pem");
    std::ofstream(empty) << "";
    BundleOverride none(empty);
    ASSERT_TRUE(s.store->SetSecureString("config/agent/cloud/trustedcerts/cert", configured.c_str()));
    log.clear();
    Fill();
    EXPECT_EQ(record.system_trust_root_certs_count, 0u);
    EXPECT_EQ(record.system_trust_root_certs, nullptr);
    EXPECT_TRUE(log.containsError("cert_store_load(): no certificates were found in ROOT store"));
    EXPECT_TRUE(log.containsError("TesselConfigReader::GetTrustedRootCerts: Cert store load failed...."));
    TesselConfigReader reader(s.store.get(), s.persistent.get());
    EXPECT_EQ(reader.GetTrustedRootCerts(&record), TesselConfigReader::kTrustStoreFailed);

    // A bundle path that cannot be read as a file fails at once.
    BundleOverride directory(s.dir.path());
    log.clear();
    EXPECT_EQ(reader.GetTrustedRootCerts(&record), TesselConfigReader::kTrustStoreFailed);
    EXPECT_LE(log.count("cert_store_load(): Invalid certificate"), 1u);
}

TEST_F(ConfigReaderTest, ReadersOnSeveralThreadsEachGetTheWholeTrustStore) {
    testbed::Authority a(s.dir.path(), "a", "dtk anchor A");
    testbed::Authority c(s.dir.path(), "c", "dtk configured C");
    const std::string bundle = s.dir.file("bundle.pem");
    std::ofstream(bundle) << a.credential().cert_pem;
    BundleOverride anchors(bundle);
    ASSERT_TRUE(s.store->SetSecureString("config/agent/cloud/trustedcerts/cert", c.credential().cert_pem.c_str()));

    // Each reload empties and refills the shared store; no reader may see it
    // half done.
    std::atomic<int> failures{0};
    auto reload = [&] {
        TesselConfigReader reader(s.store.get(), s.persistent.get());
        registration_config own{};
        for (int i = 0; i < 25; ++i)
            if (reader.GetTrustedRootCerts(&own) != 0 || own.system_trust_root_certs_count != 2)
                ++failures;
        TesselConfigReader::ReleaseTesselConfiguration(&own);
    };
    std::thread first(reload), second(reload), third(reload);
    first.join();
    second.join();
    third.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(CryptoPem, CertificatesSurviveTheRoundTripAndBadTextIsRefused) {
    testbed::Pki pki;
    char* pem = nullptr;
    size_t length = 0;
    ASSERT_EQ(crypto_x509_to_pem(pki.client().x509(), &pem, &length), 0);
    ASSERT_NE(pem, nullptr);
    EXPECT_EQ(length, strlen(pem));
    EXPECT_EQ(std::string(pem), pki.client().cert_pem);
    X509* back = nullptr;
    ASSERT_EQ(crypto_pem_to_x509(pem, length, &back), 0);
    EXPECT_EQ(X509_cmp(back, pki.client().x509()), 0);
    X509_free(back);
    // Only `length` bytes are read: a cut text is refused.
    back = nullptr;
    EXPECT_EQ(crypto_pem_to_x509(pem, length / 2, &back), -1);
    EXPECT_EQ(back, nullptr);
    free(pem);

    // Refusals are told through the kit's log, and a key given in place of a
    // certificate is named by its first line only.
    std::vector<std::string> kitLines;
    tessel_logger_deinit();
    ASSERT_EQ(tessel_logger_init(), 0);
    ASSERT_GE(tessel_logger_register_callback(
                  [](int32_t, const char* line, void* lines) {
                      static_cast<std::vector<std::string>*>(lines)->push_back(line);
                      return 0;
                  },
                  &kitLines),
              0);
    EXPECT_EQ(crypto_x509_to_pem(nullptr, &pem, &length), -1);
    const std::string& key = pki.client().key_pem;
    EXPECT_EQ(crypto_pem_to_x509(key.c_str(), key.size(), &back), -1);
    EXPECT_EQ(crypto_pem_to_x509("", 0, &back), -1);
    tessel_logger_deinit();
    ASSERT_EQ(kitLines.size(), 3u);
    EXPECT_NE(kitLines[0].find("crypto_x509_to_pem: Called with NULL argument"), std::string::npos);
    EXPECT_NE(kitLines[1].find("*crypto_pem_to_x509: Failed to read certificate from XML(-----BEGIN PRIVATE KEY-----)"),
              std::string::npos)
        << kitLines[1];
    const std::string keyBody = key.substr(key.find('\n') + 1, 32);
    for (const std::string& line : kitLines)
        EXPECT_EQ(line.find(keyBody), std::string::npos) << line;
}

}  // namespace
