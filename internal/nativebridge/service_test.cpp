#include "nativebridge/service.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "nativebridge/echo_profile_test_support.h"
#include "nativebridge/framing.h"
#include "nativebridge/lifecycle.h"
#include "nativebridge/service_test_support.h"
#include "nativebridge/session.h"
#include "threadpool/threadpool.h"

namespace nimbra::nativebridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string frame(std::string_view payload) {
    auto n = static_cast<std::uint32_t>(payload.size());
    std::string out = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)};
    return out + std::string(payload);
}
const std::string kEndFrame(4, '\0');

std::string errorLine(std::string_view code, int status) {
    return R"({"error":")" + std::string(code) + R"(","status":)" + std::to_string(status) + "}\n";
}

class ServiceTest : public ::testing::Test {
protected:
    void start(ServiceOptions options) {
        service_ = std::make_unique<testing::ServiceThread>(std::move(options));
        auto ready = service_->waitReady();
        ASSERT_TRUE(ready) << "service did not start";
        info_ = *ready;
    }
    void start() { start(testing::foregroundOptions(testing::echoHooks(world_))); }

    std::string infoLine() const {
        Response r;
        r.info = info_;
        return *protocol::Encode(r) + "\n";
    }

    // A configuration file for the test reader.
    std::string configuration(const std::string& name, const std::string& text) {
        std::string path = home_.path() + "/" + name;
        std::ofstream(path) << text;
        return path;
    }

    static std::string request(std::string_view act, const Profile& profile = {}, std::string channel = "",
                               CommandInput input = {}) {
        Request r;
        r.action = std::string(act);
        r.profile = profile;
        r.channel = std::move(channel);
        r.input = std::move(input);
        return *protocol::Encode(r) + "\n";
    }

    static Profile local(const std::string& dir) { return Profile{"", dir, true}; }
    static Profile configured(const std::string& path) { return Profile{path, "", false}; }

    testing::TempHome home_;
    // The temporary directory with its links resolved: what profiles are keyed by.
    std::string root_ = fs::canonical(home_.path()).string();
    std::shared_ptr<testing::EchoWorld> world_ = std::make_shared<testing::EchoWorld>();
    std::unique_ptr<testing::ServiceThread> service_;
    Info info_;
};

TEST_F(ServiceTest, DescribesItselfInTheStatus) {
    start();
    EXPECT_EQ(info_.protocolVersion, 1);
    EXPECT_EQ(info_.instanceId.size(), 32u);
    EXPECT_EQ(info_.instanceId.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(info_.pid, ::getpid());
    EXPECT_EQ(info_.endpoint, home_.serviceDirectory() + "/service.sock");
    EXPECT_EQ(info_.executable, *executablePath());
    EXPECT_EQ(info_.lifecycle.mode, "environment-managed");
    EXPECT_EQ(info_.lifecycle.manager, "");
    // Members the service does not know are ignored.
    EXPECT_EQ(testing::rawExchange(R"({"version":1,"action":"status","future":[1]})"
                                   "\n"),
              infoLine());
    EXPECT_TRUE(infoLine().starts_with(R"({"info":{"protocolVersion":1,"instanceId":")")) << infoLine();
    EXPECT_NE(infoLine().find(R"("lifecycle":{"mode":"environment-managed"}}})"), std::string::npos) << infoLine();
}

// The key file's bytes as hex: the proof the service gives.
std::string keyHex(const std::string& keyFile) {
    std::ifstream in(keyFile, std::ios::binary);
    return hexLower(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
}

const std::string kProveLine = R"({"version":1,"action":"prove"})" "\n";
const std::string kStatusLine = R"({"version":1,"action":"status"})" "\n";

TEST_F(ServiceTest, GivesItsProofOnceBeforeTheRequestUnderAKeyOnlyItsUserReads) {
    start();
    const std::string keyFile = home_.serviceDirectory() + "/proof-key";
    struct stat st {};
    ASSERT_EQ(::lstat(keyFile.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    const std::string proof = keyHex(keyFile);
    EXPECT_EQ(testing::rawExchange(kProveLine + kStatusLine), R"({"proof":")" + proof + "\"}\n" + infoLine());
    // One proof a connection.
    EXPECT_EQ(testing::rawExchange(kProveLine + kProveLine),
              R"({"proof":")" + proof + "\"}\n" + errorLine("native_service_action_invalid", 400));

    // Kept across a restart; a key file others may read, or of another size, is replaced.
    ASSERT_TRUE(service_->stop());
    start();
    EXPECT_EQ(keyHex(keyFile), proof);
    for (const auto& damage : std::vector<std::function<void()>>{
             [&] { ::chmod(keyFile.c_str(), 0640); },
             [&] { std::ofstream(keyFile, std::ios::app) << "x"; },
         }) {
        const std::string before = keyHex(keyFile);
        ASSERT_TRUE(service_->stop());
        damage();
        start();
        ASSERT_EQ(::lstat(keyFile.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_size, 32);
        EXPECT_NE(keyHex(keyFile), before);
        EXPECT_EQ(testing::rawExchange(kProveLine + kStatusLine),
                  R"({"proof":")" + keyHex(keyFile) + "\"}\n" + infoLine());
        EXPECT_FALSE(fs::exists(keyFile + ".tmp"));
    }
}

TEST_F(ServiceTest, AnswersEveryRefusalWithItsCodeAndStatus) {
    start();
    std::string data = root_ + "/data";
    std::string broken = root_ + "/broken";
    world_->failOpen = broken;
    std::string config = configuration("config.json", R"({"dataDirectory":")" + data + R"(","endpoint":"https://a"})");
    struct Case {
        std::string name;
        std::string line;
        std::string answer;
    };
    const Case cases[] = {
        {"newer protocol",
         R"({"version":2,"action":"status"})"
         "\n",
         errorLine("native_service_protocol_mismatch", 409)},
        {"no version",
         R"({"action":"status"})"
         "\n",
         errorLine("native_service_protocol_mismatch", 409)},
        {"not json", "status\n", errorLine("native_service_protocol_mismatch", 409)},
        {"wrong member type",
         R"({"version":1,"action":7})"
         "\n",
         errorLine("native_service_protocol_mismatch", 409)},
        {"unknown action", request("dance"), errorLine("native_service_action_invalid", 400)},
        {"channel", request("connect", local(data), "video"), errorLine("native_service_channel_invalid", 400)},
        {"no channel", request("connect", local(data)), errorLine("native_service_channel_invalid", 400)},
        {"command local", request("command", local(data)), errorLine("native_runtime_required", 400)},
        {"connect-service local", request("connect-service", local(data)), errorLine("native_runtime_required", 400)},
        {"relative", request("connect", local("data"), "mcp"),
         errorLine("native_data_directory_must_be_absolute", 400)},
        {"empty", request("connect", local(""), "host"), errorLine("native_data_directory_must_be_absolute", 400)},
        {"configuration", request("connect", configured(home_.path() + "/none.json"), "mcp"),
         errorLine("native_configuration_unreadable", 400)},
        {"profile", request("connect", local(broken), "mcp"), errorLine("native_store_unavailable", 503)},
        {"command failure", request("command", configured(config), "", {"fail:menu_refused", "", 0}),
         errorLine("menu_refused", 418)},
        {"unencodable", request("command", configured(config), "", {"badnumber", "", 0}),
         errorLine("internal_error", 500)},
        {"command", request("command", configured(config), "", {"open", "zh-CN", 2}),
         R"({"result":{"command":"open","stage":2}})"
         "\n"},
        {"connect-service", request("connect-service", configured(config)),
         R"({"result":{"connected":true}})"
         "\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(testing::rawExchange(c.line), c.answer) << c.name;
}

TEST_F(ServiceTest, ClosesConnectionsWhoseRequestLineIsTooLongOrLate) {
    ServiceOptions options = testing::foregroundOptions(testing::echoHooks(world_));
    options.requestTimeout = 300ms;
    start(std::move(options));
    std::string head = R"({"version":1,"action":"status","pad":")";
    std::string tail = "\"}";
    std::string fits = head + std::string(65535 - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(fits.size(), 65535u);
    EXPECT_EQ(testing::rawExchange(fits + "\n"), infoLine());
    EXPECT_EQ(testing::rawExchange(fits + "x\n"), "");

    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(testing::rawExchange(R"({"version":1,)"), "");  // no newline: closed at the deadline
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_EQ(testing::rawExchange(request("status")), infoLine());  // still serving
}

TEST_F(ServiceTest, RelaysMcpAndHostSessionsOverLegacyFrames) {
    start();
    std::string data = root_ + "/data";
    std::string mcp = testing::rawExchange(request("connect", local(data), "mcp") + frame("one\ntw") + frame("o\n") +
                                           frame("three\n") + kEndFrame);
    EXPECT_EQ(mcp, infoLine() + "mcp:one\nmcp:two\nmcp:three\n");
    // A host session that ends in order finishes what it already read.
    std::string host =
        testing::rawExchange(request("connect", local(data), "host") + frame("slow\nnext\n") + kEndFrame);
    EXPECT_EQ(host, infoLine() + "host:slow\nhost:next\n");
    EXPECT_EQ(world_->hostCancelled.load(), 0);
    std::lock_guard lock(world_->mu);
    EXPECT_EQ(world_->prepared, (std::vector<std::string>{data + ":mcp", data + ":host"}));
}

TEST_F(ServiceTest, CancelsAHostSessionWhoseConnectionBroke) {
    start();
    auto conn = dial(Context::background(), info_.endpoint, 500ms);
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->writeAll(request("connect", local(root_ + "/data"), "host") + frame("slow\n")));
    EXPECT_EQ(*(*conn)->readLine(), infoLine());
    ASSERT_TRUE((*conn)->shutdownWrite());  // no end frame: the connection broke
    char buffer[64];
    EXPECT_EQ(*(*conn)->read(buffer), 0u);  // nothing answered, the session ended
    EXPECT_EQ(world_->hostCancelled.load(), 1);
}

TEST_F(ServiceTest, KeysProfilesByCanonicalDataDirectoryAndEndpoint) {
    start();
    std::string data = root_ + "/data";
    fs::create_directories(data);
    fs::create_directory_symlink(data, root_ + "/link");
    for (const auto& spelling : {data, data + "/", root_ + "/link", root_ + "/./data/../data"})
        EXPECT_EQ(testing::rawExchange(request("connect", local(spelling), "host") + kEndFrame), infoLine());
    std::string a = configuration("a.json", R"({"dataDirectory":")" + root_ + R"(/link","endpoint":"https://a"})");
    std::string b = configuration("b.json", R"({"dataDirectory":")" + data + R"(","endpoint":"https://b"})");
    for (const auto& config : {a, b, a})
        EXPECT_EQ(testing::rawExchange(request("connect", configured(config), "mcp") + kEndFrame), infoLine());
    // A directory that does not exist yet is named through its deepest existing ancestor.
    EXPECT_EQ(testing::rawExchange(request("connect", local(root_ + "/link/new/deeper"), "mcp") + kEndFrame),
              infoLine());
    std::this_thread::sleep_for(300ms);
    std::lock_guard lock(world_->mu);
    EXPECT_EQ(world_->opened,
              (std::vector<std::string>{"local:" + data, "configured:" + data + "|https://a",
                                        "configured:" + data + "|https://b", "local:" + data + "/new/deeper"}));
    // One ingress task per data directory, which ran at once.
    EXPECT_EQ(world_->drained, (std::vector<std::string>{data, data + "/new/deeper"}));
}

TEST_F(ServiceTest, RefusesAConfiguredProfileWhoseConfigurationChanged) {
    start();
    std::string data = root_ + "/data";
    std::string path = home_.path() + "/config.json";
    auto write = [&](const std::string& text) { std::ofstream(path) << text; };
    write(R"({"endpoint":"https://a","dataDirectory":")" + data + R"(","keys":{"k":1.50}})");
    EXPECT_EQ(testing::rawExchange(request("connect-service", configured(path))), R"({"result":{"connected":true}})"
                                                                                  "\n");
    // Layout, member order and the spelling of the data directory do not count.
    write("{\n  \"keys\": {\"k\": 1.50},\n  \"dataDirectory\": \"" + data + "/\",\n  \"endpoint\": \"https://a\"\n}");
    EXPECT_EQ(testing::rawExchange(request("connect-service", configured(path))), R"({"result":{"connected":true}})"
                                                                                  "\n");
    for (const auto& changed :
         {R"({"endpoint":"https://a","dataDirectory":")" + data + R"(","keys":{"k":1.5}})",
          R"({"endpoint":"https://a","dataDirectory":")" + data + R"(","keys":{"k":1.50},"extra":null})"}) {
        write(changed);
        EXPECT_EQ(testing::rawExchange(request("connect", configured(path), "mcp")),
                  errorLine("native_profile_configuration_conflict", 409));
    }
    std::lock_guard lock(world_->mu);
    EXPECT_EQ(world_->opened.size(), 1u);
}

TEST_F(ServiceTest, CreatesAProfileOnceForConcurrentConnections) {
    start();
    std::string config = configuration("c.json", R"({"dataDirectory":")" + root_ + R"(/data","endpoint":"https://a"})");
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int i = 0; i < 8; ++i)
        clients.emplace_back([&] {
            if (testing::rawExchange(request("command", configured(config), "", {"open", "", 1})) ==
                R"({"result":{"command":"open","stage":1}})"
                "\n")
                ++answered;
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(answered.load(), 8);
    std::lock_guard lock(world_->mu);
    EXPECT_EQ(world_->opened.size(), 1u);
}

TEST_F(ServiceTest, StopAnswersThenEndsSessionsAndClosesProfiles) {
    start();
    auto session = dial(Context::background(), info_.endpoint, 500ms);
    ASSERT_TRUE(session);
    ASSERT_TRUE((*session)->writeAll(request("connect", local(root_ + "/data"), "mcp") + frame("hi\n")));
    EXPECT_EQ(*(*session)->readLine(), infoLine());
    EXPECT_EQ(*(*session)->readLine(), "mcp:hi\n");

    EXPECT_EQ(testing::rawExchange(request("stop")), infoLine());
    EXPECT_TRUE(service_->join());
    char buffer[16];
    EXPECT_EQ(*(*session)->read(buffer), 0u);
    EXPECT_TRUE(*pauseMarkerExists(home_.serviceDirectory() + "/paused"));
    EXPECT_FALSE(fs::exists(info_.endpoint));
    std::lock_guard lock(world_->mu);
    EXPECT_EQ(world_->closed, 1);
}

TEST_F(ServiceTest, RefusesAsBusyWhatNoThreadCanServeAndGoesOnAccepting) {
    start();
    struct Restore {
        ~Restore() { threadpool::testhooks::noThreads = false; }
    } restore;
    threadpool::testhooks::noThreads = true;
    // A session that would last for hours is refused at once, and the next
    // clients are still answered.
    auto session = dial(Context::background(), info_.endpoint, 500ms);
    ASSERT_TRUE(session);
    (*session)->setDeadline(std::chrono::steady_clock::now() + 20s);
    (void)(*session)->writeAll(request("connect", local(root_ + "/data"), "mcp") + frame("hi\n"));
    EXPECT_EQ(*(*session)->readLine(), errorLine("native_service_busy", 503));
    for (int i = 0; i < 2; ++i) {
        auto refused = Status(Context::background());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), "native_service_busy");
        EXPECT_EQ(refused.error().status(), 503);
    }
    threadpool::testhooks::noThreads = false;
    auto served = Status(Context::background());
    ASSERT_TRUE(served) << served.error().text();
    EXPECT_EQ(served->endpoint, info_.endpoint);
}

// A profile whose queued deliveries no thread can start taking is refused
// as busy, and the service goes on: the next connection to it starts them.
TEST_F(ServiceTest, RefusesAsBusyAProfileWhoseIngressNoThreadCanStart) {
    struct Restore {
        ~Restore() { threadpool::testhooks::noThreads = false; }
    } restore;
    ServiceHooks hooks = testing::echoHooks(world_);
    // Threads run out once the connection is served and its profile opened.
    hooks.openProfile = [open = hooks.openProfile](const ProfileRequest& request) {
        auto opened = open(request);
        threadpool::testhooks::noThreads = true;
        return opened;
    };
    start(testing::foregroundOptions(std::move(hooks)));
    const std::string data = root_ + "/data";
    EXPECT_EQ(testing::rawExchange(request("connect", local(data), "mcp") + frame("one\n") + kEndFrame),
              errorLine("native_service_busy", 503));
    {
        std::lock_guard lock(world_->mu);
        EXPECT_TRUE(world_->drained.empty());
    }
    threadpool::testhooks::noThreads = false;
    EXPECT_EQ(testing::rawExchange(request("connect", local(data), "mcp") + frame("one\n") + kEndFrame),
              infoLine() + "mcp:one\n");
    // The same profile, opened once, now has its deliveries taken.
    std::unique_lock lock(world_->mu);
    EXPECT_EQ(world_->opened.size(), 1u);
    lock.unlock();
    for (;;) {
        lock.lock();
        if (!world_->drained.empty()) break;
        lock.unlock();
        std::this_thread::yield();
    }
    EXPECT_EQ(world_->drained.front(), data);
}

TEST_F(ServiceTest, ReportsAPauseMarkerItCannotWrite) {
    start();
    fs::create_directories(home_.serviceDirectory() + "/paused/blocked");
    EXPECT_EQ(testing::rawExchange(request("stop")), errorLine("native_service_pause_failed", 500));
    EXPECT_EQ(testing::rawExchange(request("status")), infoLine());  // still serving
    fs::remove_all(home_.serviceDirectory() + "/paused");
}

TEST_F(ServiceTest, RefusesToStartWhilePausedOrAlreadyRunning) {
    ASSERT_TRUE(paths());
    std::string marker = home_.serviceDirectory() + "/paused";
    ASSERT_TRUE(writePauseMarker(marker));
    ServiceOptions background;
    background.hooks = testing::echoHooks(world_);
    auto paused = runService(Context::background(), background);
    ASSERT_FALSE(paused);
    EXPECT_TRUE(isPaused(paused.error()));

    // A stale socket of an earlier run is replaced; the foreground run removes the marker.
    ASSERT_TRUE(listen(home_.serviceDirectory() + "/service.sock"));
    ASSERT_TRUE(fs::exists(home_.serviceDirectory() + "/service.sock"));
    start();
    EXPECT_FALSE(fs::exists(marker));

    auto second = runService(Context::background(), testing::foregroundOptions(testing::echoHooks(world_)));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "native service already running");
    background.lockWait = 200ms;
    auto late = runService(Context::background(), background);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text(), "native service lock: deadline exceeded");
    EXPECT_EQ(testing::rawExchange(request("status")), infoLine());
}

TEST_F(ServiceTest, StopsInOrderWhenItsContextEnds) {
    start();
    EXPECT_TRUE(service_->stop());
    EXPECT_FALSE(fs::exists(info_.endpoint));
    EXPECT_FALSE(fs::exists(home_.serviceDirectory() + "/paused"));
    auto after = Status(Context::background());
    ASSERT_FALSE(after);
    EXPECT_TRUE(isUnavailableService(after.error()));
}

TEST(Canonical, ResolvesTheLongestExistingPrefix) {
    testing::TempHome home;
    fs::create_directories(home.path() + "/real/sub");
    fs::create_directory_symlink(home.path() + "/real", home.path() + "/link");
    std::string real = fs::canonical(home.path()).string() + "/real";
    struct Case {
        std::string in, out;
    };
    for (const Case& c : {Case{home.path() + "/link/sub", real + "/sub"}, Case{home.path() + "/link/", real},
                          Case{home.path() + "/link/a/b/../c", real + "/a/c"},
                          Case{home.path() + "//link/./missing", real + "/missing"}}) {
        auto got = canonical(c.in);
        ASSERT_TRUE(got) << c.in << ": " << got.error().text();
        EXPECT_EQ(*got, c.out) << c.in;
    }
    for (const std::string& bad : std::vector<std::string>{"", "relative/dir", "./x", std::string("/tmp\0/x", 7)})
        EXPECT_TRUE(canonical(bad).error().is("native_data_directory_must_be_absolute")) << bad;
    std::ofstream(home.path() + "/file") << "x";
    auto throughFile = canonical(home.path() + "/file/below");
    ASSERT_FALSE(throughFile);
    EXPECT_TRUE(hasErrno(throughFile.error(), ENOTDIR));
}

TEST(ConfigurationDigest, IgnoresLayoutAndOrderButNotValues) {
    auto digest = [](std::string_view json, bool ordered = false) {
        auto value = protocol::Parse(json, {.ordered = ordered});
        return *configurationDigest(*value, "/canonical");
    };
    std::string base = digest(R"({"a":1.50,"dataDirectory":"/x","n":{"z":true,"b":[1,2]}})");
    EXPECT_EQ(base.size(), 64u);
    EXPECT_EQ(digest(R"({ "n" : {"b":[1,2],"z":true}, "dataDirectory":"/y/../x", "a":1.50 })"), base);
    EXPECT_EQ(digest(R"({"b":true,"dataDirectory":"/x","a":"t"})", true), digest(R"({"a":"t","b":true})", true));
    EXPECT_NE(digest(R"({"a":1.5,"dataDirectory":"/x","n":{"z":true,"b":[1,2]}})"), base);
    EXPECT_NE(digest(R"({"a":1.50,"dataDirectory":"/x","n":{"z":true,"b":[2,1]}})"), base);
    EXPECT_FALSE(configurationDigest(protocol::Value("text"), "/canonical"));
}

}  // namespace
}  // namespace nimbra::nativebridge
