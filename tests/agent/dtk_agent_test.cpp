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
    void TearDown() override {
        fs::remove_all(dir);
        // A store named by the folder itself locks beside it.
        fs::remove(dir.string() + ".lock");
    }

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
    // Each command has its own help.
    Result commandHelp = Run("lookup --help");
    EXPECT_EQ(commandHelp.exitCode, 0);
    EXPECT_NE(commandHelp.out.find("--timeout"), std::string::npos) << commandHelp.out;
    // Every exit code is documented.
    for (const char* code : {"  0  ", "  1  ", "  2  ", "  3  ", "  4  ", "  5  ", "  6  ", "  7  "})
        EXPECT_NE(help.out.find(code), std::string::npos) << code;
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

    // The secure and persistent views are deleted by name; --opt=value is the same as --opt value.
    EXPECT_EQ(Run("--store=" + store.string() + " config get --view=secure config/proxy/server").out, "policy.example\n");
    ASSERT_EQ(Config("delete --secure config/proxy/server").exitCode, 0);
    EXPECT_EQ(Config("get --view secure config/proxy/server").exitCode, 1);
    ASSERT_EQ(Config("set --persistent config/agent/uuid guid 0a1b2c3d-0000-4000-8000-000000000001").exitCode, 0);
    ASSERT_EQ(Config("delete --persistent config/agent/uuid guid").exitCode, 0);
    EXPECT_EQ(Config("get --persistent config/agent/uuid guid").exitCode, 1);
    EXPECT_EQ(Config("delete --persistent config/agent/uuid").exitCode, 1) << "nothing left to delete";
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
    // A value beginning with "-" and a letter is an option unless "--" comes
    // first; dashes alone (a PEM) are a value either way.
    ASSERT_EQ(Config("set config/x -- '-x'").exitCode, 0);
    EXPECT_EQ(Config("get config/x").out, "-x\n");
    ASSERT_EQ(Config("set config/x '-----BEGIN X'").exitCode, 0);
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
        {"register --timeout 0", "--timeout: takes a number of seconds"},
        {"register --fast", "The following argument was not expected: --fast"},
        {"status --yaml", "The following argument was not expected: --yaml"},
        {"config list --yaml", "The following argument was not expected: --yaml"},
        {"lookup", "lookup needs at least one file"},
        {"lookup --deep /tmp", "The following argument was not expected: --deep"},
        {"lookup --timeout abc /tmp", "--timeout: takes a number of seconds from 1 to 86400, not 'abc'"},
        {"lookup --timeout=90000 /tmp", "--timeout: takes a number of seconds"},
        {"http get http://127.0.0.1/x", "only https:// URLs are fetched"},
        {"http get ftp://127.0.0.1/x", "only https:// URLs are fetched"},
        {"http get", "url is required"},
        {"http post https://127.0.0.1/x novalue", "a field is NAME=VALUE, not 'novalue'"},
        {"policy upload", "unknown policy command 'upload'"},
        {"policy download --serial x", "--serial: takes a number"},
        {"proxy set ftp://p:1", "a proxy URL begins with"},
        {"proxy set http://user:secret@p:3128", "proxy credentials are not taken"},
        {"proxy set http://p:99999", "the port must be a number"},
        {"proxy fly", "unknown proxy command 'fly'"},
        {"run now", "The following argument was not expected: now"},
        {"run -- now", "unexpected argument 'now'"},
        {"run --keepalive 0", "--keepalive: takes a number of seconds from 1 to 86400"},
        {"frobnicate", "unknown command 'frobnicate'"},
        {"--log-level loud status", "--log-level: loud not in"},
        {"--store", "--store: 1 required"},
        {"reset-identity", "confirm with --yes"},
        {"config get --persistent --view local config/x name", "--view excludes --persistent"},
        {"config set --secure --persistent config/x a b", "--secure excludes --persistent"},
        // A known setting in the wrong view, type or form names the right one.
        {"config set config/vesta/business/uuid 0a1b2c3d-0000-4000-8000-000000000001",
         "config/vesta/business/uuid is in the local view; the library reads it from the secure view; set it with: "
         "dtk-agent config set --secure config/vesta/business/uuid VALUE (a GUID)"},
        {"config set config/agent/cloud/asn1_port 443",
         "config/agent/cloud/asn1_port is a string; the library reads an integer; set it with: dtk-agent config set "
         "--int config/agent/cloud/asn1_port"},
        {"config set --int config/agent/cloud/asn1_port 70000", "'70000' is out of range (a port is 1 to 65535)"},
        {"config set --secure config/agent/affiliate/uuid not-a-guid", "'not-a-guid' is not a GUID"},
        {"config set config/vesta/endpoint/mgmt http://mgmt.example/", "is not an https:// URL"},
        {"config set config/agent/uuid 0a1b2c3d-0000-4000-8000-000000000001",
         "the library reads it from the persistent view"},
        // The activation code is never echoed, even when refused.
        {"config set --persistent config/vesta/install/token install_token secret-code",
         "config/vesta/install/token is not a GUID"},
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
