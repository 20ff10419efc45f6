// The system's user and group databases, read for the data directory's
// checks, and the rule of a user's own private group.
#include "native/store/store_accounts.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace nimbra::native {

namespace {

// Largest buffer a single user or group entry may need.
constexpr std::size_t kEntryLimit = 1 << 20;
constexpr std::size_t kPasswdEntries = 100'000;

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
        return User{found->pw_name != nullptr ? found->pw_name : "", found->pw_gid};
    }

    std::optional<std::vector<std::string>> members(gid_t gid) const override {
        std::vector<char> buffer;
        group entry{};
        group* found = nullptr;
        const int rc = withBuffer(buffer, [&](char* data, std::size_t size) {
            return ::getgrgid_r(gid, &entry, data, size, &found);
        });
        if (rc != 0 || found == nullptr) return std::nullopt;
        std::vector<std::string> names;
        for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member)
            names.emplace_back(*member);
        return names;
    }

    std::optional<bool> primaryOfAnother(gid_t gid, uid_t uid) const override {
        std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen("/etc/passwd", "re"), &std::fclose);
        if (!file) return std::nullopt;
        std::vector<char> buffer(64 * 1024);
        for (std::size_t n = 0; n < kPasswdEntries; ++n) {
            passwd entry{};
            passwd* found = nullptr;
            const int rc = ::fgetpwent_r(file.get(), &entry, buffer.data(), buffer.size(), &found);
            if (rc == ENOENT) return false;
            // An entry longer than the buffer (ERANGE) leaves the users untold.
            if (rc != 0 || found == nullptr) return std::nullopt;
            if (found->pw_gid == gid && found->pw_uid != uid) return true;
        }
        return std::nullopt;
    }
};

}  // namespace

const Accounts& Accounts::system() {
    static const SystemAccounts accounts;
    return accounts;
}

bool privateGroupOf(const Accounts& accounts, uid_t uid, gid_t gid) {
    const auto person = accounts.user(uid);
    if (!person || person->group != gid || person->name.empty()) return false;
    const auto members = accounts.members(gid);
    if (!members) return false;
    for (const std::string& member : *members)
        if (member != person->name) return false;
    const auto another = accounts.primaryOfAnother(gid, uid);
    return another && !*another;
}

}  // namespace nimbra::native
