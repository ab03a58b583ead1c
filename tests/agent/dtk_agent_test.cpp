// dtk-agent as a user runs it: a real process, a real store on disk.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

struct Result {
    int exitCode = -1;
    std::string out;
    std::string err;
};

std::string Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class DtkAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/dtk-agent-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        store = dir / "config.db";
    }
    void TearDown() override { fs::remove_all(dir); }

    // Runs dtk-agent with `args` (already quoted for the shell), `input` on
    // its standard input.
    Result Run(const std::string& args, const fs::path& input = "/dev/null") {
        fs::path out = dir / "stdout", err = dir / "stderr";
        std::string command = std::string(DTK_BINARY_DIR) + "/bin/dtk-agent " + args + " >" + out.string() +
                              " 2>" + err.string() + " <" + input.string();
        int status = std::system(command.c_str());
        Result result;
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        result.out = Slurp(out);
        result.err = Slurp(err);
        return result;
    }
    Result Config(const std::string& args) { return Run("--store " + store.string() + " config " + args); }

    fs::path dir;
    fs::path store;
};

TEST_F(DtkAgentTest, SelftestDrivesTheLibraryLifecycleAndShowsItsLogLines) {
    Result result = Run("selftest");
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("selftest passed"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("FAIL"), std::string::npos) << result.out;
    // The refusals come back through the host's error function; a healthy
    // life cycle logs no other error.
    EXPECT_NE(result.out.find("expected error: CreateTesselWrapper: Tessel has not been initialized"), std::string::npos);
    EXPECT_NE(result.out.find("expected error: InitTesselWrapper: already initialized"), std::string::npos);
    EXPECT_NE(result.out.find("expected error: DeinitTesselWrapper: _refCount is 1"), std::string::npos);
    EXPECT_EQ(result.out.find("log error:"), std::string::npos) << result.out;
    // A kit line travels through the log bridge to the host's trace function.
    EXPECT_NE(result.out.find("log trace 0x1000: [TESSEL-WIN][tessel_init.cpp@"), std::string::npos) << result.out;
}

TEST_F(DtkAgentTest, HelpAndVersion) {
    Result help = Run("--help");
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("config set"), std::string::npos);
    Result version = Run("--version");
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out.rfind("dtk-agent ", 0), 0u) << version.out;
    EXPECT_EQ(Run("frobnicate").exitCode, 2);
}

TEST_F(DtkAgentTest, ConfigValuesRoundTripThroughTheStore) {
    ASSERT_EQ(Config("set config/proxy/server proxy.example").exitCode, 0);
    ASSERT_EQ(Config("set --int config/proxy/port 3128").exitCode, 0);
    ASSERT_EQ(Config("set --binary-hex config/proxy/password 00ff10").exitCode, 0);
    EXPECT_EQ(Config("get config/proxy/server").out, "proxy.example\n");
    EXPECT_EQ(Config("get config/proxy/port").out, "3128\n");
    // The proxy password (enciphered or not) is never printed.
    EXPECT_EQ(Config("get config/proxy/password").out, "(hidden, 3 bytes)\n");

    // A policy value (secure view) wins in the general view; the local one stays.
    ASSERT_EQ(Config("set --secure config/proxy/server policy.example").exitCode, 0);
    EXPECT_EQ(Config("get config/proxy/server").out, "policy.example\n");
    EXPECT_EQ(Config("get --view local config/proxy/server").out, "proxy.example\n");

    Result list = Config("list config/proxy");
    EXPECT_EQ(list.exitCode, 0);
    EXPECT_NE(list.out.find("config/proxy/port = 3128"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("secure"), std::string::npos) << list.out;

    ASSERT_EQ(Config("delete config/proxy").exitCode, 0);
    Result gone = Config("get --view local config/proxy/port");
    EXPECT_EQ(gone.exitCode, 1);
    EXPECT_NE(gone.err.find("config/proxy/port is not set"), std::string::npos) << gone.err;
}

TEST_F(DtkAgentTest, BadKeysAndValuesAreRefusedClearly) {
    struct Case {
        const char* args;
        const char* message;
    } cases[] = {
        {"set 'config//x' 1", "invalid key 'config//x'"},
        {"set '/config/x' 1", "invalid key '/config/x'"},
        {"set 'config/a b' 1", "invalid key 'config/a b'"},
        {"set --int config/x 12abc", "'12abc' is not a 32-bit integer"},
        {"set --int config/x 2147483648", "'2147483648' is not a 32-bit integer"},
        {"set --binary-hex config/x abc", "'abc' is not hexadecimal bytes"},
        {"set --binary-hex config/x zz", "'zz' is not hexadecimal bytes"},
        {"set config/x", "config set takes a key and a value"},
        // Values that reach request headers carry no control characters.
        {"set config/agent/version '1.0\r\nX-Injected: yes'",
         "config/agent/version goes into requests: control characters (line ends, tabs) are refused"},
        {"set --secure config/vesta/endpoint/policy/policy 'https://h/p\tq'",
         "config/vesta/endpoint/policy/policy goes into requests: control characters"},
        {"explode", "unknown config command 'explode'"},
    };
    for (const Case& c : cases) {
        Result result = Config(c.args);
        EXPECT_EQ(result.exitCode, 2) << c.args;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << c.args << ": " << result.err;
    }
    // Nothing was written by any of them.
    EXPECT_EQ(Config("list").out, "");
}

TEST_F(DtkAgentTest, PersistentValuesPemValuesAndValuesFromFiles) {
    const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    std::ofstream(dir / "cert.pem") << pem;
    // A value beginning with "-" is an option unless "--" comes first.
    Result refused = Config("set config/agent/cloud/trustedcerts/cert '-----BEGIN CERTIFICATE-----'");
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_NE(refused.err.find("put \"--\" before a value"), std::string::npos) << refused.err;
    ASSERT_EQ(Config("set config/x -- '-----BEGIN X'").exitCode, 0);
    EXPECT_EQ(Config("get config/x").out, "-----BEGIN X\n");
    ASSERT_EQ(Config("set --from-file " + (dir / "cert.pem").string() + " config/agent/cloud/trustedcerts/cert").exitCode, 0);
    EXPECT_EQ(Config("get config/agent/cloud/trustedcerts/cert").out, pem + "\n");

    // Persistent values: the GUID and certificate are shown, private keys and
    // the activation code never.
    ASSERT_EQ(Config("set --persistent config/agent/uuid guid 0a1b2c3d-0000-4000-8000-000000000001").exitCode, 0);
    EXPECT_EQ(Config("get --persistent config/agent/uuid guid").out, "0a1b2c3d-0000-4000-8000-000000000001\n");
    ASSERT_EQ(Config("set --persistent config/agent/client_cert client_cert --from-file " + (dir / "cert.pem").string())
                  .exitCode, 0);
    EXPECT_EQ(Config("get --persistent config/agent/client_cert client_cert").out, pem);
    const std::string key = "-----BEGIN PRIVATE KEY-----\nc2VjcmV0\n-----END PRIVATE KEY-----\n";
    ASSERT_EQ(Config("set --persistent config/agent/client_keypair client_keypair -- '" + key + "'").exitCode, 0);
    ASSERT_EQ(Config("set --persistent config/vesta/install/token install_token 11111111-2222-4333-8444-555555555555")
                  .exitCode, 0);
    for (const char* args : {"get --persistent config/agent/client_keypair client_keypair",
                             "get --persistent config/vesta/install/token install_token", "list"}) {
        Result result = Config(args);
        EXPECT_EQ(result.exitCode, 0) << args;
        EXPECT_EQ(result.out.find("c2VjcmV0"), std::string::npos) << args << ": " << result.out;
        EXPECT_EQ(result.out.find("11111111-2222"), std::string::npos) << args << ": " << result.out;
    }

    // A one-line file, as `echo` writes it, is its line; "-" is standard input.
    std::ofstream(dir / "code.txt") << "0a1b2c3d-0000-4000-8000-000000000002\n";
    ASSERT_EQ(Run("--store " + store.string() + " config set --from-file - config/y", dir / "code.txt").exitCode, 0);
    EXPECT_EQ(Config("get config/y").out, "0a1b2c3d-0000-4000-8000-000000000002\n");

    Result unreadable = Config("set --from-file " + (dir / "absent.pem").string() + " config/x");
    EXPECT_EQ(unreadable.exitCode, 1);
    EXPECT_NE(unreadable.err.find("cannot read " + (dir / "absent.pem").string()), std::string::npos) << unreadable.err;
    Result missingName = Config("set --persistent config/agent/uuid 0a1b");
    EXPECT_EQ(missingName.exitCode, 2);
    EXPECT_NE(missingName.err.find("takes a key, a value name and a value"), std::string::npos) << missingName.err;
}

TEST_F(DtkAgentTest, WrongFlagsAndUrlsAreRefusedBeforeAnythingRuns) {
    struct Case {
        const char* args;
        const char* message;
    } cases[] = {
        {"register --timeout 0", "--timeout takes a number of seconds"},
        {"register --fast", "unexpected argument '--fast'"},
        {"status --yaml", "unexpected argument '--yaml'"},
        {"lookup", "lookup needs at least one file"},
        {"lookup --deep /tmp", "unknown option '--deep'"},
        {"http get http://127.0.0.1/x", "only https:// URLs are fetched"},
        {"http get ftp://127.0.0.1/x", "only https:// URLs are fetched"},
        {"http post https://127.0.0.1/x novalue", "unexpected argument 'novalue'"},
        {"policy upload", "policy takes: download"},
        {"policy download --serial x", "--serial takes a number"},
        {"proxy set ftp://p:1", "a proxy URL begins with"},
        {"proxy set http://user:secret@p:3128", "proxy credentials are not taken"},
        {"proxy set http://p:99999", "the port must be a number"},
        {"proxy fly", "proxy takes:"},
        {"run now", "unexpected argument 'now'"},
        {"run --keepalive 0", "--keepalive takes a number of seconds from 1 to 86400"},
    };
    for (const Case& c : cases) {
        Result result = Run("--store " + store.string() + " " + c.args);
        EXPECT_EQ(result.exitCode, 2) << c.args;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << c.args << ": " << result.err;
        EXPECT_EQ(result.err.find("secret"), std::string::npos) << c.args;
    }
    EXPECT_FALSE(fs::exists(store)) << "a refused command line must not create the store";
}

TEST_F(DtkAgentTest, MissingCorruptOrUnusableStoresGiveErrorsNotCrashes) {
    Result missing = Config("get config/x");
    EXPECT_EQ(missing.exitCode, 3);
    EXPECT_NE(missing.err.find(store.string()), std::string::npos) << missing.err;
    EXPECT_FALSE(fs::exists(store)) << "reading must not create the store";

    Result noDirectory = Run("--store " + (dir / "nowhere" / "config.db").string() + " config set config/x 1");
    EXPECT_EQ(noDirectory.exitCode, 3);
    EXPECT_NE(noDirectory.err.find("dtk-agent: "), std::string::npos);

    Result directory = Run("--store " + dir.string() + " config set config/x 1");
    EXPECT_EQ(directory.exitCode, 3);
    EXPECT_NE(directory.err.find("dtk-agent: "), std::string::npos);

    // A file that is not a store is reported and left exactly as it was.
    std::string garbage(4096, '\0');
    for (size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = static_cast<char>((i * 131 + 7) % 251);
    std::ofstream(store, std::ios::binary) << garbage;
    for (const char* args : {"get config/x", "set config/x 1", "list", "delete config/x"}) {
        Result result = Config(args);
        EXPECT_EQ(result.exitCode, 3) << args;
        EXPECT_FALSE(result.err.empty()) << args;
    }
    // So is every command that drives the library.
    for (const char* args : {"status", "register --timeout 1", "run", "lookup /dev/null", "policy download",
                             "proxy show"}) {
        Result result = Run("--store " + store.string() + " " + args);
        EXPECT_EQ(result.exitCode, 3) << args << ": " << result.err;
        EXPECT_NE(result.err.find(store.string()), std::string::npos) << args << ": " << result.err;
    }
    EXPECT_EQ(Slurp(store), garbage);
}

}  // namespace
