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

// Judges every case of the table for places of kind with refusalOf (the
// refusal's text, none when the place is taken). A case whose owners only
// root can give is skipped unless the test runs as root.
inline void judgePlaceCases(std::string_view kind, const std::function<std::optional<std::string>(const std::string&)>& refusalOf) {
    std::ifstream in(std::string(NIMBRA_SOURCE_DIR) + "/tests/testdata/data-directory/place-cases.json");
    std::stringstream text;
    text << in.rdbuf();
    auto table = protocol::Parse(text.str());
    ASSERT_TRUE(table && table->find("cases") != nullptr && table->find("cases")->isArray());
    const uid_t me = ::geteuid();
    for (const protocol::Value& c : table->find("cases")->array()) {
        bool judged = false;
        for (const auto& place : c.find("places")->array()) judged = judged || place.string() == kind;
        if (!judged) continue;
        const std::string name = *c.findString("name");
        SCOPED_TRACE(name);
        bool needsRoot = false;
        for (const auto& entry : c.find("layout")->array())
            needsRoot = needsRoot || (entry.array()[2].string() != "me" && !(entry.array()[2].string() == "root" && me == 0));
        if (needsRoot && me != 0) continue;
        std::string pattern = (nimbra::testsupport::tempRoot() / "nimbra-place-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        const std::string root = pattern;
        for (const auto& entry : c.find("layout")->array()) {
            const auto& e = entry.array();
            const std::string path = root + "/" + e[0].string();
            const std::string& kindOf = e[1].string();
            const std::string& owner = e[2].string();
            const uid_t uid = owner == "me" ? me : owner == "root" ? 0 : kTableOtherUser;
            if (kindOf == "dir") {
                ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
                ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(std::stoul(e[3].string(), nullptr, 8))), 0);
                ASSERT_EQ(::chown(path.c_str(), uid, uid == kTableOtherUser ? kTableOtherUser : ::getegid()), 0);
            } else {
                ASSERT_EQ(::symlink(kindOf.substr(5).c_str(), path.c_str()), 0) << path;
                ASSERT_EQ(::lchown(path.c_str(), uid, uid == kTableOtherUser ? kTableOtherUser : ::getegid()), 0);
            }
        }
        const std::string at = root + "/" + *c.findString("at");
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
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
}

}  // namespace nimbra::privateplace::test
