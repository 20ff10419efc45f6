// The rule for every place where Nimbra keeps code, sockets or data (the data
// directory, the service directory and its locator, the release root): the
// place and every folder above it are the user's or root's, nobody else may
// swap a folder on its way, and every link met on the way is the user's or
// root's.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "fault/fault.h"
#include "privateplace/accounts.h"

namespace nimbra::privateplace {

// A kind of place, in the words its refusals use.
struct Place {
    std::string_view what;  // "the data directory"
    // What the person may do about a folder above it or a link on its way.
    std::string_view mend;
    // The refusal's code (403).
    std::string_view code;
};

// How a folder its group may write is judged: by the system's accounts (the
// service, which notes the group it relied on), or by a kept verdict alone
// (the hooks' view, accounts null).
struct Judge {
    uid_t me = 0;
    const Accounts* accounts = nullptr;
    std::optional<PrivateGroupVerdict> kept;
    std::optional<gid_t> reliedOn;

    bool privateGroup(gid_t gid);
};

// The judge of this process on the system's accounts (or testhooks::accounts).
Judge systemJudge();

// Refuses a place that lies where another user may put a look-alike of their
// own in its place between a check and the use after it: a folder above it
// (as configured and, behind links, as resolved) that belongs to someone else
// than this user or root, or that others (or a group other than the user's
// own private group) may write without the sticky bit; or a link met on the
// way that belongs to another user than this one or root, or that lies in
// such a folder. A missing folder passes (nothing is there to read).
Result<void> checkFoldersAbove(const std::string& path, const Place& place, Judge& judge);

// Refuses a file or directory that another user owns or that group or others
// may write (what is at a link counts); a missing path passes.
Result<void> checkOwn(const std::string& path, std::string_view what, std::string_view mend, std::string_view code,
                      uid_t me);

// The verdict kept in dir, read as the hooks read it: this user's own plain
// file with no other name that nobody else may change, of at most 4 KiB,
// opened without following a link and without waiting on it; none otherwise.
std::optional<PrivateGroupVerdict> keptVerdict(const std::string& dir, uid_t me);

// Whether kept was made with the account files as they are now, and within
// maxAgeMs before now.
bool currentVerdict(const PrivateGroupVerdict& kept, const std::string& accounts, long long maxAgeMs);

}  // namespace nimbra::privateplace
