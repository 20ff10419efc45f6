// The shared table of places and the folders and links on their way
// (tests/testdata/data-directory/place-cases.json), laid out as it says and
// judged by one check of a kind of place: the C++ side of the table the
// hooks' and the Hermes plugin's tests read too.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "protocol/json.h"
#include "tests/support/temp_root.h"

namespace nimbra::privateplace::test {

// The other user of the table.
inline constexpr uid_t kTableOtherUser = 65534;

inline std::string replacedAll(std::string text, std::string_view from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A table of tests/testdata, parsed.
inline protocol::Value tableOf(std::string_view name) {
    std::ifstream in(std::string(NIMBRA_SOURCE_DIR) + "/tests/testdata/" + std::string(name));
    std::stringstream text;
    text << in.rdbuf();
    auto table = protocol::Parse(text.str());
    if (!table || table->find("cases") == nullptr || !table->find("cases")->isArray()) {
        ADD_FAILURE() << "no table " << name;
        return protocol::Value(protocol::Object{{"cases", protocol::Array{}}});
    }
    return std::move(*table);
}

// Whether a layout gives owners only root can give.
inline bool needsRoot(const protocol::Value& layout) {
    const uid_t me = ::geteuid();
    for (const auto& entry : layout.array()) {
        const std::string& owner = entry.array()[2].string();
        if (owner != "me" && !(owner == "root" && me == 0)) return me != 0;
    }
    return false;
}

// A private folder of the test's own in /tmp, the layout made in it (missing
// parents made as the person's, 0700); removed at the end.
class Layout {
public:
    explicit Layout(const protocol::Value& layout) {
        std::string pattern = (nimbra::testsupport::tempRoot() / "nimbra-place-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp";
            return;
        }
        root_ = pattern;
        const uid_t me = ::geteuid();
        for (const auto& entry : layout.array()) {
            const auto& e = entry.array();
            const std::string path = root_ + "/" + e[0].string();
            const std::string& kind = e[1].string();
            const std::string& owner = e[2].string();
            const uid_t uid = owner == "me" ? me : owner == "root" ? 0 : kTableOtherUser;
            const gid_t gid = uid == kTableOtherUser ? kTableOtherUser : ::getegid();
            std::error_code ec;
            std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
            if (kind == "dir") {
                EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
                EXPECT_EQ(::chmod(path.c_str(), static_cast<mode_t>(std::stoul(e[3].string(), nullptr, 8))), 0);
                EXPECT_EQ(::chown(path.c_str(), uid, gid), 0);
            } else if (kind.starts_with("file:")) {
                std::ofstream(path) << replacedAll(kind.substr(5), "<R>", root_);
                EXPECT_EQ(::chmod(path.c_str(), 0600), 0);
                EXPECT_EQ(::chown(path.c_str(), uid, gid), 0);
            } else {
                EXPECT_EQ(::symlink(kind.substr(5).c_str(), path.c_str()), 0) << path;
                EXPECT_EQ(::lchown(path.c_str(), uid, gid), 0);
            }
        }
    }
    ~Layout() {
        std::error_code ec;
        if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    }
    Layout(const Layout&) = delete;
    Layout& operator=(const Layout&) = delete;
    const std::string& root() const { return root_; }

private:
    std::string root_;
};

// Judges every case of the place table for places of kind with refusalOf
// (the refusal's text, none when the place is taken), the place made as the
// person's (0700) where the layout makes none. A case whose owners
// only root can give is skipped unless the test runs as root.
inline void judgePlaceCases(std::string_view kind, const std::function<std::optional<std::string>(const std::string&)>& refusalOf) {
    const auto table = tableOf("data-directory/place-cases.json");
    for (const protocol::Value& c : table.find("cases")->array()) {
        bool judged = false;
        for (const auto& place : c.find("places")->array()) judged = judged || place.string() == kind;
        if (!judged || needsRoot(*c.find("layout"))) continue;
        SCOPED_TRACE(*c.findString("name"));
        Layout layout(*c.find("layout"));
        const std::string& root = layout.root();
        const std::string at = root + "/" + *c.findString("at");
        // The place made, as the person makes it, where the layout left none.
        if (struct stat st; ::lstat(at.c_str(), &st) != 0) ::mkdir(at.c_str(), 0700);
        const auto refusal = refusalOf(at);
        if (c.find("accepted")->asBool()) {
            EXPECT_FALSE(refusal.has_value()) << *refusal;
        } else if (!refusal) {
            ADD_FAILURE() << "taken: " << at;
        } else {
            std::string reason = replacedAll(*c.findString("reason"), "<P>", at);
            reason = replacedAll(reason, "<R>", root);
            reason = replacedAll(reason, "<other>", std::to_string(kTableOtherUser));
            EXPECT_NE(refusal->find(reason), std::string::npos) << *refusal << "\nwanted: " << reason;
        }
    }
}

}  // namespace nimbra::privateplace::test
