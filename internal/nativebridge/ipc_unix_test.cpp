#include "nativebridge/ipc_unix.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "nativebridge/service_test_support.h"
#include "privateplace/place_cases_test_support.h"
#include "tests/support/missing_component.h"

namespace nimbra::nativebridge {
namespace {

namespace fs = std::filesystem;
constexpr uid_t kOtherUser = 54321;

// A directory whose "service.sock" path is exactly socketLength bytes long.
std::string directoryForSocketLength(const std::string& base, std::size_t socketLength) {
    std::size_t dirLength = socketLength - std::string("/service.sock").size();
    std::string dir = base + "/";
    dir += std::string(dirLength - dir.size(), 'd');
    fs::create_directories(dir);
    return dir;
}

void makeSocketFile(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);  // the file stays: a stale socket
}

TEST(SocketPath, KeepsServiceSocketBelowTheLimitAndMovesLongerOnesToAShortDirectory) {
    testing::TempHome home;
    std::string at107 = directoryForSocketLength(home.path() + "/a", 107);
    auto direct = endpoint(at107);
    ASSERT_TRUE(direct) << direct.error().text();
    EXPECT_EQ(*direct, at107 + "/service.sock");
    EXPECT_EQ(direct->size(), 107u);

    std::string at108 = directoryForSocketLength(home.path() + "/b", 108);
    std::string temporaryRoot = home.path() + "/tmp";
    fs::create_directories(temporaryRoot);
    auto moved = endpointUnder(at108, temporaryRoot);
    ASSERT_TRUE(moved) << moved.error().text();
    std::string prefix = temporaryRoot + "/nimbra-native-" + std::to_string(::getuid()) + "-";
    ASSERT_TRUE(moved->starts_with(prefix)) << *moved;
    std::string digest = moved->substr(prefix.size(), 32);
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(moved->substr(prefix.size() + 32), "/service.sock");
    struct stat st {};
    ASSERT_EQ(::lstat(dirName(*moved).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Stable for the same directory, different for another one.
    EXPECT_EQ(*endpointUnder(at108, temporaryRoot), *moved);
    std::string other = directoryForSocketLength(home.path() + "/c", 110);
    EXPECT_NE(*endpointUnder(other, temporaryRoot), *moved);

    // A temporary root so long that the short path is too long as well.
    std::string deep = home.path() + "/" + std::string(100, 't');
    fs::create_directories(deep);
    auto tooLong = endpointUnder(at108, deep);
    ASSERT_FALSE(tooLong);
    EXPECT_TRUE(tooLong.error().text().starts_with("native service socket path exceeds platform limit: "));
}

TEST(SocketPath, RefusesASymbolicLinkInPlaceOfTheShortDirectory) {
    testing::TempHome home;
    std::string at108 = directoryForSocketLength(home.path() + "/b", 108);
    std::string temporaryRoot = home.path() + "/tmp";
    fs::create_directories(temporaryRoot + "/elsewhere");
    auto first = endpointUnder(at108, temporaryRoot);
    ASSERT_TRUE(first);
    fs::remove_all(dirName(*first));
    fs::create_directory_symlink(temporaryRoot + "/elsewhere", dirName(*first));
    auto refused = endpointUnder(at108, temporaryRoot);
    ASSERT_FALSE(refused);
    // A code of its own, and a reason that names the directory and the way out.
    EXPECT_EQ(refused.error().code(), kSocketDirectoryNotPrivate);
    EXPECT_EQ(refused.error().status(), 403);
    EXPECT_EQ(refused.error().reason(), "the short socket directory " + dirName(*first) +
                                            " is not a directory of this user; have it removed, or choose a shorter "
                                            "XDG_CACHE_HOME so that the socket fits in the cache directory: "
                                            "invalid native service directory");

    if (::getuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
    fs::remove(dirName(*first));
    fs::create_directory(dirName(*first));
    ASSERT_EQ(::chown(dirName(*first).c_str(), kOtherUser, kOtherUser), 0);
    auto taken = endpointUnder(at108, temporaryRoot);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().code(), kSocketDirectoryNotPrivate);
    EXPECT_TRUE(taken.error().reason().ends_with(": native service directory owner mismatch"))
        << taken.error().reason();
}

TEST(ServiceDirectory, IsCreatedPrivateInTheCacheDirectoryAndRechecked) {
    testing::TempHome home;
    auto dirs = paths();
    ASSERT_TRUE(dirs) << dirs.error().text();
    EXPECT_EQ(dirs->directory, home.serviceDirectory());
    EXPECT_EQ(dirs->socket, home.serviceDirectory() + "/service.sock");
    EXPECT_EQ(dirs->pauseMarker, home.serviceDirectory() + "/paused");
    ::chmod(dirs->directory.c_str(), 0755);
    ASSERT_TRUE(paths());
    struct stat st {};
    ::lstat(dirs->directory.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    ::setenv("XDG_CACHE_HOME", "relative/cache", 1);
    EXPECT_FALSE(paths());
}

// The home's locator, and the directory a first process records in it.
std::string locatorOf(const testing::TempHome& home) {
    return home.path() + "/home/.cache/nimbra/native-service/service-directory";
}

TEST(ServiceDirectory, IsOnePerHomeWhateverCacheDirectoryALaterProcessIsGiven) {
    // Without XDG_CACHE_HOME the cache is ".cache" in the home directory.
    {
        testing::TempHome home;
        ::unsetenv("XDG_CACHE_HOME");
        auto fromHome = paths();
        ASSERT_TRUE(fromHome) << fromHome.error().text();
        EXPECT_EQ(fromHome->directory, home.path() + "/home/.cache/nimbra/native-service");
        ::setenv("XDG_CACHE_HOME", (home.path() + "/cache").c_str(), 1);
        EXPECT_EQ(paths()->directory, fromHome->directory);
    }
    // The first process names the directory; a host that passes its server no
    // XDG_CACHE_HOME, or another one, finds the same one, and its socket.
    testing::TempHome home;
    auto first = paths();
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->directory, home.serviceDirectory());
    EXPECT_EQ(fs::status(locatorOf(home)).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    for (const char* cache : {static_cast<const char*>(nullptr), "/elsewhere"}) {
        if (cache == nullptr) ::unsetenv("XDG_CACHE_HOME");
        else ::setenv("XDG_CACHE_HOME", (home.path() + cache).c_str(), 1);
        auto later = paths();
        ASSERT_TRUE(later) << later.error().text();
        EXPECT_EQ(later->directory, first->directory) << (cache ? cache : "no XDG_CACHE_HOME");
        EXPECT_EQ(later->socket, first->socket);
        EXPECT_EQ(serviceDirectory().value_or(""), first->directory);
    }
    EXPECT_FALSE(fs::exists(home.path() + "/elsewhere"));
}

TEST(ServiceDirectory, FirstProcessesStartedTogetherAgreeOnOneDirectory) {
    testing::TempHome home;
    constexpr int kProcesses = 8;
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    for (int i = 0; i < kProcesses; ++i) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::setenv("XDG_CACHE_HOME", (home.path() + "/cache-" + std::to_string(i)).c_str(), 1);
            auto dirs = paths();
            std::string line = (dirs ? dirs->directory : "failed: " + dirs.error().text()) + "\n";
            (void)!::write(pipeFds[1], line.data(), line.size());
            std::_Exit(0);
        }
    }
    ::close(pipeFds[1]);
    std::string answers;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) answers.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    while (::wait(nullptr) > 0) {
    }
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = answers.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(answers.substr(at, end - at));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kProcesses)) << answers;
    for (const auto& line : lines) EXPECT_EQ(line, lines.front()) << answers;
    std::ifstream recorded(locatorOf(home));
    std::string named;
    std::getline(recorded, named);
    EXPECT_EQ(named, lines.front());
    // No temporary file of the recording is left.
    for (const auto& entry : fs::directory_iterator(dirName(locatorOf(home))))
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
}

TEST(ServiceDirectory, RefusesALocatorItDidNotWriteAndIgnoresOneOutsideAPrivateDirectory) {
    const std::string refused = "invalid native service directory locator";
    struct Case {
        std::string what;
        std::function<void(const std::string& locator, const std::string& root)> make;
    };
    const std::vector<Case> cases = {
        {"a relative path", [](const std::string& l, const std::string&) { std::ofstream(l) << "relative/dir\n"; }},
        {"no line end", [](const std::string& l, const std::string& r) { std::ofstream(l) << r + "/cache"; }},
        {"a path not clean", [](const std::string& l, const std::string& r) { std::ofstream(l) << r + "/a/../b\n"; }},
        {"two lines", [](const std::string& l, const std::string& r) { std::ofstream(l) << r + "/a\n" + r + "/b\n"; }},
        {"a link", [](const std::string& l, const std::string& r) {
             std::ofstream(r + "/target") << r + "/cache\n";
             fs::create_symlink(r + "/target", l);
         }},
        {"a directory", [](const std::string& l, const std::string&) { fs::create_directory(l); }},
    };
    for (const Case& c : cases) {
        testing::TempHome home;
        fs::create_directories(dirName(locatorOf(home)));
        c.make(locatorOf(home), home.path());
        auto dirs = paths();
        ASSERT_FALSE(dirs) << c.what;
        EXPECT_NE(dirs.error().text().find(refused), std::string::npos) << c.what << ": " << dirs.error().text();
        EXPECT_EQ(dirs.error().code(), kServiceDirectoryLocatorInvalid) << c.what;
        EXPECT_NE(dirs.error().text().find(locatorOf(home)), std::string::npos) << dirs.error().text();
    }
    // A locator in a home cache directory of another user is not read: the
    // environment's directory is used.
    if (::getuid() != 0) NIMBRA_MISSING_COMPONENT("giving a directory to another user needs root");
    testing::TempHome home;
    fs::create_directories(dirName(locatorOf(home)));
    std::ofstream(locatorOf(home)) << home.path() + "/theirs\n";
    ASSERT_EQ(::chown(dirName(locatorOf(home)).c_str(), kOtherUser, kOtherUser), 0);
    auto dirs = paths();
    ASSERT_TRUE(dirs) << dirs.error().text();
    EXPECT_EQ(dirs->directory, home.serviceDirectory());
    EXPECT_EQ(serviceDirectory().value_or(""), home.serviceDirectory());
    ASSERT_EQ(::chown(dirName(locatorOf(home)).c_str(), ::getuid(), ::getgid()), 0);
    ASSERT_EQ(::chown(locatorOf(home).c_str(), kOtherUser, kOtherUser), 0);
    auto theirs = paths();
    ASSERT_FALSE(theirs);
    EXPECT_NE(theirs.error().text().find(refused), std::string::npos) << theirs.error().text();
}

// The shared table of places: a service directory below folders and links
// of others.
TEST(ServiceDirectory, JudgesTheFoldersAndLinksOnTheWayAsTheSharedTableOfPlacesSays) {
    privateplace::test::judgePlaceCases("service", [](const std::string& dir) -> std::optional<std::string> {
        auto r = checkServicePlace(dir, "mend it");
        if (r) return std::nullopt;
        EXPECT_EQ(r.error().code(), kServiceDirectoryNotPrivate) << r.error().text();
        return r.error().text();
    });
}

// A recorded service folder another user takes (a shared temporary folder
// cleaned, that user making it first) never blocks the person: the home's own
// directory serves, and the locator names it from then on.
TEST(ServiceDirectory, ARecordedFolderAnotherUserTookGivesWayToTheHomesOwn) {
    if (::getuid() != 0) NIMBRA_MISSING_COMPONENT("giving a directory to another user needs root");
    testing::TempHome home;
    const std::string shared = home.path() + "/shared";
    fs::create_directories(shared);
    ::chmod(shared.c_str(), 01777);
    ::setenv("XDG_CACHE_HOME", shared.c_str(), 1);
    auto first = paths();
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_EQ(first->directory, shared + "/nimbra/native-service");
    const std::string own = home.path() + "/home/.cache/nimbra/native-service";
    for (const bool withTheirFolder : {true, false}) {
        SCOPED_TRACE(withTheirFolder ? "their folder in the way" : "their link in the way");
        // The clean, and the other user first.
        fs::remove_all(shared + "/nimbra");
        std::ofstream(locatorOf(home)) << shared << "/nimbra/native-service\n";
        if (withTheirFolder) {
            fs::create_directories(shared + "/nimbra/native-service");
            ASSERT_EQ(::chown((shared + "/nimbra").c_str(), kOtherUser, kOtherUser), 0);
            ASSERT_EQ(::chown((shared + "/nimbra/native-service").c_str(), kOtherUser, kOtherUser), 0);
        } else {
            fs::create_directories(home.path() + "/theirs/native-service");
            fs::create_directory_symlink(home.path() + "/theirs", shared + "/nimbra");
            ASSERT_EQ(::lchown((shared + "/nimbra").c_str(), kOtherUser, kOtherUser), 0);
        }
        for (const bool fromOwnCache : {false, true}) {
            if (fromOwnCache) ::unsetenv("XDG_CACHE_HOME");
            auto again = serviceDirectory();
            ASSERT_TRUE(again) << again.error().text();
            EXPECT_EQ(*again, own);
            auto dirs = paths();
            ASSERT_TRUE(dirs) << dirs.error().text();
            EXPECT_EQ(dirs->directory, own);
            EXPECT_EQ(dirs->socket, own + "/service.sock");
            std::ifstream in(locatorOf(home));
            std::string recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(recorded, own + "\n");
            ::setenv("XDG_CACHE_HOME", shared.c_str(), 1);
        }
        EXPECT_TRUE(fs::is_empty(home.path() + (withTheirFolder ? "/shared/nimbra/native-service" : "/theirs/native-service")));
        fs::remove_all(shared + "/nimbra");
    }
    // A home whose own cache another user may change is refused, with the fix.
    ::unsetenv("XDG_CACHE_HOME");
    fs::remove(locatorOf(home));
    ASSERT_EQ(::chmod((home.path() + "/home").c_str(), 0777), 0);
    auto refused = paths();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), kServiceDirectoryNotPrivate);
    EXPECT_NE(refused.error().text().find("set HOME to a directory of your own"), std::string::npos) << refused.error().text();
}

// The shared table of where the service directory is found, which the
// hooks' direct road follows too: the locator, the environment, the rule.
TEST(ServiceDirectory, IsFoundAsTheSharedTableOfLocatorsSays) {
    const auto table = privateplace::test::tableOf("service-directory/locator-cases.json");
    for (const protocol::Value& c : table.find("cases")->array()) {
        if (privateplace::test::needsRoot(*c.find("layout"))) continue;
        SCOPED_TRACE(*c.findString("name"));
        testing::TempHome isolated;
        privateplace::test::Layout layout(*c.find("layout"));
        const std::string& root = layout.root();
        ::setenv("HOME", (root + "/home").c_str(), 1);
        if (const std::string* cache = c.findString("cache"))
            ::setenv("XDG_CACHE_HOME", privateplace::test::replacedAll(*cache, "<R>", root).c_str(), 1);
        else
            ::unsetenv("XDG_CACHE_HOME");
        auto found = serviceDirectory();
        if (const std::string* directory = c.findString("directory")) {
            ASSERT_TRUE(found) << found.error().text();
            EXPECT_EQ(*found, privateplace::test::replacedAll(*directory, "<R>", root));
        } else {
            EXPECT_FALSE(found) << *found;
        }
    }
}

TEST(ServiceDirectory, RefusesLinksFilesAndDirectoriesOfOtherUsers) {
    testing::TempHome home;
    fs::create_directories(home.path() + "/real");
    fs::create_directory_symlink(home.path() + "/real", home.path() + "/link");
    std::ofstream(home.path() + "/file") << "x";
    struct Case {
        std::string path;
        std::string error;
    };
    for (const Case& c : {Case{home.path() + "/link", "invalid native service directory"},
                          Case{home.path() + "/file", "invalid native service directory"}}) {
        auto r = secureDirectory(c.path);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().text(), c.error);
    }
    if (::getuid() != 0) NIMBRA_MISSING_COMPONENT("giving a directory to another user needs root");
    fs::create_directories(home.path() + "/theirs");
    ASSERT_EQ(::chown((home.path() + "/theirs").c_str(), kOtherUser, kOtherUser), 0);
    auto r = secureDirectory(home.path() + "/theirs");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "native service directory owner mismatch");
}

TEST(Socket, ListenReplacesAStaleSocketAndRefusesOtherFiles) {
    testing::TempHome home;
    std::string path = home.path() + "/service.sock";

    // Missing: listen proceeds, dial is "unavailable".
    auto missing = dial(Context::background(), path, std::chrono::milliseconds(100));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(isUnavailable(missing.error()));

    // A stale socket nobody serves: dial is "unavailable", listen replaces it.
    makeSocketFile(path);
    auto refused = dial(Context::background(), path, std::chrono::milliseconds(100));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(isUnavailable(refused.error())) << refused.error().text();
    auto listener = listen(path);
    ASSERT_TRUE(listener) << listener.error().text();
    auto served = dial(Context::background(), path, std::chrono::milliseconds(500));
    EXPECT_TRUE(served) << served.error().text();
    cleanupEndpoint(path);
    EXPECT_FALSE(fs::exists(path));

    // A regular file is never removed or dialled.
    std::ofstream(path) << "not a socket";
    auto listened = listen(path);
    auto dialled = dial(Context::background(), path, std::chrono::milliseconds(100));
    ASSERT_FALSE(listened);
    ASSERT_FALSE(dialled);
    for (const auto& r : {listened.error(), dialled.error()}) {
        EXPECT_EQ(r.text(), "invalid native service socket owner or type");
        EXPECT_FALSE(isUnavailable(r));
    }
    cleanupEndpoint(path);
    EXPECT_TRUE(fs::exists(path));
}

TEST(Socket, IsPrivateWhateverTheUmaskAndServesOnlyItsOwnUser) {
    testing::TempHome home;
    std::string path = home.path() + "/service.sock";
    mode_t before = ::umask(0);
    auto listener = listen(path);
    ::umask(before);
    ASSERT_TRUE(listener) << listener.error().text();
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto mine = dial(Context::background(), path, std::chrono::milliseconds(500));
    ASSERT_TRUE(mine);
    int accepted = ::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    EXPECT_TRUE(checkPeer(accepted));
    ::close(accepted);

    if (::getuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
    // Loosened on purpose, as a careless parent directory would: the peer check still holds.
    ::chmod(home.path().c_str(), 0755);
    ::chmod(path.c_str(), 0666);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 || ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0)
            ::_exit(2);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        ::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
        char c;
        ::_exit(::read(fd, &c, 1) == 0 ? 0 : 4);  // held open until the service side closes
    }
    // A child that cannot reach the socket (a parent directory it may not
    // enter) exits instead of connecting: wait for either, never for ever.
    pollfd ready{.fd = listener->get(), .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, 30'000) != 1) {
        int status = 0;
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the other user's connection never arrived; child status " << status;
    }
    int theirs = ::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(theirs, 0);
    auto refused = checkPeer(theirs);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "native service peer of user " + std::to_string(kOtherUser) + " refused");
    ::close(theirs);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Socket, RefusesASocketOfAnotherUser) {
    if (::getuid() != 0) NIMBRA_MISSING_COMPONENT("giving a socket to another user needs root");
    testing::TempHome home;
    std::string path = home.path() + "/service.sock";
    makeSocketFile(path);
    ASSERT_EQ(::lchown(path.c_str(), kOtherUser, kOtherUser), 0);
    EXPECT_EQ(listen(path).error().text(), "invalid native service socket owner or type");
    EXPECT_EQ(validateSocket(path).error().text(), "invalid native service socket owner or type");
    EXPECT_TRUE(fs::exists(path));
}

// The socket file is this user's (bound before the change of user), but the
// process listening on it is another user's: what a swap of a folder above
// the socket between the check and the connect leads to. The listener tells
// through its exit status how many bytes it was sent.
TEST(Socket, DialRefusesAPeerOfAnotherUserBeforeWritingAByte) {
    if (::getuid() != 0) NIMBRA_MISSING_COMPONENT("serving a socket as another user needs root");
    testing::TempHome home;
    std::string path = home.path() + "/service.sock";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        ::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), 0600) != 0) ::_exit(2);
        if (::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 || ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0)
            ::_exit(2);
        if (::listen(fd, 4) != 0 || ::write(ready[1], "r", 1) != 1) ::_exit(3);
        int conn = ::accept(fd, nullptr, nullptr);
        if (conn < 0) ::_exit(3);
        char buffer[256];
        ssize_t total = 0;
        for (ssize_t n; (n = ::read(conn, buffer, sizeof buffer)) > 0;) total += n;
        ::_exit(total == 0 ? 0 : 4);
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_TRUE(validateSocket(path));

    auto refused = dial(Context::background(), path, std::chrono::milliseconds(500));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(kServicePeerRefused)) << refused.error().text();
    EXPECT_TRUE(isUnavailable(refused.error()));
    EXPECT_NE(refused.error().reason().find(path), std::string::npos) << refused.error().reason();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user's listener was sent bytes: " << status;
}

// The attack itself: another user owns a folder on the socket's way and flips
// a link in it between this user's service directory and its own, where it
// serves a socket of its own. Dials race the flips until some met the
// other user's listener after the path check; a connection dial passed writes
// a byte, and the other user's listener must never read one.
TEST(Socket, ALinkFlippedBetweenTheCheckAndTheConnectNeverReachesTheOtherUser) {
    if (::getuid() != 0) NIMBRA_MISSING_COMPONENT("serving a socket as another user needs root");
    testing::TempHome home;
    ASSERT_EQ(::chmod(home.path().c_str(), 0711), 0);
    const std::string mine = home.path() + "/mine", theirs = home.path() + "/theirs", link = home.path() + "/link";
    fs::create_directories(mine);
    fs::create_directories(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), kOtherUser, kOtherUser), 0);
    auto listener = listen(mine + "/service.sock");
    ASSERT_TRUE(listener) << listener.error().text();
    std::atomic<bool> done{false};
    std::thread acceptor([&] {
        while (!done) {
            pollfd p{.fd = listener->get(), .events = POLLIN, .revents = 0};
            if (::poll(&p, 1, 50) != 1) continue;
            int fd = ::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
    });
    // The other user's listener: counts connections on the pipe's first end
    // (one byte each) and ends, once its standard input ends, with the bytes it read.
    int report[2], stop[2];
    ASSERT_EQ(::pipe(report), 0);
    ASSERT_EQ(::pipe(stop), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        ::close(stop[1]);
        if (::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 || ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0)
            ::_exit(2);
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        ::strncpy(addr.sun_path, (theirs + "/service.sock").c_str(), sizeof addr.sun_path - 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) ::_exit(3);
        if (::write(report[1], "r", 1) != 1) ::_exit(3);
        std::vector<int> conns;
        long bytes = 0;
        for (;;) {
            std::vector<pollfd> p{{fd, POLLIN, 0}, {stop[0], POLLIN, 0}};
            for (int c : conns) p.push_back({c, POLLIN, 0});
            ::poll(p.data(), p.size(), -1);
            if (p[0].revents & POLLIN)
                if (int c = ::accept(fd, nullptr, nullptr); c >= 0) {
                    conns.push_back(c);
                    (void)!::write(report[1], "c", 1);
                }
            for (std::size_t i = 2; i < p.size(); ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
                char buffer[64];
                ssize_t n = ::read(p[i].fd, buffer, sizeof buffer);
                if (n > 0) bytes += n;
                else {
                    ::close(p[i].fd);
                    std::erase(conns, p[i].fd);
                }
            }
            if (p[1].revents) break;
        }
        ::_exit(bytes == 0 ? 0 : 4);
    }
    ::close(report[1]);
    ::close(stop[0]);
    char c;
    ASSERT_EQ(::read(report[0], &c, 1), 1);
    ASSERT_EQ(::fcntl(report[0], F_SETFL, O_NONBLOCK), 0);
    std::thread flipper([&] {
        const std::string next = link + ".next";
        for (bool toMine = true; !done; toMine = !toMine) {
            ::unlink(next.c_str());
            if (::symlink((toMine ? mine : theirs).c_str(), next.c_str()) == 0) ::rename(next.c_str(), link.c_str());
        }
    });
    int reached = 0, passed = 0, refused = 0;
    for (int attempt = 0; attempt < 2'000'000 && (reached < 3 || passed < 3); ++attempt) {
        auto conn = dial(Context::background(), link + "/service.sock", std::chrono::milliseconds(500));
        if (conn) {
            ++passed;
            // This user's acceptor may have closed it already: only what would reach the other user counts.
            (void)(*conn)->writeAll("x");
        } else if (conn.error().is(kServicePeerRefused)) {
            ++refused;
        }
        for (char got; ::read(report[0], &got, 1) == 1;) reached += got == 'c';
    }
    done = true;
    flipper.join();
    acceptor.join();
    ::close(stop[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    for (char got; ::read(report[0], &got, 1) == 1;) reached += got == 'c';
    ::close(report[0]);
    EXPECT_GE(reached, 3) << "no dial met the other user's listener after its check";
    EXPECT_GE(passed, 3);
    EXPECT_EQ(refused, reached) << "a connection to the other user's listener was not refused";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user's listener read bytes: " << status;
}

TEST(Errors, TellAnAbsentServiceFromAPeerThatWentAway) {
    EXPECT_TRUE(isUnavailable(fault::Error::wrap("outer", sysError("dial", ENOENT))));
    EXPECT_TRUE(isUnavailable(sysError("dial", ECONNREFUSED)));
    EXPECT_FALSE(isUnavailable(sysError("dial", EACCES)));
    EXPECT_FALSE(isUnavailable(fault::Error::plain("No such file")));
    EXPECT_TRUE(handoverExitPlatformError(sysError("read", ECONNRESET)));
    EXPECT_TRUE(handoverExitPlatformError(sysError("write", EPIPE)));
    EXPECT_FALSE(handoverExitPlatformError(sysError("dial", ENOENT)));
}

}  // namespace
}  // namespace nimbra::nativebridge
