// Test support: a fresh temporary directory per test and small file helpers.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "native/store/store_accounts.h"
#include "tests/support/temp_root.h"

namespace nimbra::native::test {

// A new directory under the system's temporary directory, removed with its
// contents when the object goes away.
class TempDir {
public:
    TempDir() {
        std::string pattern = (nimbra::testsupport::tempRoot() / "nimbra-store-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

inline void writeFile(const std::string& path, std::string_view content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Permission bits of a path (following links); -1 when it cannot be examined.
inline int fileMode(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

// User and group entries as a test sets them, read by the data directory's
// checks while the object lives.
class FakeAccounts final : public Accounts {
public:
    FakeAccounts() { testhooks::accounts = this; }
    ~FakeAccounts() override { testhooks::accounts = nullptr; }
    FakeAccounts(const FakeAccounts&) = delete;
    FakeAccounts& operator=(const FakeAccounts&) = delete;

    std::map<uid_t, User> users;                           // by uid
    std::map<gid_t, std::vector<std::string>> groups;      // members by gid
    std::set<gid_t> primaryOfOthers;                       // another user's primary groups
    bool usersReadable = true;

    std::optional<User> user(uid_t uid) const override {
        auto it = users.find(uid);
        if (it == users.end()) return std::nullopt;
        return it->second;
    }
    std::optional<std::vector<std::string>> members(gid_t gid) const override {
        auto it = groups.find(gid);
        if (it == groups.end()) return std::nullopt;
        return it->second;
    }
    std::optional<bool> primaryOfAnother(gid_t gid, uid_t) const override {
        if (!usersReadable) return std::nullopt;
        return primaryOfOthers.contains(gid);
    }
};

}  // namespace nimbra::native::test
