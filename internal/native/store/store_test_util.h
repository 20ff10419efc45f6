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
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "native/store/store_check.h"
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

    std::map<uid_t, User> lookup;                                    // the lookup's, and listed, by uid
    std::set<uid_t> unlisted;                                        // of users: known to the lookup only
    std::vector<User> listedOnly;                                    // listed, not looked up
    std::vector<std::pair<gid_t, std::vector<std::string>>> groups;  // every entry, the lookup's first
    bool usersReadable = true;

    std::optional<User> user(uid_t uid) const override {
        auto it = lookup.find(uid);
        if (it == lookup.end()) return std::nullopt;
        User found = it->second;
        found.uid = uid;
        return found;
    }
    std::optional<std::vector<User>> users() const override {
        if (!usersReadable) return std::nullopt;
        std::vector<User> out = listedOnly;
        for (const auto& [uid, entry] : lookup)
            if (!unlisted.contains(uid)) out.push_back(User{entry.name, entry.group, uid});
        return out;
    }
    std::optional<std::vector<std::vector<std::string>>> groupEntries(gid_t gid) const override {
        std::vector<std::vector<std::string>> out;
        for (const auto& [g, members] : groups)
            if (g == gid) out.push_back(members);
        return out;
    }
};

}  // namespace nimbra::native::test
