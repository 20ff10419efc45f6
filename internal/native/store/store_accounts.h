// The system's accounts as the data directory's checks ask about them:
// whether a group is a user's own private group (one group per user, as
// systems that give each new user a group of the same name make it).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace nimbra::native {

// What the checks read of the user and group databases.
class Accounts {
public:
    virtual ~Accounts() = default;

    struct User {
        std::string name;
        gid_t group = 0;  // the primary group
    };
    // The user's entry; none when there is none or it cannot be read.
    virtual std::optional<User> user(uid_t uid) const = 0;
    // The user names the group's entry lists as its members; none when there
    // is no entry or it cannot be read.
    virtual std::optional<std::vector<std::string>> members(gid_t gid) const = 0;
    // Whether a user other than uid has gid as their primary group; none when
    // the users cannot all be read.
    virtual std::optional<bool> primaryOfAnother(gid_t gid, uid_t uid) const = 0;

    // The system's: the name service for a user and a group, and the users
    // of /etc/passwd (at most 100,000 entries; past that, none) for the
    // primary groups.
    static const Accounts& system();
};

// Whether gid is uid's own private group: uid's primary group, whose entry
// lists no member but uid's own name, and the primary group of no other user.
// False whenever one of those cannot be told.
bool privateGroupOf(const Accounts& accounts, uid_t uid, gid_t gid);

namespace testhooks {
// The accounts the data directory's checks read in place of the system's.
inline const Accounts* accounts = nullptr;
}  // namespace testhooks

}  // namespace nimbra::native
