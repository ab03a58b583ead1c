// The configuration store on a real SQLite file.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "config_store.h"
#include "temp_dir.h"
#include "persistent_config.h"
#include "support/log_capture.h"

using hostkit::ConfigEntry;
using hostkit::ConfigStore;
using hostkit::ConfigView;
using hostkit::ValueType;

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

class ConfigStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        std::string err;
        store = ConfigStore::Open(dir.file("config.db"), &err);
        ASSERT_TRUE(store) << err;
    }
    // Copies and frees a string the store handed out.
    std::string Take(char* value) {
        std::string copy = value ? value : "<null>";
        store->FreeString(value);
        return copy;
    }
    std::wstring TakeW(wchar_t* value) {
        std::wstring copy = value ? value : L"<null>";
        store->FreeStringW(value);
        return copy;
    }

    TempDir dir;
    std::unique_ptr<ConfigStore> store;
};

TEST_F(ConfigStoreTest, GeneralViewPrefersSecureOverLocal) {
    ASSERT_TRUE(store->CreateString("config/proxy/testurl", "http://local.example/"));
    EXPECT_EQ(Take(store->GetString("config/proxy/testurl")), "http://local.example/");
    EXPECT_EQ(Take(store->GetSecureString("config/proxy/testurl")), "<null>");

    ASSERT_TRUE(store->SetSecureString("config/proxy/testurl", "http://policy.example/"));
    EXPECT_EQ(Take(store->GetString("config/proxy/testurl")), "http://policy.example/");
    EXPECT_EQ(Take(store->GetLocalString("config/proxy/testurl")), "http://local.example/");
    EXPECT_EQ(Take(store->GetSecureString("config/proxy/testurl")), "http://policy.example/");

    // Secure only: the general view finds it, the local one does not.
    ASSERT_TRUE(store->SetSecureInt("config/proxy/srcfl", 7));
    EXPECT_EQ(store->GetInt("config/proxy/srcfl"), 7);
    EXPECT_EQ(store->GetSecureInt("config/proxy/srcfl"), 7);
    EXPECT_EQ(store->GetLocalInt("config/proxy/srcfl"), -1);

    // Library writes never reach the secure view.
    ASSERT_TRUE(store->SetInt("config/proxy/srcfl", 1, true));
    EXPECT_EQ(store->GetSecureInt("config/proxy/srcfl"), 7);
    EXPECT_EQ(store->GetInt("config/proxy/srcfl"), 7);
    EXPECT_EQ(store->GetLocalInt("config/proxy/srcfl"), 1);
}

TEST_F(ConfigStoreTest, IntegersReadMinusOneWhenMissingOrNotIntegers) {
    EXPECT_EQ(store->GetLocalInt("config/agent/hb/interval"), -1);
    EXPECT_EQ(store->GetInt("config/agent/hb/interval"), -1);
    EXPECT_EQ(store->GetSecureInt("config/agent/hb/interval"), -1);
    ASSERT_TRUE(store->CreateString("config/agent/hb/interval", "900"));
    EXPECT_EQ(store->GetLocalInt("config/agent/hb/interval"), -1);
    ASSERT_TRUE(store->CreateInt("config/agent/hb/interval", 900));
    EXPECT_EQ(store->GetLocalInt("config/agent/hb/interval"), 900);
    ASSERT_TRUE(store->CreateInt("config/x/min", INT32_MIN));
    EXPECT_EQ(store->GetLocalInt("config/x/min"), INT32_MIN);
    // Reads of other types do not coerce either.
    EXPECT_EQ(Take(store->GetLocalString("config/agent/hb/interval")), "<null>");
    EXPECT_EQ(store->GetLocalInt(nullptr), -1);
    EXPECT_EQ(store->GetLocalInt(""), -1);
}

TEST_F(ConfigStoreTest, SetNeedsAnExistingKeyUnlessAskedToCreate) {
    EXPECT_FALSE(store->SetString("config/agent/cachedhostname", "host"));
    EXPECT_EQ(Take(store->GetLocalString("config/agent/cachedhostname")), "<null>");
    EXPECT_TRUE(store->SetString("config/agent/cachedhostname", "host", true));
    EXPECT_TRUE(store->SetString("config/agent/cachedhostname", "host2"));
    EXPECT_EQ(Take(store->GetLocalString("config/agent/cachedhostname")), "host2");
    EXPECT_FALSE(store->SetInt("config/agent/agent_registered", 1));
    EXPECT_TRUE(store->CreateInt("config/agent/agent_registered", 1));
    EXPECT_TRUE(store->SetInt("config/agent/agent_registered", 0));
    EXPECT_EQ(store->GetLocalInt("config/agent/agent_registered"), 0);
    EXPECT_FALSE(store->SetString(nullptr, "x", true));
    EXPECT_FALSE(store->SetString("config/a", nullptr, true));
}

TEST_F(ConfigStoreTest, WideStringsRoundTripNonAscii) {
    const wchar_t* name = L"h\u00f6st-\u540d\u524d-\U0001F600";
    ASSERT_TRUE(store->CreateStringW("config/agent/cachedhostname", name));
    EXPECT_EQ(TakeW(store->GetLocalStringW("config/agent/cachedhostname")), name);
    EXPECT_EQ(Take(store->GetLocalString("config/agent/cachedhostname")),
              "h\xc3\xb6st-\xe5\x90\x8d\xe5\x89\x8d-\xf0\x9f\x98\x80");
    ASSERT_TRUE(store->CreateString("config/agent/version", "7.4.1.20"));
    EXPECT_EQ(TakeW(store->GetAgentVersion()), L"7.4.1.20");
}

TEST_F(ConfigStoreTest, BinaryValuesKeepEveryByte) {
    const uint8_t data[] = {0x00, 0x01, 0x00, 0xff, 0x80, 0x00};
    ASSERT_TRUE(store->CreateBinary("config/proxy/password", data, sizeof data));
    uint8_t* out = nullptr;
    uint32_t size = 0;
    ASSERT_TRUE(store->GetLocalBinary("config/proxy/password", &out, &size));
    ASSERT_EQ(size, sizeof data);
    EXPECT_EQ(memcmp(out, data, size), 0);
    store->FreeBinary(out);

    EXPECT_FALSE(store->GetSecureBinary("config/proxy/password", &out, &size));
    EXPECT_EQ(out, nullptr);
    ASSERT_TRUE(store->SetSecureBinary("config/proxy/password", data + 1, 3));
    ASSERT_TRUE(store->GetSecureBinary("config/proxy/password", &out, &size));
    ASSERT_EQ(size, 3u);
    EXPECT_EQ(memcmp(out, data + 1, 3), 0);
    store->FreeBinary(out);

    // Empty binary is a value, not an absence.
    ASSERT_TRUE(store->CreateBinary("config/empty", nullptr, 0));
    ASSERT_TRUE(store->GetLocalBinary("config/empty", &out, &size));
    EXPECT_EQ(size, 0u);
    store->FreeBinary(out);
    // A string is not a binary value.
    ASSERT_TRUE(store->CreateString("config/text", "abc"));
    EXPECT_FALSE(store->GetLocalBinary("config/text", &out, &size));
}

TEST_F(ConfigStoreTest, SubtreeCoversItselfAndChildrenOnly) {
    ASSERT_TRUE(store->CreateString("config/proxy", "self"));
    ASSERT_TRUE(store->CreateString("config/proxy/type", "http_proxy"));
    ASSERT_TRUE(store->CreateInt("config/proxy/port", 3128));
    ASSERT_TRUE(store->CreateString("config/proxy/deep/er", "x"));
    ASSERT_TRUE(store->CreateString("config/proxyx", "sibling"));
    ASSERT_TRUE(store->CreateString("config/proxy-a", "sibling"));
    ASSERT_TRUE(store->CreateString("config/proxy_b/c", "wildcard in LIKE"));
    ASSERT_TRUE(store->CreateString("config/proxz", "after"));
    ASSERT_TRUE(store->SetSecureString("config/proxy/type", "socks5"));

    EXPECT_TRUE(store->SubtreeExists("config/proxy"));
    EXPECT_TRUE(store->SubtreeExists("config/proxy/"));
    EXPECT_FALSE(store->SubtreeExists("config/prox"));
    EXPECT_FALSE(store->SubtreeExists("config/proxy_"));
    EXPECT_FALSE(store->SubtreeExists("config/prox%"));
    EXPECT_FALSE(store->SubtreeExists(""));

    ASSERT_TRUE(store->DeleteSubtree("config/proxy"));
    EXPECT_FALSE(store->SubtreeExists("config/proxy"));
    EXPECT_EQ(Take(store->GetLocalString("config/proxy")), "<null>");
    EXPECT_EQ(store->GetLocalInt("config/proxy/port"), -1);
    EXPECT_EQ(Take(store->GetLocalString("config/proxy/deep/er")), "<null>");
    EXPECT_EQ(Take(store->GetLocalString("config/proxyx")), "sibling");
    EXPECT_EQ(Take(store->GetLocalString("config/proxy-a")), "sibling");
    EXPECT_EQ(Take(store->GetLocalString("config/proxy_b/c")), "wildcard in LIKE");
    EXPECT_EQ(Take(store->GetLocalString("config/proxz")), "after");
    // Policy settings belong to the host: the library's delete leaves them.
    EXPECT_EQ(Take(store->GetSecureString("config/proxy/type")), "socks5");
    // Deleting what is absent succeeds; an empty key is refused.
    EXPECT_TRUE(store->DeleteSubtree("config/proxy"));
    EXPECT_FALSE(store->DeleteSubtree(""));
    EXPECT_FALSE(store->DeleteSubtree("/"));
}

TEST_F(ConfigStoreTest, CertificateListSplitsPemBlocks) {
    const std::string a = "-----BEGIN CERTIFICATE-----\nQUFB\n-----END CERTIFICATE-----";
    const std::string b = "-----BEGIN CERTIFICATE-----\nQkJC\nQkJC\n-----END CERTIFICATE-----";
    ASSERT_TRUE(store->CreateString("config/agent/cloud/trustedcerts/cert",
                                    ("subject=A\n" + a + "\n\n" + b + "\n-----BEGIN CERTIFICATE-----\ncut").c_str()));
    char** certs = nullptr;
    int count = -1;
    ASSERT_EQ(store->GetCertificateList("config/agent/cloud/trustedcerts/cert", &certs, &count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(std::string(certs[0]), a + "\n");
    EXPECT_EQ(std::string(certs[1]), b + "\n");
    store->FreeCertificateList(certs, count);

    EXPECT_NE(store->GetCertificateList("config/agent/cloud/none", &certs, &count), 0);
    EXPECT_EQ(certs, nullptr);
    EXPECT_EQ(count, 0);
    ASSERT_TRUE(store->CreateString("config/agent/cloud/garbage", "no certificate here"));
    EXPECT_NE(store->GetCertificateList("config/agent/cloud/garbage", &certs, &count), 0);
    // A block cut short by the next BEGIN is dropped, the next one kept.
    EXPECT_EQ(hostkit::SplitPemCertificates("-----BEGIN CERTIFICATE-----\nx\n" + b), std::vector<std::string>{b + "\n"});
}

TEST_F(ConfigStoreTest, ListingAndDeletingSingleKeys) {
    ASSERT_TRUE(store->CreateString("config/b", "two"));
    ASSERT_TRUE(store->CreateInt("config/a", 1));
    const uint8_t bytes[] = {0xde, 0xad};
    ASSERT_TRUE(store->SetSecureBinary("config/c", bytes, 2));
    hostkit::PersistentConfig persistent(store.get());
    ASSERT_TRUE(persistent.WriteString("config/agent/uuid", "guid", "0f0e"));

    std::vector<ConfigEntry> entries;
    ASSERT_TRUE(store->List(&entries));
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].key, "config/a");
    EXPECT_EQ(entries[0].type, ValueType::Integer);
    EXPECT_EQ(entries[0].ValueText(), "1");
    EXPECT_EQ(entries[1].key, "config/b");
    EXPECT_EQ(entries[1].ValueText(), "two");
    EXPECT_EQ(entries[2].view, ConfigView::Secure);
    EXPECT_EQ(entries[2].ValueText(), "dead");
    EXPECT_EQ(entries[3].view, ConfigView::Persistent);
    EXPECT_EQ(entries[3].name, "guid");

    bool removed = false;
    ASSERT_TRUE(store->DeleteKey(ConfigView::Local, "config/b", &removed));
    EXPECT_TRUE(removed);
    ASSERT_TRUE(store->DeleteKey(ConfigView::Local, "config/b", &removed));
    EXPECT_FALSE(removed);
    ASSERT_TRUE(store->DeleteKey(ConfigView::Local, "config/c", &removed));
    EXPECT_FALSE(removed);  // the secure entry is another view's
    ASSERT_TRUE(store->DeleteKey(ConfigView::Secure, "config/c", &removed));
    EXPECT_TRUE(removed);

    ConfigEntry entry;
    bool found = false;
    ASSERT_TRUE(store->Get(ConfigView::General, "config/a", &entry, &found));
    EXPECT_TRUE(found);
    EXPECT_EQ(entry.view, ConfigView::Local);
    ConfigEntry tooBig{ConfigView::Secure, "config/big", "", ValueType::Integer, "", int64_t{1} << 40, {}};
    EXPECT_FALSE(store->Put(tooBig));
    EXPECT_NE(ConfigStore::LastError().find("out of range"), std::string::npos);
}

TEST_F(ConfigStoreTest, PersistentConfigurationHasItsOwnKeySpace) {
    IPersistentConfig* persistent = CreatePersistentConfig(store.get(), nullptr);
    ASSERT_NE(persistent, nullptr);
    EXPECT_FALSE(persistent->Exists("config/agent/uuid", "guid"));
    EXPECT_EQ(persistent->ReadString("config/agent/uuid", "guid"), nullptr);
    ASSERT_TRUE(persistent->WriteString("config/agent/uuid", "guid", "6f1c0d2e-0000-4000-8000-000000000001"));
    ASSERT_TRUE(persistent->WriteString("config/agent/client_keypair", "client_keypair", "-----BEGIN PRIVATE KEY-----"));
    EXPECT_TRUE(persistent->Exists("config/agent/uuid", "guid"));
    EXPECT_FALSE(persistent->Exists("config/agent/uuid", "other"));
    char* guid = persistent->ReadString("config/agent/uuid", "guid");
    ASSERT_NE(guid, nullptr);
    EXPECT_STREQ(guid, "6f1c0d2e-0000-4000-8000-000000000001");
    persistent->FreeString(guid);
    char* key = persistent->SecureReadString("config/agent/client_keypair", "client_keypair");
    ASSERT_NE(key, nullptr);
    EXPECT_STREQ(key, "-----BEGIN PRIVATE KEY-----");
    persistent->FreeString(key);
    // Not visible to IConfig, and untouched by its subtree delete.
    EXPECT_EQ(Take(store->GetString("config/agent/uuid")), "<null>");
    EXPECT_FALSE(store->SubtreeExists("config/agent"));
    ASSERT_TRUE(store->DeleteSubtree("config/agent"));
    EXPECT_TRUE(persistent->Exists("config/agent/uuid", "guid"));

    EXPECT_TRUE(persistent->Commit(1));
    EXPECT_TRUE(persistent->Delete("config/agent/uuid", "guid"));
    EXPECT_FALSE(persistent->Delete("config/agent/uuid", "guid"));
    EXPECT_FALSE(persistent->WriteString("config/agent/uuid", nullptr, "x"));
    ReleasePersistentConfig(persistent);

    // The values survive a reopen.
    store.reset();
    std::string err;
    store = ConfigStore::Open(dir.file("config.db"), &err);
    ASSERT_TRUE(store) << err;
    hostkit::PersistentConfig again(store.get());
    EXPECT_TRUE(again.Exists("config/agent/client_keypair", "client_keypair"));
}

TEST_F(ConfigStoreTest, PersistentConfigurationNeedsAHostkitStore) {
    LogCapture log;
    hostkit::SetGlobalConfig(nullptr);
    EXPECT_EQ(CreatePersistentConfig(nullptr, nullptr), nullptr);
    EXPECT_TRUE(log.containsError("CreatePersistentConfig: the configuration is not a hostkit store"));
    hostkit::SetGlobalConfig(store.get());
    EXPECT_EQ(GetGlobalConfig(), store.get());
    IPersistentConfig* persistent = CreatePersistentConfig(nullptr, nullptr);
    EXPECT_NE(persistent, nullptr);
    ReleasePersistentConfig(persistent);
    hostkit::SetGlobalConfig(nullptr);
}

TEST_F(ConfigStoreTest, TransactionsLandWholeOrNotAtAll) {
    ASSERT_TRUE(store->RunTransaction([&] {
        return store->CreateString("config/t/a", "1") && store->CreateString("config/t/b", "2");
    }));
    EXPECT_TRUE(store->SubtreeExists("config/t"));
    EXPECT_FALSE(store->RunTransaction([&] {
        store->DeleteSubtree("config/t");
        store->CreateString("config/u/a", "1");
        return false;
    }));
    EXPECT_EQ(Take(store->GetLocalString("config/t/b")), "2");
    EXPECT_FALSE(store->SubtreeExists("config/u"));
}

// Four writers and two readers on one store; every value read is one a writer
// wrote for that key, and at the end each key holds its writer's last value.
TEST_F(ConfigStoreTest, ConcurrentWritersAndReadersStayConsistent) {
    constexpr int kWriters = 4, kWrites = 500, kKeys = 25;
    std::atomic<bool> writing{true};
    std::atomic<int> badReads{0}, reads{0};
    std::atomic<int> failedWrites{0};
    auto key = [](int w, int k) { return "config/load/w" + std::to_string(w) + "/k" + std::to_string(k); };

    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < kWrites; ++i) {
                std::string value = "w" + std::to_string(w) + ":k" + std::to_string(i % kKeys) + ":" + std::to_string(i);
                bool ok = (w % 2) ? store->CreateString(key(w, i % kKeys).c_str(), value.c_str())
                                  : store->SetString(key(w, i % kKeys).c_str(), value.c_str(), true);
                if (!ok)
                    ++failedWrites;
                if (i % 100 == 0 && !store->CreateInt(("config/load/count" + std::to_string(w)).c_str(), i))
                    ++failedWrites;
            }
        });
    }
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&, r] {
            while (writing.load()) {
                for (int w = 0; w < kWriters; ++w) {
                    int k = (r * 7 + w) % kKeys;
                    char* value = store->GetString(key(w, k).c_str());
                    std::string prefix = "w" + std::to_string(w) + ":k" + std::to_string(k) + ":";
                    if (value && std::string(value).rfind(prefix, 0) != 0)
                        ++badReads;
                    store->FreeString(value);
                    ++reads;
                }
                store->SubtreeExists("config/load");
            }
        });
    }
    for (int w = 0; w < kWriters; ++w)
        threads[w].join();
    writing = false;
    for (size_t t = kWriters; t < threads.size(); ++t)
        threads[t].join();

    EXPECT_EQ(failedWrites.load(), 0);
    EXPECT_EQ(badReads.load(), 0);
    EXPECT_GT(reads.load(), 0);
    for (int w = 0; w < kWriters; ++w) {
        for (int k = 0; k < kKeys; ++k) {
            int last = kWrites - kKeys + k;  // the last i with i % kKeys == k
            EXPECT_EQ(Take(store->GetLocalString(key(w, k).c_str())),
                      "w" + std::to_string(w) + ":k" + std::to_string(k) + ":" + std::to_string(last));
        }
        EXPECT_EQ(store->GetLocalInt(("config/load/count" + std::to_string(w)).c_str()), 400);
    }
}

// Two stores on one file (two processes' worth of connections) see each
// other's writes.
TEST_F(ConfigStoreTest, SecondConnectionSeesWrites) {
    std::string err;
    auto other = ConfigStore::Open(dir.file("config.db"), &err);
    ASSERT_TRUE(other) << err;
    ASSERT_TRUE(other->SetSecureString("config/vesta/endpoint/url", "https://127.0.0.1:1/"));
    EXPECT_EQ(Take(store->GetString("config/vesta/endpoint/url")), "https://127.0.0.1:1/");
}

// ---- opening ------------------------------------------------------------------

TEST(ConfigStoreOpen, MissingDirectoryIsAClearError) {
    TempDir dir;
    std::string err;
    EXPECT_FALSE(ConfigStore::Open(dir.file("missing/config.db"), &err));
    EXPECT_NE(err.find("directory of the configuration store does not exist"), std::string::npos) << err;
    EXPECT_FALSE(ConfigStore::Open("", &err));
    EXPECT_FALSE(ConfigStore::Open(dir.path(), &err));
    EXPECT_NE(err.find("is a directory"), std::string::npos) << err;
    EXPECT_FALSE(ConfigStore::Open(dir.file("absent.db"), &err, ConfigStore::Mode::ReadOnly));
    EXPECT_NE(err.find("does not exist"), std::string::npos) << err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("absent.db")));
}

// The store and its journal keep key material: whoever may read them, but
// their owner, is shut out, and another user's readable store is refused.
TEST(ConfigStoreOpen, StoresOthersMayReadAreMadePrivateOrRefused) {
    TempDir dir;
    const std::string path = dir.file("config.db");
    std::string err;
    ASSERT_TRUE(ConfigStore::Open(path, &err)) << err;
    for (const std::string& file : {path, path + "-wal"}) {
        if (std::filesystem::exists(file)) {
            ASSERT_EQ(chmod(file.c_str(), 0644), 0);
        }
    }
    for (auto mode : {ConfigStore::Mode::ReadOnly, ConfigStore::Mode::ReadWrite}) {
        ASSERT_TRUE(ConfigStore::Open(path, &err, mode)) << err;
        struct stat info{};
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    }
    if (geteuid() != 0)
        GTEST_SKIP() << "giving the store to another user needs root";
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(ConfigStore::Open(path, &err));
    EXPECT_NE(err.find("chmod go= " + path), std::string::npos) << err;
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    EXPECT_TRUE(ConfigStore::Open(path, &err, ConfigStore::Mode::ReadOnly)) << err;
}

TEST(ConfigStoreOpen, FileThatIsNotAStoreIsRefusedAndLeftAlone) {
    TempDir dir;
    const std::string path = dir.file("config.db");
    std::string content = "this is a text file, not a database\n";
    content.append(8192, 'x');
    WriteFile(path, content);
    std::string err;
    for (auto mode : {ConfigStore::Mode::ReadWrite, ConfigStore::Mode::ReadOnly}) {
        EXPECT_FALSE(ConfigStore::Open(path, &err, mode));
        EXPECT_NE(err.find("not a configuration store (file is not a database)"), std::string::npos) << err;
    }
    EXPECT_EQ(ReadFile(path), content);
    EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
}

TEST(ConfigStoreOpen, CorruptStoreIsRefusedAndLeftAlone) {
    TempDir dir;
    const std::string path = dir.file("config.db");
    {
        std::string err;
        auto store = ConfigStore::Open(path, &err);
        ASSERT_TRUE(store) << err;
        for (int i = 0; i < 400; ++i)
            ASSERT_TRUE(store->CreateString(("config/k" + std::to_string(i)).c_str(), std::string(100, 'v').c_str()));
    }
    std::string content = ReadFile(path);
    ASSERT_GT(content.size(), 3 * 4096u);
    for (size_t i = 4096; i < 3 * 4096; ++i)
        content[i] = static_cast<char>(i * 31);
    WriteFile(path, content);
    std::string err;
    EXPECT_FALSE(ConfigStore::Open(path, &err));
    EXPECT_NE(err.find("configuration store is corrupt"), std::string::npos) << err;
    EXPECT_EQ(ReadFile(path), content);
}

TEST(ConfigStoreOpen, AnotherProgramsDatabaseIsRefused) {
    TempDir dir;
    const std::string path = dir.file("other.db");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES(1)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    std::string before = ReadFile(path);
    std::string err;
    EXPECT_FALSE(ConfigStore::Open(path, &err));
    EXPECT_NE(err.find("a database of another program"), std::string::npos) << err;
    EXPECT_EQ(ReadFile(path), before);
}

TEST(ConfigStoreOpen, ReadOnlyFilesAreReportedAndReadOnlyModeReads) {
    TempDir dir;
    const std::string path = dir.file("config.db");
    std::string err;
    {
        auto store = ConfigStore::Open(path, &err);
        ASSERT_TRUE(store) << err;
        ASSERT_TRUE(store->CreateString("config/a", "b"));
    }
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto reader = ConfigStore::Open(path, &err, ConfigStore::Mode::ReadOnly);
    ASSERT_TRUE(reader) << err;
    char* value = reader->GetLocalString("config/a");
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "b");
    reader->FreeString(value);
    EXPECT_FALSE(reader->CreateString("config/a", "c"));
    EXPECT_NE(ConfigStore::LastError().find("read-only"), std::string::npos);
    reader.reset();

    if (geteuid() == 0)
        GTEST_SKIP() << "file permissions do not bind root";
    std::filesystem::permissions(path, std::filesystem::perms::owner_read);
    EXPECT_FALSE(ConfigStore::Open(path, &err));
    EXPECT_NE(err.find("configuration store is read-only"), std::string::npos) << err;
    std::filesystem::permissions(path, std::filesystem::perms::none);
    EXPECT_FALSE(ConfigStore::Open(path, &err, ConfigStore::Mode::ReadOnly));
    EXPECT_NE(err.find("cannot read configuration store"), std::string::npos) << err;
}

}  // namespace
