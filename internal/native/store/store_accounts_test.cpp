// A data directory below a folder its group may write: accepted only when
// that group is the person's own private group, against set accounts (the
// table the three checks share) and against the system's own.
#include "native/store/store_check.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "native/store/store.h"
#include "native/store/store_check.h"
#include "protocol/json.h"
#include "native/store/store_test_util.h"
#include "privateplace/place_cases_test_support.h"

namespace nimbra::native {
namespace {

using test::FakeAccounts;
using test::TempDir;

Result<void> openAt(const std::string& dir, Access access) {
    auto store = NewStore(dir, "");
    if (!store) return std::unexpected(store.error());
    return store->With(Context::background(), access, [](const std::string&) -> Result<void> { return {}; });
}

// The shared table of places: a data directory below folders and links of
// others, judged by the store's check as every section makes it.
TEST(With, JudgesTheFoldersAndLinksOnTheWayAsTheSharedTableOfPlacesSays) {
    privateplace::test::judgePlaceCases("data", [](const std::string& dir) -> std::optional<std::string> {
        auto r = openAt(dir, Access::Read);
        if (r) return std::nullopt;
        EXPECT_EQ(r.error().code(), "native_data_directory_not_private") << r.error().text();
        return r.error().text();
    });
}

// The shared table of cases (the hooks' and the Hermes plugin's tests read
// it too), each with the folder its group may write as the data directory's
// parent and as a folder further up: the service accepts as the table says;
// the hooks, who take the service's kept verdict, accept exactly what it
// accepted once it kept it, and refuse a group-writable folder without it.
TEST(With, JudgesAFolderItsGroupMayWriteAsTheSharedTableSays) {
    std::ifstream in(std::string(NIMBRA_SOURCE_DIR) + "/tests/testdata/data-directory/group-cases.json");
    std::stringstream text;
    text << in.rdbuf();
    auto table = protocol::Parse(text.str());
    ASSERT_TRUE(table && table->find("cases") != nullptr && table->find("cases")->isArray());
    ASSERT_GE(table->find("cases")->array().size(), 10u);
    for (const protocol::Value& c : table->find("cases")->array()) {
        const std::string name = *c.findString("name");
        const mode_t mode = static_cast<mode_t>(std::stoul(*c.findString("mode"), nullptr, 8));
        const bool accepted = c.find("accepted")->asBool();
        for (const std::string_view above : {"", "/work"}) {
            SCOPED_TRACE(name + (above.empty() ? " (the parent)" : " (a folder further up)"));
            TempDir tmp;
            const std::string folder = tmp / "home";
            const std::string dir = folder + std::string(above) + "/.nimbra";
            ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
            ASSERT_TRUE(openAt(dir, Access::Write));
            ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
            struct stat st;
            ASSERT_EQ(::stat(folder.c_str(), &st), 0);
            const uid_t me = ::geteuid();
            const auto gidOf = [&](const protocol::Value& v) { return v.string() == "G" ? st.st_gid : st.st_gid + 1; };
            FakeAccounts accounts;
            if (const protocol::Value* lookup = c.find("lookup"); lookup->isArray())
                accounts.lookup[me] = {lookup->array()[0].string(), gidOf(lookup->array()[1])};
            if (const protocol::Value* users = c.find("users"); users->isArray()) {
                bool personListed = false;
                for (const protocol::Value& u : users->array()) {
                    const bool mine = u.array()[1].string() == "me";
                    Accounts::User entry{u.array()[0].string(), gidOf(u.array()[2]), mine ? me : me + 1};
                    if (mine && accounts.lookup.contains(me) && accounts.lookup[me].name == entry.name &&
                        accounts.lookup[me].group == entry.group)
                        personListed = true;
                    else
                        accounts.listedOnly.push_back(entry);
                }
                if (!personListed) accounts.unlisted.insert(me);
            } else {
                accounts.usersReadable = false;
            }
            for (const protocol::Value& g : c.find("groups")->array()) {
                std::vector<std::string> members;
                for (const protocol::Value& m : g.array()[1].array()) members.push_back(m.string());
                accounts.groups.push_back({gidOf(g.array()[0]), members});
            }
            ::unlink((dir + "/" + std::string(kPrivateGroupFile)).c_str());
            for (Access access : {Access::Read, Access::Write}) {
                auto r = openAt(dir, access);
                if (accepted) {
                    EXPECT_TRUE(r) << r.error().reason();
                    continue;
                }
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error().code(), "native_data_directory_not_private");
                EXPECT_NE(r.error().reason().find("lies in " + folder + ", where other users may put another directory"),
                          std::string::npos)
                    << r.error().reason();
            }
            // What the hooks make of it: a verdict was kept exactly where the
            // group mattered, and they accept what the service accepted.
            const bool groupMattered = (mode & S_ISVTX) == 0 && (mode & S_IWGRP) != 0;
            EXPECT_EQ(::access((dir + "/" + std::string(kPrivateGroupFile)).c_str(), F_OK) == 0, accepted && groupMattered);
            const auto refusal = hooksRefusal(dir);
            EXPECT_EQ(!refusal.has_value(), accepted) << (refusal ? refusal->reason() : "");
            if (accepted && groupMattered) {
                ::unlink((dir + "/" + std::string(kPrivateGroupFile)).c_str());
                EXPECT_TRUE(hooksRefusal(dir).has_value()) << "without the kept verdict";
                // Kept again, then taken back once the service no longer
                // relies on the group: the folder is the person's alone now.
                ASSERT_TRUE(openAt(dir, Access::Read));
                ASSERT_EQ(::access((dir + "/" + std::string(kPrivateGroupFile)).c_str(), F_OK), 0);
                ASSERT_EQ(::chmod(folder.c_str(), mode & ~S_IWGRP), 0);
                ASSERT_TRUE(openAt(dir, Access::Read));
                EXPECT_NE(::access((dir + "/" + std::string(kPrivateGroupFile)).c_str(), F_OK), 0) << "the verdict stays";
                EXPECT_FALSE(hooksRefusal(dir).has_value());
            }
        }
    }
}

// A kept verdict is the hooks' only when it is the person's own file that
// nobody else may change, names the folder's group, and was made with the
// account files as they are now, within the day.
TEST(With, TheHooksTakeAKeptVerdictOnlyWhileItHolds) {
    TempDir tmp;
    const std::string folder = tmp / "home";
    const std::string dir = folder + "/.nimbra";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_TRUE(openAt(dir, Access::Write));
    ASSERT_EQ(::chmod(folder.c_str(), 0775), 0);
    struct stat st;
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    const std::string file = dir + "/" + std::string(kPrivateGroupFile);
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const auto verdict = [&](gid_t gid, const std::string& accounts, long long written) {
        return "{\"version\":1,\"uid\":" + std::to_string(::geteuid()) + ",\"gid\":" + std::to_string(gid) +
               ",\"accounts\":\"" + accounts + "\",\"written\":" + std::to_string(written) + "}\n";
    };
    struct Case {
        std::string name;
        std::string text;
        mode_t mode;
        bool taken;
    };
    const std::vector<Case> cases{
        {"as the service keeps it", verdict(st.st_gid, identityOfAccountFiles(), now), 0600, true},
        {"another group", verdict(st.st_gid + 1, identityOfAccountFiles(), now), 0600, false},
        {"account files changed since", verdict(st.st_gid, "1:2:3:4 5:6:7:8", now), 0600, false},
        {"older than a day", verdict(st.st_gid, identityOfAccountFiles(), now - kPrivateGroupTrustMs - 1000), 0600, false},
        {"others may change it", verdict(st.st_gid, identityOfAccountFiles(), now), 0622, false},
        {"not JSON", "{", 0600, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::writeFile(file, c.text);
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        EXPECT_EQ(!hooksRefusal(dir).has_value(), c.taken);
    }
}

// A group of the system's own that is not the person's primary group, and
// one that is another user's primary group, are never the person's alone:
// a parent of that group that its group may write is refused.
TEST(With, RefusesAParentWritableByARealGroupOfOthers) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a directory another group needs root";
    const uid_t me = ::geteuid();
    const auto person = Accounts::system().user(me);
    ASSERT_TRUE(person);
    // The groups the system's own files name: the first that is not the
    // person's primary group, and the primary group of another user.
    std::optional<gid_t> notMine, othersPrimary;
    {
        std::unique_ptr<FILE, int (*)(FILE*)> groups(std::fopen("/etc/group", "re"), &std::fclose);
        ASSERT_TRUE(groups);
        while (group* g = ::fgetgrent(groups.get()))
            if (g->gr_gid != person->group) {
                notMine = g->gr_gid;
                break;
            }
        std::unique_ptr<FILE, int (*)(FILE*)> users(std::fopen("/etc/passwd", "re"), &std::fclose);
        ASSERT_TRUE(users);
        while (passwd* u = ::fgetpwent(users.get()))
            if (u->pw_uid != me) {
                othersPrimary = u->pw_gid;
                break;
            }
    }
    ASSERT_TRUE(notMine && othersPrimary) << "the system names no other group or user";
    EXPECT_FALSE(privateGroupOf(Accounts::system(), me, *notMine));
    EXPECT_FALSE(privateGroupOf(Accounts::system(), me, *othersPrimary));
    for (gid_t gid : {*notMine, *othersPrimary}) {
        SCOPED_TRACE(gid);
        TempDir tmp;
        const std::string parent = tmp / "home";
        const std::string dir = parent + "/.nimbra";
        ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
        ASSERT_TRUE(openAt(dir, Access::Write));
        ASSERT_EQ(::chown(parent.c_str(), me, gid), 0);
        ASSERT_EQ(::chmod(parent.c_str(), 0775), 0);
        auto r = openAt(dir, Access::Read);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), "native_data_directory_not_private");
        // Without group write the same parent is the person's.
        ASSERT_EQ(::chmod(parent.c_str(), 0755), 0);
        EXPECT_TRUE(openAt(dir, Access::Read));
    }
}

}  // namespace
}  // namespace nimbra::native
