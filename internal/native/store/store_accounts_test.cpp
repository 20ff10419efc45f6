// A data directory in a directory its group may write: accepted only when
// that group is the person's own private group, against set accounts and
// against the system's own.
#include "native/store/store_accounts.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "native/store/store.h"
#include "native/store/store_test_util.h"

namespace nimbra::native {
namespace {

using test::FakeAccounts;
using test::TempDir;

Result<void> openAt(const std::string& dir, Access access) {
    auto store = NewStore(dir, "");
    if (!store) return std::unexpected(store.error());
    return store->With(Context::background(), access, [](const std::string&) -> Result<void> { return {}; });
}

TEST(With, AcceptsAParentItsGroupMayWriteOnlyWhenTheGroupIsThePersonsOwn) {
    struct Case {
        std::string name;
        mode_t mode;
        // Sets the accounts; group is the parent's group.
        void (*accounts)(FakeAccounts& a, uid_t me, gid_t group);
        bool accepted;
    };
    const std::vector<Case> cases{
        {"the person's private group, no member listed", 0775,
         [](FakeAccounts& a, uid_t me, gid_t g) {
             a.users[me] = {"person", g};
             a.groups[g] = {};
         },
         true},
        {"the person's private group, listing the person", 0770,
         [](FakeAccounts& a, uid_t me, gid_t g) {
             a.users[me] = {"person", g};
             a.groups[g] = {"person"};
         },
         true},
        {"the person's private group, but others may write too", 0777,
         [](FakeAccounts& a, uid_t me, gid_t g) {
             a.users[me] = {"person", g};
             a.groups[g] = {};
         },
         false},
        {"a group listing another member", 0775,
         [](FakeAccounts& a, uid_t me, gid_t g) {
             a.users[me] = {"person", g};
             a.groups[g] = {"person", "guest"};
         },
         false},
        {"the primary group of another user too", 0775,
         [](FakeAccounts& a, uid_t me, gid_t g) {
             a.users[me] = {"person", g};
             a.groups[g] = {};
             a.primaryOfOthers.insert(g);
         },
         false},
        {"not the person's primary group", 0775,
         [](FakeAccounts& a, uid_t me, gid_t g) {
             a.users[me] = {"person", g + 1};
             a.groups[g] = {"person"};
         },
         false},
        {"no entry for the person", 0775, [](FakeAccounts& a, uid_t, gid_t g) { a.groups[g] = {}; }, false},
        {"no entry for the group", 0775,
         [](FakeAccounts& a, uid_t me, gid_t g) { a.users[me] = {"person", g}; }, false},
        {"the users cannot all be read", 0775,
         [](FakeAccounts& a, uid_t me, gid_t g) {
             a.users[me] = {"person", g};
             a.groups[g] = {};
             a.usersReadable = false;
         },
         false},
        {"a shared group, with the sticky bit", 01775,
         [](FakeAccounts& a, uid_t me, gid_t g) {
             a.users[me] = {"person", g};
             a.groups[g] = {"person", "guest"};
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const std::string parent = tmp / "home";
        const std::string dir = parent + "/.nimbra";
        ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
        ASSERT_TRUE(openAt(dir, Access::Write));
        ASSERT_EQ(::chmod(parent.c_str(), c.mode), 0);
        struct stat st;
        ASSERT_EQ(::stat(parent.c_str(), &st), 0);
        FakeAccounts accounts;
        c.accounts(accounts, ::geteuid(), st.st_gid);
        for (Access access : {Access::Read, Access::Write}) {
            auto r = openAt(dir, access);
            if (c.accepted) {
                EXPECT_TRUE(r) << r.error().reason();
                continue;
            }
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().code(), "native_data_directory_not_private");
            EXPECT_NE(r.error().reason().find("where other users may put another directory in its place"),
                      std::string::npos)
                << r.error().reason();
        }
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
