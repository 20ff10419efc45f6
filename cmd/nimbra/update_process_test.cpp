// "nimbra update" for a new user whose home, XDG directories and temporary
// directory are private: from a local package with the released program, and
// from a signed release site on loopback with the test program that carries
// the site's key.
#include <gtest/gtest.h>
#include <poll.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "cmd/nimbra/process_test_support.h"
#include "cmd/nimbra/update_test_support.h"
#include "protocol/json.h"

namespace nimbra::cli {
namespace {

namespace fs = std::filesystem;
using testing::failedLine;
using testing::TempDirectory;

int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A service of an older kind that knows no hand-over: it answers the status,
// refuses the drain as an unknown action and ends when asked to stop.
class LegacyService {
public:
    LegacyService(const std::string& directory, const std::string& executable) : executable_(executable) {
        fs::create_directories(directory);
        ::chmod(directory.c_str(), 0700);
        socket_ = directory + "/service.sock";
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_.c_str());
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 16);
        thread_ = std::thread([this] { serve(); });
    }
    ~LegacyService() {
        stopping_ = true;
        thread_.join();
        if (listener_ >= 0) close();
    }
    bool stopped() const { return stopped_; }

private:
    void close() {
        ::unlink(socket_.c_str());
        ::close(listener_);
        listener_ = -1;
    }
    std::string info() const {
        return R"({"protocolVersion":1,"instanceId":"legacy","pid":)" + std::to_string(::getpid()) +
               R"(,"endpoint":")" + socket_ + R"(","executable":")" + executable_ +
               R"(","releaseId":"1.0.0","lifecycle":{"mode":"background"}})";
    }
    void serve() {
        while (!stopping_ && listener_ >= 0) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            std::string line;
            char c;
            while (::read(connection, &c, 1) == 1 && c != '\n') line += c;
            auto request = protocol::Parse(line);
            const std::string* action = request ? request->findString("action") : nullptr;
            std::string answer;
            if (action != nullptr && *action == "stop") {
                close();  // nobody serves the socket once the answer is out
                stopped_ = true;
                answer = R"({"info":)" + info() + "}";
            } else if (action != nullptr && *action == "status") {
                answer = R"({"info":)" + info() + "}";
            } else {
                answer = R"({"error":"native_service_action_invalid","status":400})";
            }
            answer += "\n";
            (void)!::write(connection, answer.data(), answer.size());
            ::close(connection);
        }
    }

    std::string executable_;
    std::string socket_;
    int listener_ = -1;
    std::atomic<bool> stopping_ = false, stopped_ = false;
    std::thread thread_;
};

class UpdateCommand : public ::testing::Test {
protected:
    // Packages of three releases of this build, and the archive of 2.0.0. A
    // failure is asserted by each test: failed here, it would make GoogleTest
    // skip the suite's tests instead of failing them.
    static void SetUpTestSuite() {
        packages_ = new TempDirectory("nimbra-update-packages-");
        archive_ = new std::string;
        for (const char* version : {"0.9.0", "1.0.0", "2.0.0"}) {
            auto packaged = cli::testing::packageRelease(package(version), version, packages_->path());
            if (packaged.exitCode != 0) {
                packageFailure_ = "the release package " + std::string(version) + " was not made: " + packaged.err;
                return;
            }
        }
        *archive_ = testing::tarTree(package("2.0.0"));
        if (archive_->empty()) packageFailure_ = "the archive of 2.0.0 was not made";
    }
    void SetUp() override { ASSERT_EQ(packageFailure_, ""); }
    static void TearDownTestSuite() {
        delete archive_;
        delete packages_;
    }
    static std::string package(const std::string& version) { return packages_->path() + "/" + version; }

    UpdateCommand() {
        const std::string r = root_.path();
        fs::create_directories(r + "/home");
        fs::create_directories(r + "/tmp");
        fs::create_directories(r + "/bin");
        env_ = {{"HOME", r + "/home"},
                {"XDG_CONFIG_HOME", r + "/xdg/config"},
                {"XDG_DATA_HOME", r + "/xdg/data"},
                {"XDG_CACHE_HOME", r + "/xdg/cache"},
                {"XDG_STATE_HOME", r + "/xdg/state"},
                {"CODEX_HOME", r + "/hosts/codex"},
                {"OPENCODE_CONFIG_DIR", r + "/hosts/opencode"},
                {"TMPDIR", r + "/tmp"},
                {"PATH", r + "/bin"},
                {"LANG", "C.UTF-8"},
                {"NIMBRA_TEST_RELEASE_ORIGIN", site_.origin()},
                {"NIMBRA_TEST_RELEASE_CA", site_.caFile()},
                {"NIMBRA_TEST_RELEASE_ADDRESS", site_.resolveEntry()}};
    }
    ~UpdateCommand() override {
        // The service, whichever release runs it, ends with the test.
        auto stopped = run(package("1.0.0") + "/nimbra", {"service", "stop"});
        EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
    }

    cli::testing::Finished run(const std::string& binary, const std::vector<std::string>& args) {
        cli::testing::Program p(binary, args, env_);
        return p.finish(std::chrono::seconds(90));
    }
    cli::testing::Finished site(const std::vector<std::string>& args) { return run(NIMBRA_UPDATE_SITE_PROGRAM, args); }

    std::string releasesRoot() const { return root_.path() + "/xdg/data/nimbra/client/releases"; }
    std::size_t releases() const {
        if (!fs::exists(releasesRoot())) return 0;
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(releasesRoot()), fs::directory_iterator()));
    }
    // Staging directories left in the private temporary directory.
    std::size_t stagingLeft() const {
        std::size_t n = 0;
        for (const auto& entry : fs::directory_iterator(root_.path() + "/tmp"))
            n += entry.path().filename().string().starts_with("nimbra-verified-update-");
        return n;
    }

    void install(const std::string& version) {
        auto f = run(package(version) + "/nimbra", {"install", "--host", "cursor"});
        ASSERT_EQ(f.exitCode, 0) << f.out << f.err;
    }
    std::string installedExecutable() const {
        for (const auto& entry : fs::directory_iterator(releasesRoot())) return entry.path().string() + "/nimbra";
        return {};
    }
    void startService() {
        auto f = run(installedExecutable(), {"service", "start"});
        ASSERT_EQ(f.exitCode, 0) << f.err;
    }

    // A report line, parsed.
    static protocol::Value report(const cli::testing::Finished& f) {
        auto value = protocol::Parse(f.out);
        EXPECT_TRUE(value) << f.out;
        return value ? *value : protocol::Value();
    }

    // A sanitized build packs into an archive larger than a release may be,
    // which the site cases cannot serve.
    static bool archiveTooLarge() { return static_cast<int64_t>(archive_->size()) > kUpdateArchiveLimit; }

    static inline TempDirectory* packages_ = nullptr;
    static inline std::string* archive_ = nullptr;
    static inline std::string packageFailure_;
    TempDirectory root_{"nimbra-update-"};
    testing::ReleaseSite site_;
    std::map<std::string, std::string> env_;
};

TEST_F(UpdateCommand, LocalPackageActivatesANewerReleaseAndRefusesAnOlderOne) {
    install("1.0.0");
    const auto before = releases();

    auto preview = run(NIMBRA_BINARY, {"update", "--host", "cursor", "--package-dir", package("2.0.0"), "--dry-run"});
    EXPECT_EQ(preview.exitCode, 0) << preview.err;
    EXPECT_EQ(preview.out,
              R"({"updateState":"preview","previousVersion":"1.0.0","targetVersion":"2.0.0","runningVersion":"",)"
              R"("upgradeAvailable":true})"
              "\n");
    EXPECT_EQ(releases(), before);

    auto older = run(NIMBRA_BINARY, {"update", "--host", "cursor", "--package-dir", package("0.9.0")});
    EXPECT_EQ(older.exitCode, 1);
    EXPECT_EQ(older.out,
              R"({"updateState":"downgrade_blocked","targetVersion":"0.9.0","reason":"native_update_downgrade"})"
              "\n");
    EXPECT_TRUE(RE2::FullMatch(older.err, failedLine("native_update_downgrade"))) << older.err;
    EXPECT_EQ(releases(), before);

    auto updated = run(NIMBRA_BINARY, {"update", "--host", "cursor", "--package-dir", package("2.0.0")});
    EXPECT_EQ(updated.exitCode, 0) << updated.err;
    EXPECT_EQ(
        updated.out,
        R"({"updateState":"activated","previousVersion":"1.0.0","targetVersion":"2.0.0","runningVersion":"2.0.0",)"
        R"("installedVersion":"2.0.0"})"
        "\n");
    EXPECT_EQ(releases(), before + 1);

    // The service now runs 2.0.0, so 1.0.0 is older than the running release too.
    auto again = run(NIMBRA_BINARY, {"update", "--host", "cursor", "--package-dir", package("1.0.0")});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_EQ(report(again).findString("updateState") ? *report(again).findString("updateState") : "",
              "downgrade_blocked");
}

TEST_F(UpdateCommand, AHandOverRefusedForAnOpenChoiceLeavesTheReleaseSelected) {
    install("1.0.0");
    // Without a pointer the host's session stays with the service found running.
    const std::string pointerPath = root_.path() + "/xdg/cache/nimbra/native-service/desired-release.json";
    fs::remove(pointerPath);
    auto env = env_;
    env["NIMBRA_ECHO_PENDING_CHOICES"] = "1";  // in every profile the service opens
    cli::testing::Program old(NIMBRA_ECHO_SERVICE, {}, env);
    for (int i = 0; i < 200 && !run(NIMBRA_BINARY, {"service", "status"}).out.starts_with(R"({"running":true)"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cli::testing::Program host(NIMBRA_BINARY, {"integration-host", "--data-dir", root_.path() + "/host-data"}, env_);
    host.write("before\n");
    ASSERT_EQ(host.readLine(), "host:before\n");

    auto f = run(NIMBRA_BINARY, {"update", "--host", "cursor", "--package-dir", package("2.0.0"), "--restart-legacy"});
    EXPECT_EQ(f.exitCode, 1);
    EXPECT_EQ(f.out, R"({"updateState":"activation_pending","previousVersion":"1.0.0","targetVersion":"2.0.0",)"
                     R"("runningVersion":"","installedVersion":"2.0.0","reason":"native_handover_waiting_choice",)"
                     R"("nextAction":"Finish any pending confirmation or operation, then run the update again."})"
                     "\n");
    EXPECT_TRUE(RE2::FullMatch(f.err, failedLine("native_handover_waiting_choice"))) << f.err;
    const std::string pointer = testing::readFile(pointerPath);
    EXPECT_NE(pointer.find(R"("releaseId":"2.0.0")"), std::string::npos) << pointer;
    host.write("after\n");
    EXPECT_EQ(host.readLine(), "host:after\n");
}

TEST_F(UpdateCommand, RestartLegacyReplacesAServiceThatCannotHandOver) {
    install("1.0.0");
    LegacyService legacy(root_.path() + "/xdg/cache/nimbra/native-service", installedExecutable());

    auto pending = run(NIMBRA_BINARY, {"update", "--host", "cursor", "--package-dir", package("2.0.0")});
    EXPECT_EQ(pending.exitCode, 1);
    EXPECT_EQ(pending.out,
              R"({"updateState":"activation_pending","previousVersion":"1.0.0","targetVersion":"2.0.0",)"
              R"("runningVersion":"1.0.0","installedVersion":"2.0.0","reason":"native_handover_legacy_unsupported",)"
              R"("nextAction":"Finish ongoing work and close old host connections, then run the update with )"
              R"(--restart-legacy."})"
              "\n");
    EXPECT_FALSE(legacy.stopped());

    auto restarted =
        run(NIMBRA_BINARY, {"update", "--host", "cursor", "--package-dir", package("2.0.0"), "--restart-legacy"});
    EXPECT_EQ(restarted.exitCode, 0) << restarted.err;
    EXPECT_EQ(
        restarted.out,
        R"({"updateState":"activated","previousVersion":"2.0.0","targetVersion":"2.0.0","runningVersion":"2.0.0",)"
        R"("installedVersion":"2.0.0"})"
        "\n");
    EXPECT_TRUE(legacy.stopped());
}

TEST_F(UpdateCommand, AnotherDataDirectoryIsRefused) {
    install("1.0.0");
    auto f = run(NIMBRA_BINARY, {"update", "--host", "cursor", "--package-dir", package("2.0.0"), "--data-dir",
                                 root_.path() + "/other"});
    EXPECT_EQ(f.exitCode, 1);
    EXPECT_EQ(f.out, "");
    EXPECT_TRUE(RE2::FullMatch(f.err, failedLine("native_update_profile_changed"))) << f.err;
}

// A program built without a release site has nowhere to ask: its update says
// so with a code of its own and asks nothing of the network, and a person
// reads where an update can still come from. An unreachable site is a check
// failure with the transport's reason.
TEST_F(UpdateCommand, AnUpdateWithoutAReleaseSiteSaysSoAndAnUnreachableOneIsACheckFailure) {
    install("1.0.0");
    const std::string unreachable = "download /release.json: ";
    const std::string missing = "native_update_source_missing";
    struct Case {
        std::string name, program, origin, reason;
    };
    const std::string built = NIMBRA_UPDATE_ORIGIN;
    const std::vector<Case> cases = {
        {"no site", NIMBRA_UPDATE_SITE_PROGRAM, "", missing},
        {"a closed port", NIMBRA_UPDATE_SITE_PROGRAM, "https://127.0.0.1:" + std::to_string(cli::testing::closedPort()),
         unreachable},
        {"the official site of this build", NIMBRA_BINARY, "", built.empty() ? missing : unreachable},
    };
    const auto site = env_;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env_["NIMBRA_TEST_RELEASE_ORIGIN"] = c.origin;
        auto f = run(c.program, {"update", "--host", "cursor"});
        EXPECT_EQ(f.exitCode, 1) << f.out;
        auto value = report(f);
        ASSERT_NE(value.findString("updateState"), nullptr) << f.out;
        EXPECT_EQ(*value.findString("updateState"), "check_failed");
        EXPECT_EQ(*value.findString("targetVersion"), "");
        EXPECT_TRUE(value.findString("reason")->starts_with(c.reason)) << f.out;
        if (c.reason == missing) {
            EXPECT_TRUE(RE2::FullMatch(f.err, cli::testing::failedLine(missing))) << f.err;
            auto shown = cli::testing::onTerminal(c.program, {"update", "--host", "cursor"}, env_);
            EXPECT_EQ(shown.exitCode, 1);
            EXPECT_NE(shown.out.find("澄屿更新未完成。 此版本没有配置更新来源，无法从网站更新；可使用 update "
                                     "--package-dir 指定发布包更新。"),
                      std::string::npos)
                << shown.out;
        }
        EXPECT_EQ(stagingLeft(), 0u);
        env_ = site;
    }
    EXPECT_TRUE(site_.requests().empty());
}

TEST_F(UpdateCommand, TheSiteHandsARunningServiceOverToItsNewerRelease) {
    if (archiveTooLarge()) GTEST_SKIP() << "the packaged build is larger than a release archive may be";
    install("1.0.0");
    startService();
    const auto before = releases();
    testing::publishRelease(site_, "2.0.0", *archive_, unixNow());

    auto preview = site({"update", "--host", "cursor", "--dry-run"});
    EXPECT_EQ(preview.exitCode, 0) << preview.err;
    EXPECT_EQ(preview.out,
              R"({"updateState":"preview","previousVersion":"1.0.0","targetVersion":"2.0.0","runningVersion":"1.0.0",)"
              R"("upgradeAvailable":true})"
              "\n");
    for (const auto& path : site_.requests()) EXPECT_EQ(path, "/release.json");

    auto updated = site({"update", "--host", "cursor"});
    EXPECT_EQ(updated.exitCode, 0) << updated.out << updated.err;
    EXPECT_EQ(
        updated.out,
        R"({"updateState":"activated","previousVersion":"1.0.0","targetVersion":"2.0.0","runningVersion":"2.0.0",)"
        R"("installedVersion":"2.0.0"})"
        "\n");
    EXPECT_EQ(releases(), before + 1);
    EXPECT_EQ(stagingLeft(), 0u);

    site_.clear();
    testing::publishRelease(site_, "2.0.0", *archive_, unixNow());
    auto current = site({"update", "--host", "cursor"});
    EXPECT_EQ(current.exitCode, 0) << current.err;
    EXPECT_EQ(
        current.out,
        R"({"updateState":"up_to_date","previousVersion":"2.0.0","targetVersion":"2.0.0","runningVersion":"2.0.0"})"
        "\n");
    EXPECT_EQ(site_.requests(), std::vector<std::string>{"/release.json"});
}

TEST_F(UpdateCommand, TheSameReleaseOnThePausedOrMovedServiceIsNotDownloaded) {
    if (archiveTooLarge()) GTEST_SKIP() << "the packaged build is larger than a release archive may be";
    install("1.0.0");
    testing::publishRelease(site_, "1.0.0", *archive_, unixNow());
    // The install selected its release; a stopped service stays paused.
    auto stopped = run(installedExecutable(), {"service", "stop"});
    ASSERT_EQ(stopped.exitCode, 0);
    auto paused = site({"update", "--host", "cursor"});
    EXPECT_EQ(paused.exitCode, 0) << paused.err;
    EXPECT_EQ(paused.out, R"({"updateState":"installed_not_running","previousVersion":"1.0.0","targetVersion":"1.0.0",)"
                          R"("runningVersion":""})"
                          "\n");

    // A pointer on another release is moved back to the installed one.
    const std::string pointer = root_.path() + "/xdg/cache/nimbra/native-service/desired-release.json";
    testing::writeFile(pointer, R"({"executable":")" + package("0.9.0") + R"(/nimbra","releaseId":"0.9.0"})");
    auto moved = site({"update", "--host", "cursor"});
    EXPECT_EQ(moved.exitCode, 0) << moved.err;
    EXPECT_EQ(
        moved.out,
        R"({"updateState":"activated","previousVersion":"1.0.0","targetVersion":"1.0.0","runningVersion":"1.0.0"})"
        "\n");
    EXPECT_NE(testing::readFile(pointer).find(installedExecutable()), std::string::npos);
    for (const auto& path : site_.requests()) EXPECT_EQ(path, "/release.json");
}

TEST_F(UpdateCommand, TheSameReleaseIsAppliedToOpenCodeAgain) {
    if (archiveTooLarge()) GTEST_SKIP() << "the packaged build is larger than a release archive may be";
    auto installed = run(package("1.0.0") + "/nimbra", {"install", "--host", "opencode"});
    ASSERT_EQ(installed.exitCode, 0) << installed.err;
    // No OpenCode on PATH: the first layout, which every released OpenCode reads.
    const std::string plugin = root_.path() + "/hosts/opencode/nimbra-native.tui.mjs";
    ASSERT_TRUE(fs::exists(plugin));
    fs::remove(plugin);
    testing::publishRelease(site_, "1.0.0", *archive_, unixNow());

    auto f = site({"update", "--host", "opencode"});
    EXPECT_EQ(f.exitCode, 0) << f.err;
    EXPECT_EQ(
        f.out,
        R"({"updateState":"activated","previousVersion":"1.0.0","targetVersion":"1.0.0","runningVersion":"1.0.0",)"
        R"("hostConfigured":true})"
        "\n");
    EXPECT_TRUE(fs::exists(plugin));
    for (const auto& path : site_.requests()) EXPECT_EQ(path, "/release.json");
}

// One way the site can be wrong, and what the update says about it.
struct Tamper {
    std::string name;
    std::function<void(testing::ReleaseSite&, const std::string& origin, int64_t now)> apply;
    std::string reason;
    std::string state = "download_or_verification_failed";
};

std::string prefixOf(const std::string& version) {
    return "/downloads/native/" + version + "/" + updateArchiveName(version);
}

// Serves a signed manifest of payload (as a value the case edits) for 2.0.0.
void resign(testing::ReleaseSite& site, const std::string& header, const protocol::Value& payload) {
    site.serve(prefixOf("2.0.0") + ".jws", testing::signRelease(header, *protocol::Encode(payload)));
}

protocol::Value manifestOf(const std::string& origin, const std::string& archive, int64_t now) {
    return testing::releaseManifest(origin, "2.0.0", archive, R"({"accepted":true})", now - 60, now + 86400);
}

// Publishes an archive of the named files (made in a scratch directory by
// prepare) in place of the release.
void publishArchive(testing::ReleaseSite& site, int64_t now, const std::function<void(const std::string&)>& prepare,
                    const std::vector<std::string>& names, const std::string& extra = "") {
    TempDirectory scratch("nimbra-update-entries-");
    prepare(scratch.path());
    testing::publishRelease(site, "2.0.0", testing::tarFiles(scratch.path(), names, extra), now);
}

void oneFile(const std::string& dir) {
    testing::writeFile(dir + "/x", "x");
}

protocol::Value& keyDocumentMember(protocol::Value& document, const std::string& name) {
    return document.object().at(name);
}

// The tamper table, run in two halves: the site's documents, and archive
// entries that may not be unpacked.
class UpdateTamper : public UpdateCommand {
protected:
    void runTampers(bool entries) {
        install("1.0.0");
        const auto before = releases();
        const std::string& archive = *archive_;
        const std::string keysPath = "/releases/keys.json";
        auto keys = [&](const std::function<void(protocol::Value&)>& edit) {
            return [=](testing::ReleaseSite& site, const std::string& origin, int64_t now) {
                auto document = testing::keyDocument(origin, now - 3600, now + 90 * 86400);
                edit(document);
                site.serve(keysPath, *protocol::Encode(document));
            };
        };
        auto manifest = [&](const std::function<void(protocol::Value&)>& edit) {
            return [=](testing::ReleaseSite& site, const std::string& origin, int64_t now) {
                auto payload = manifestOf(origin, archive, now);
                edit(payload);
                resign(site, testing::releaseHeader(), payload);
            };
        };
        auto archiveOf = [](std::function<void(const std::string&)> prepare, std::vector<std::string> names,
                            std::string extra = "") {
            return [=](testing::ReleaseSite& site, const std::string&, int64_t now) {
                publishArchive(site, now, prepare, names, extra);
            };
        };
        const std::string entryInvalid = "native_update_archive_entry_invalid";
        const std::vector<Tamper> cases = {
            {"flipped archive byte",
             [&](testing::ReleaseSite& site, const std::string&, int64_t) {
                 std::string bad = archive;
                 bad[bad.size() / 2] ^= 1;
                 site.serve(prefixOf("2.0.0"), bad);
             },
             "native_update_package_digest_invalid"},
            {"flipped report byte",
             [](testing::ReleaseSite& site, const std::string&, int64_t) {
                 site.serve(prefixOf("2.0.0") + ".report.json", R"({"accepted":tru3})");
             },
             "native_update_package_digest_invalid"},
            {"four-member header",
             [&](testing::ReleaseSite& site, const std::string& origin, int64_t now) {
                 resign(site, R"({"alg":"EdDSA","typ":"nimbra-release+jws","kid":"nimbra-test-release","x":"y"})",
                        manifestOf(origin, archive, now));
             },
             "native_update_signature_invalid"},
            {"numeric header member",
             [&](testing::ReleaseSite& site, const std::string& origin, int64_t now) {
                 resign(site, R"({"alg":"EdDSA","typ":"nimbra-release+jws","kid":7})",
                        manifestOf(origin, archive, now));
             },
             "native_update_signature_invalid"},
            {"flipped signature",
             [&](testing::ReleaseSite& site, const std::string& origin, int64_t now) {
                 std::string jws = testing::signRelease(testing::releaseHeader(),
                                                        *protocol::Encode(manifestOf(origin, archive, now)));
                 jws[jws.size() - 5] = jws[jws.size() - 5] == 'A' ? 'B' : 'A';
                 site.serve(prefixOf("2.0.0") + ".jws", jws);
             },
             "native_update_signature_invalid"},
            {"kid twice in keys", keys([](protocol::Value& d) {
                 auto& list = keyDocumentMember(d, "keys").array();
                 list.push_back(list.front());
             }),
             "native_update_signing_key_unavailable"},
            {"kid twice in validity", keys([](protocol::Value& d) {
                 auto& list = keyDocumentMember(d, "validity").array();
                 list.push_back(list.front());
             }),
             "native_update_signing_key_unavailable"},
            {"revoked missing", keys([](protocol::Value& d) {
                 keyDocumentMember(d, "validity").array().front().object().erase("revoked");
             }),
             "native_update_signing_key_unavailable"},
            {"revoked true", keys([](protocol::Value& d) {
                 keyDocumentMember(d, "validity").array().front().object()["revoked"] = true;
             }),
             "native_update_signing_key_unavailable"},
            {"another publisher",
             keys([](protocol::Value& d) { keyDocumentMember(d, "publisher") = "https://x.test"; }),
             "native_update_signing_key_unavailable"},
            {"bytes 0", manifest([](protocol::Value& m) { m.object()["package"].object()["bytes"] = 0; }),
             "native_update_signed_release_invalid"},
            {"bytes 64 MiB + 1",
             manifest([](protocol::Value& m) { m.object()["package"].object()["bytes"] = 67108865; }),
             "native_update_signed_release_invalid"},
            {"window of 30 days and a second", manifest([](protocol::Value& m) {
                 const int64_t issued = std::stoll(m.object()["issuedAt"].number().text);
                 m.object()["expiresAt"] = issued + 2592001;
             }),
             "native_update_signed_release_invalid"},
            {"../x", archiveOf(oneFile, {"x"}, "-P --transform 's|^x$|../x|'"), entryInvalid},
            {"/x", archiveOf(oneFile, {"x"}, "-P --transform 's|^x$|/x|'"), entryInvalid},
            {"a//b", archiveOf(oneFile, {"x"}, "--transform 's|^x$|a//b|'"), entryInvalid},
            {"a\\b", archiveOf(oneFile, {"x"}, "--transform 's|^x$|a\\\\b|'"), entryInvalid},
            {"c:x", archiveOf(oneFile, {"x"}, "--transform 's|^x$|c:x|'"), entryInvalid},
            {"a directory", archiveOf([](const std::string& d) { fs::create_directories(d + "/dir"); }, {"dir"}),
             entryInvalid},
            {"a symbolic link",
             archiveOf([](const std::string& d) { fs::create_symlink("target", d + "/link"); }, {"link"}),
             entryInvalid},
            {"a hard link",
             archiveOf(
                 [](const std::string& d) {
                     oneFile(d);
                     fs::create_hard_link(d + "/x", d + "/y");
                 },
                 {"x", "y"}),
             entryInvalid},
            {"10,001 files",
             archiveOf(
                 [](const std::string& d) {
                     for (int i = 0; i <= 10000; ++i) testing::writeFile(d + "/f" + std::to_string(i), "");
                 },
                 [] {
                     std::vector<std::string> names;
                     for (int i = 0; i <= 10000; ++i) names.push_back("f" + std::to_string(i));
                     return names;
                 }()),
             entryInvalid},
            {"a 302 for the index",
             [](testing::ReleaseSite& site, const std::string&, int64_t) { site.serve("/release.json", "", 302); },
             "download /release.json: HTTP 302", "check_failed"},
            {"a key document over its limit",
             [](testing::ReleaseSite& site, const std::string&, int64_t) {
                 site.serve("/releases/keys.json", std::string(16385, ' '));
             },
             "native_update_download_too_large"},
            {"an archive of another version",
             [](testing::ReleaseSite& site, const std::string&, int64_t now) {
                 testing::publishRelease(site, "2.0.0", testing::tarTree(package("0.9.0")), now);
             },
             "native_update_package_version_mismatch", "package_version_mismatch"},
        };
        for (const Tamper& c : cases) {
            if ((c.reason == entryInvalid) != entries) continue;
            SCOPED_TRACE(c.name);
            site_.clear();
            const int64_t now = unixNow();
            testing::publishRelease(site_, "2.0.0", archive, now);
            c.apply(site_, site_.origin(), now);
            auto f = site({"update", "--host", "cursor"});
            EXPECT_EQ(f.exitCode, 1) << f.out << f.err;
            std::string shown = c.state == "check_failed" ? "" : "2.0.0";
            EXPECT_EQ(f.out, R"({"updateState":")" + c.state + R"(","targetVersion":")" + shown + R"(","reason":")" +
                                 c.reason + "\"}\n");
            EXPECT_EQ(releases(), before);
            EXPECT_EQ(stagingLeft(), 0u);
            if (c.name.starts_with("bytes")) {
                for (const auto& path : site_.requests())
                    EXPECT_FALSE(path.ends_with(".report.json") || path.ends_with(".tgz")) << path;
            }
        }
    }
};

TEST_F(UpdateTamper, TamperedDocumentsFailWithoutTrace) {
    if (archiveTooLarge()) GTEST_SKIP() << "the packaged build is larger than a release archive may be";
    runTampers(false);
    const auto before = releases();
    // An older release on the site is no update.
    site_.clear();
    testing::publishRelease(site_, "0.9.0", testing::tarTree(package("0.9.0")), unixNow());
    auto older = site({"update", "--host", "cursor"});
    EXPECT_EQ(older.exitCode, 1);
    EXPECT_EQ(older.out,
              R"({"updateState":"downgrade_blocked","targetVersion":"0.9.0","reason":"native_update_downgrade"})"
              "\n");
    EXPECT_EQ(releases(), before);
}

TEST_F(UpdateTamper, ArchiveEntriesThatMayNotBeUnpackedFailWithoutTrace) {
    runTampers(true);
}

}  // namespace
}  // namespace nimbra::cli
