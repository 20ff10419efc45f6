// The system's user and group databases, read for the data directory's
// checks, and the rule of a user's own private group.
#include "privateplace/accounts.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>

namespace nimbra::privateplace {

namespace {

// Largest buffer a single user or group entry may need.
constexpr std::size_t kEntryLimit = 1 << 20;
// The most users, and the most groups, listed.
constexpr std::size_t kListed = 100'000;

// Calls read(buffer, size) with a buffer that grows while it answers ERANGE,
// up to kEntryLimit; the call's own code otherwise.
template <class Read>
int withBuffer(std::vector<char>& buffer, Read read) {
    for (std::size_t size = 4096;; size *= 2) {
        buffer.resize(size);
        const int rc = read(buffer.data(), buffer.size());
        if (rc != ERANGE || size >= kEntryLimit) return rc;
    }
}

std::vector<std::string> membersOf(const group& entry) {
    std::vector<std::string> names;
    for (char** member = entry.gr_mem; member != nullptr && *member != nullptr; ++member) names.emplace_back(*member);
    return names;
}

// The system's listing of users and of groups keeps one position per
// process: one listing at a time.
std::mutex& listingMutex() {
    static std::mutex mu;
    return mu;
}

class SystemAccounts final : public Accounts {
public:
    std::optional<User> user(uid_t uid) const override {
        std::vector<char> buffer;
        passwd entry{};
        passwd* found = nullptr;
        const int rc = withBuffer(buffer, [&](char* data, std::size_t size) {
            return ::getpwuid_r(uid, &entry, data, size, &found);
        });
        if (rc != 0 || found == nullptr) return std::nullopt;
        return User{found->pw_name != nullptr ? found->pw_name : "", found->pw_gid, found->pw_uid};
    }

    std::optional<std::vector<User>> users() const override {
        std::lock_guard lock(listingMutex());
        ::setpwent();
        std::vector<User> out;
        std::vector<char> buffer;
        std::optional<std::vector<User>> result;
        for (;;) {
            passwd entry{};
            passwd* found = nullptr;
            const int rc = withBuffer(buffer, [&](char* data, std::size_t size) {
                return ::getpwent_r(&entry, data, size, &found);
            });
            if (rc == ENOENT) {
                result = std::move(out);
                break;
            }
            // An entry past the buffer's bound (ERANGE) leaves the users untold.
            if (rc != 0 || found == nullptr || out.size() >= kListed) break;
            out.push_back(User{found->pw_name != nullptr ? found->pw_name : "", found->pw_gid, found->pw_uid});
        }
        ::endpwent();
        return result;
    }

    std::optional<std::vector<std::vector<std::string>>> groupEntries(gid_t gid) const override {
        std::vector<std::vector<std::string>> entries;
        std::vector<char> buffer;
        {
            group entry{};
            group* found = nullptr;
            const int rc = withBuffer(buffer, [&](char* data, std::size_t size) {
                return ::getgrgid_r(gid, &entry, data, size, &found);
            });
            if (rc != 0 && rc != ENOENT) return std::nullopt;
            if (found != nullptr) entries.push_back(membersOf(*found));
        }
        std::lock_guard lock(listingMutex());
        ::setgrent();
        std::optional<std::vector<std::vector<std::string>>> result;
        for (std::size_t n = 0;; ++n) {
            group entry{};
            group* found = nullptr;
            const int rc = withBuffer(buffer, [&](char* data, std::size_t size) {
                return ::getgrent_r(&entry, data, size, &found);
            });
            if (rc == ENOENT) {
                result = std::move(entries);
                break;
            }
            if (rc != 0 || found == nullptr || n >= kListed) break;
            if (found->gr_gid == gid) entries.push_back(membersOf(*found));
        }
        ::endgrent();
        return result;
    }
};

std::string identityOf(const char* path) {
    struct stat st;
    if (::stat(path, &st) != 0) return "-";
    const auto ns = [](const timespec& t) { return std::to_string(t.tv_sec * 1'000'000'000LL + t.tv_nsec); };
    return std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" + ns(st.st_mtim) + ":" + ns(st.st_ctim);
}

}  // namespace

const Accounts& Accounts::system() {
    static const SystemAccounts accounts;
    return accounts;
}

bool privateGroupOf(const Accounts& accounts, uid_t uid, gid_t gid) {
    const auto person = accounts.user(uid);
    if (!person || person->group != gid || person->name.empty()) return false;
    const auto entries = accounts.groupEntries(gid);
    if (!entries || entries->empty()) return false;
    for (const auto& members : *entries)
        for (const std::string& member : members)
            if (member != person->name) return false;
    const auto users = accounts.users();
    if (!users) return false;
    bool listed = false;
    for (const Accounts::User& other : *users) {
        if (other.uid == uid) {
            listed = listed || (other.name == person->name && other.group == gid);
        } else if (other.group == gid) {
            return false;
        }
    }
    return listed;
}

std::string identityOfAccountFiles() { return identityOf("/etc/passwd") + " " + identityOf("/etc/group"); }

}  // namespace nimbra::privateplace
