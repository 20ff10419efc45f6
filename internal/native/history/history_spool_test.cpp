// The hooks' ingress spool taken into the work history: items in their
// order, redacted, once whatever was taken before; loss notes counted as
// gaps; damaged, planted and left files cost a gap or nothing, never a record.
#include "native/history/history_spool.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "identityformat/sign.h"
#include "native/history/history_ingress.h"
#include "native/history/history_test_support.h"
#include "native/history/work_deletion.h"

namespace nimbra::native {
namespace {

namespace fs = std::filesystem;
using test::code;

class Spool : public test::HistoryFixture {
protected:
    fs::path folder() const { return dir_ / std::string(kIngressSpoolDirectory); }

    void put(const std::string& name, const std::string& text) {
        fs::create_directories(folder());
        fs::permissions(dir_ / "host-adapters", fs::perms::owner_all);
        fs::permissions(folder(), fs::perms::owner_all);
        std::ofstream(folder() / name) << text;
    }

    // One spooled delivery of codex session s1, as a hook writes it.
    static std::string delivery(const std::string& id, const std::string& sourceId, const std::string& excerpt) {
        return R"({"deliveryId":")" + id + R"(","observation":{"host":"codex","sessionId":"s1","sourceId":")" + sourceId +
               R"(","kind":"message","source":{"kind":"host-event"},"content":{"excerpt":")" + excerpt +
               R"(","retained":"excerpt","availableFromHost":true}}})";
    }

    std::vector<std::string> left() const {
        std::vector<std::string> names;
        if (!fs::exists(folder())) return names;
        for (const auto& entry : fs::directory_iterator(folder())) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::vector<std::string> observed() {
        return rows("SELECT o.source_id || ' ' || coalesce(json_extract(o.content_json,'$.excerpt'), '') "
                    "FROM work_observations o ORDER BY o.sequence");
    }

    Result<protocol::Value> drain() { return DrainHostIngress(ctx_, store_, ""); }
};

// Items are taken oldest first by their names, redacted on the way, and
// removed; an item taken again (a drain killed before it removed the file)
// records nothing twice.
TEST_F(Spool, ItemsAreRecordedInTheirOrderRedactedAndOnce) {
    EXPECT_FALSE(HasSpooledHostIngress(store_));
    put("item-1700000000002-000-00000000000000bb.json", "[" + delivery("d2", "src-2", "second") + "]");
    put("item-1700000000001-000-00000000000000aa.json",
        "[" + delivery("d1", "src-1", "password: hunter2hunter2") + "," + delivery("d1b", "src-1b", "first too") + "]");
    EXPECT_TRUE(HasSpooledHostIngress(store_));
    auto drained = drain();
    ASSERT_TRUE(drained) << drained.error().text();
    EXPECT_EQ(drained->find("delivered")->number().text, "3");
    EXPECT_EQ(left(), std::vector<std::string>{});
    auto seen = observed();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].find("hunter2"), std::string::npos) << seen[0];
    EXPECT_EQ(seen[1], "src-1b first too");
    EXPECT_EQ(seen[2], "src-2 second");

    put("item-1700000000001-000-00000000000000aa.json",
        "[" + delivery("d1", "src-1", "password: hunter2hunter2") + "," + delivery("d1b", "src-1b", "first too") + "]");
    ASSERT_TRUE(drain());
    EXPECT_EQ(observed(), seen);
    EXPECT_FALSE(HasSpooledHostIngress(store_));
}

// A loss note counts its observations as gaps in the session it names
// (ingressLosses), once however often it is taken; a note that names no
// session, and an item that is no list of deliveries, leave their gaps in
// the queue's own work; a delivery its check refuses leaves one in its
// session, and the rest of its item is recorded.
TEST_F(Spool, LossesAndDamagedItemsAreCountedAsGapsNeverAsRecords) {
    const std::string session = identityformat::Base64URL(R"(["codex","s1"])");
    const std::string note = "lost-1700000000003-000-00000000000000cc-3-" + session;
    put(note, "");
    put("lost-1700000000004-000-00000000000000dd-1", "");
    put("item-1700000000005-000-00000000000000ee.json", "[{\"deliveryId\":\"cut");
    std::string refused = delivery("d-bad", "", "empty source id");
    put("item-1700000000006-000-00000000000000ff.json", "[" + refused + "," + delivery("d-ok", "src-ok", "kept") + "]");
    auto drained = drain();
    ASSERT_TRUE(drained) << drained.error().text();
    EXPECT_EQ(left(), std::vector<std::string>{});
    auto losses = HostIngressLossesOf(ctx_, store_);
    ASSERT_TRUE(losses);
    EXPECT_EQ(losses->count, 6);
    EXPECT_EQ(rows("SELECT w.session_id, count(*) FROM work_observations o JOIN work_sessions w ON w.id=o.work_id "
                   "WHERE o.kind='gap' GROUP BY w.session_id ORDER BY w.session_id"),
              (std::vector<std::string>{"ingress-queue|2", "s1|4"}));
    EXPECT_EQ(rows("SELECT count(*) FROM work_observations WHERE source_id='src-ok'"), std::vector<std::string>{"1"});

    put(note, "");
    ASSERT_TRUE(drain());
    EXPECT_EQ(HostIngressLossesOf(ctx_, store_)->count, 6);
}

// A spooled observation of a work the person deletes before the spool is
// taken does not bring the work back: the deletion takes the spool first and
// cancels what it holds of that session.
TEST_F(Spool, ADeletedWorkIsNotBroughtBackByWhatWasSpooledForIt) {
    auto work = observe(message("src-0", "recorded before"));
    const std::string workId = *work.findString("workId");
    put("item-1700000000001-000-00000000000000aa.json", "[" + delivery("d1", "src-1", "spooled before the deletion") + "]");
    auto deleted = deleteWork(ctx_, store_, std::nullopt, {.workId = workId});
    ASSERT_TRUE(deleted) << deleted.error().text();
    EXPECT_EQ(left(), std::vector<std::string>{});
    put("item-1700000000001-000-00000000000000aa.json", "[" + delivery("d1", "src-1", "spooled before the deletion") + "]");
    ASSERT_TRUE(drain());
    EXPECT_EQ(rows("SELECT count(*) FROM work_observations"), std::vector<std::string>{"0"});
}

// A temporary file a killed hook left is removed once older than any hook
// runs; a fresh one, and a file of a name that is not the spool's, stay.
TEST_F(Spool, LeftTemporariesGoOnceOldAndStrangeNamesStay) {
    const std::string old = ".nimbra-12345678-1234-4234-8234-123456789abc.tmp";
    const std::string fresh = ".nimbra-87654321-1234-4234-8234-123456789abc.tmp";
    put(old, "");
    put(fresh, "");
    put("notes.txt", "x");
    const struct timeval times[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimes((folder() / old).c_str(), times), 0);
    ASSERT_TRUE(drain());
    EXPECT_EQ(left(), (std::vector<std::string>{fresh, "notes.txt"}));
    EXPECT_EQ(HostIngressLossesOf(ctx_, store_)->count, 0);
}

// A spool folder others may change, or one reached through a link, is not
// read: nothing of it is recorded.
TEST_F(Spool, AFolderOthersMayChangeOrALinkIsLeftAlone) {
    put("item-1700000000001-000-00000000000000aa.json", "[" + delivery("d1", "src-1", "planted") + "]");
    fs::permissions(folder(), fs::perms::owner_all | fs::perms::others_write);
    EXPECT_FALSE(HasSpooledHostIngress(store_));
    ASSERT_TRUE(drain());
    EXPECT_EQ(rows("SELECT count(*) FROM work_observations"), std::vector<std::string>{"0"});
    EXPECT_EQ(left().size(), 1u);

    fs::permissions(folder(), fs::perms::owner_all);
    const fs::path elsewhere = dir_ / "elsewhere";
    fs::rename(dir_ / "host-adapters", elsewhere);
    fs::create_directory_symlink(elsewhere, dir_ / "host-adapters");
    EXPECT_FALSE(HasSpooledHostIngress(store_));
    ASSERT_TRUE(drain());
    EXPECT_EQ(rows("SELECT count(*) FROM work_observations"), std::vector<std::string>{"0"});
}

}  // namespace
}  // namespace nimbra::native
