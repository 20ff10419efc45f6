// The system's accounts as the data directory's checks ask about them:
// whether a group is a user's own private group (one group per user, as
// systems that give each new user a group of the same name make it), and the
// verdict on it kept in the data directory for the hooks, which cannot ask
// the system's account lookup themselves.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace nimbra::privateplace {

// What the checks read of the user and group databases.
class Accounts {
public:
    virtual ~Accounts() = default;

    struct User {
        std::string name;
        gid_t group = 0;  // the primary group
        uid_t uid = 0;
    };
    // The user's entry as the account lookup gives it; none when there is
    // none or it cannot be read.
    virtual std::optional<User> user(uid_t uid) const = 0;
    // Every user the system lists (files and every listing account service);
    // none when they cannot all be read.
    virtual std::optional<std::vector<User>> users() const = 0;
    // The members of every group entry with gid: the lookup's entry and every
    // one the system lists (a second line of /etc/group with the same gid is
    // one); empty when there is none, none when they cannot be read.
    virtual std::optional<std::vector<std::vector<std::string>>> groupEntries(gid_t gid) const = 0;

    // The system's: the account lookup (NSS) for a user and a group, and its
    // listing (at most 100,000 users and as many groups; past that, none).
    static const Accounts& system();
};

// Whether gid is uid's own private group: uid's primary group, whose entries
// list no member but uid's own name, and the primary group of no other user
// the system lists, which must list uid itself (an account the system does
// not list, as an account service that does not list its users gives it,
// leaves untold who else has the group). False whenever one of those cannot
// be told.
bool privateGroupOf(const Accounts& accounts, uid_t uid, gid_t gid);

// The verdict kept in the data directory for the hooks: the service found
// gid to be uid's own private group, with /etc/passwd and /etc/group as they
// were then (accounts: identityOfAccountFiles()), at written (milliseconds
// since the epoch).
inline constexpr std::string_view kPrivateGroupFile = ".nimbra-private-group.json";
struct PrivateGroupVerdict {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string accounts;
    long long written = 0;
};
// How long the hooks take a kept verdict, and how old one the service keeps
// before it writes it again.
inline constexpr long long kPrivateGroupTrustMs = 24LL * 3600 * 1000;
inline constexpr long long kPrivateGroupRenewMs = 3600LL * 1000;

// The identity (inode, size, modification and change times in nanoseconds)
// of /etc/passwd and /etc/group, "-" for one that cannot be examined: a
// verdict made with other account files is not taken.
std::string identityOfAccountFiles();

namespace testhooks {
// The accounts the data directory's checks read in place of the system's.
inline const Accounts* accounts = nullptr;
}  // namespace testhooks

}  // namespace nimbra::privateplace
