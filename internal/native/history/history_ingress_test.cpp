// The observation ingress queue and the source cursors on a directory with a
// real identity: queuing, receipts, replay exactly once, rows that can never
// be replayed, the pending check and the cursor rules.
#include "native/history/history_ingress.h"
#include "native/history/history_source_cursor.h"

#include <filesystem>
#include <thread>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "identityformat/sign.h"
#include "native/history/history_test_support.h"

namespace nimbra::native {
namespace {

using protocol::Value;
using test::code;
using test::encoded;

// A reader outside the lock (a backup, a shell): a read-only connection of
// its own holding a read transaction on the history file until letGo(), at
// the latest when it goes away.
class OutsideReader {
public:
    explicit OutsideReader(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK)
            holding_ = sqlite3_exec(db_, "BEGIN; SELECT count(*) FROM host_observation_ingress;", nullptr, nullptr,
                                    nullptr) == SQLITE_OK;
    }
    ~OutsideReader() {
        letGo();
        sqlite3_close(db_);
    }
    OutsideReader(const OutsideReader&) = delete;
    OutsideReader& operator=(const OutsideReader&) = delete;
    bool holding() const { return holding_; }
    void letGo() {
        if (holding_) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        holding_ = false;
    }

private:
    sqlite3* db_ = nullptr;
    bool holding_ = false;
};

class Ingress : public test::HistoryFixture {
protected:
    HostIngressInput delivery(std::string id, std::string sourceId, std::string excerpt = "hello") {
        return HostIngressInput{std::move(id), message(std::move(sourceId), std::move(excerpt))};
    }
    Result<Value> record(const HostIngressInput& in) { return RecordHostIngress(ctx_, store_, in); }
    Result<Value> drain(std::string_view owner = "") { return DrainHostIngress(ctx_, store_, owner); }
    std::vector<std::string> queue() { return rows("SELECT delivery_id FROM host_observation_ingress ORDER BY rowid"); }
    std::vector<std::string> receipts() {
        return rows(
            "SELECT delivery_id, payload_digest <> '', observation_id <> '' FROM host_observation_receipts "
            "ORDER BY delivery_id");
    }
    // The source id of the gap a lost delivery leaves.
    static std::string gapOf(std::string_view deliveryId) {
        return "ingress-gap:" + identityformat::Digest(deliveryId).substr(0, 40);
    }
    std::vector<std::string> observedSources() {
        return rows("SELECT source_id FROM work_observations ORDER BY sequence");
    }
};

// The queue of one identity holds 2048 deliveries: the next one pushes out
// the oldest, which is named in the answer, cancelled (a repeat of it changes
// nothing) and leaves a gap in its session's work that says what was lost.
TEST_F(Ingress, AFullQueueCancelsItsOldestDeliveryAndLeavesAGap) {
    ASSERT_TRUE(record(delivery("d-first", "src-first")));
    rows("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2046) "
         "INSERT INTO host_observation_ingress SELECT owner_id, printf('filler-%04d', i), payload_json, exclusions_json, "
         "created_at FROM host_observation_ingress, n WHERE delivery_id='d-first' ORDER BY i");
    auto full = record(delivery("d-last", "src-last"));
    ASSERT_TRUE(full) << full.error().text();
    EXPECT_EQ(encoded(*full), R"({"deliveryId":"d-last","queued":true})");
    EXPECT_EQ(queue().size(), 2048u);

    struct Case {
        std::string id;
        std::string dropped;
        std::string head;
    };
    for (const auto& c : std::vector<Case>{{"d-over", "d-first", "filler-0001"}, {"d-over-2", "filler-0001", "filler-0002"}}) {
        auto over = record(delivery(c.id, "src-" + c.id));
        ASSERT_TRUE(over) << over.error().text();
        EXPECT_EQ(encoded(*over), R"({"deliveryId":")" + c.id + R"(","dropped":[")" + c.dropped + R"("],"queued":true})");
        const auto queued = queue();
        ASSERT_EQ(queued.size(), 2048u);
        EXPECT_EQ(queued.front(), c.head);
        EXPECT_EQ(queued.back(), c.id);
    }
    EXPECT_EQ(receipts(), (std::vector<std::string>{"d-first|0|0", "filler-0001|0|0"}));
    auto again = record(delivery("d-first", "src-first"));
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(encoded(*again), R"({"deliveryId":"d-first","queued":true})");
    EXPECT_EQ(queue().front(), "filler-0002");
    EXPECT_EQ(rows("SELECT kind, json_extract(details_json,'$.reason'), json_extract(details_json,'$.deliveryId'), "
                   "json_extract(details_json,'$.lostSourceId'), json_extract(details_json,'$.queuedAt') IS NOT NULL "
                   "FROM work_observations ORDER BY sequence"),
              (std::vector<std::string>{"gap|queue-full|d-first|src-first|1", "gap|queue-full|filler-0001|src-first|1"}));
}

TEST_F(Ingress, ADeliveryIsQueuedOnceAndItsIdKeepsItsPayload) {
    auto first = record(delivery("d1", "src"));
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(encoded(*first), R"({"deliveryId":"d1","queued":true})");
    EXPECT_EQ(code(record(delivery("d1", "src"))), "ok");
    EXPECT_EQ(queue(), std::vector<std::string>{"d1"});
    EXPECT_EQ(code(record(delivery("d1", "src", "changed"))), "local_work_ingress_conflict");

    auto drained = drain();
    ASSERT_TRUE(drained) << drained.error().text();
    EXPECT_EQ(drained->find("delivered")->number().text, "1");
    EXPECT_EQ(*drained->find("last")->findString("nimbraId"), owner_);
    EXPECT_TRUE(queue().empty());
    EXPECT_EQ(receipts(), std::vector<std::string>{"d1|1|1"});

    // Delivered: the same payload changes nothing, another one conflicts.
    EXPECT_EQ(code(record(delivery("d1", "src"))), "ok");
    EXPECT_TRUE(queue().empty());
    EXPECT_EQ(code(record(delivery("d1", "src", "changed"))), "local_work_ingress_conflict");
    EXPECT_EQ(observedSources(), std::vector<std::string>{"src"});
}

// A list is checked whole before anything is queued; a delivery whose id
// another payload holds is answered as such and the others are queued.
TEST_F(Ingress, AListIsCheckedWholeBeforeItIsQueuedAndAnswersEachDelivery) {
    ASSERT_EQ(code(record(delivery("taken", "src-taken"))), "ok");
    auto bad = delivery("bad", "src-bad");
    bad.observation.kind = "unknown";
    EXPECT_EQ(code(RecordHostIngressList(ctx_, store_, {delivery("a", "src-a"), bad, delivery("b", "src-b")})),
              "local_work_input_invalid");
    EXPECT_EQ(queue(), std::vector<std::string>{"taken"});

    auto answered = RecordHostIngressList(
        ctx_, store_, {delivery("a", "src-a"), delivery("taken", "src-taken", "changed"), delivery("b", "src-b")});
    ASSERT_TRUE(answered) << answered.error().text();
    EXPECT_EQ(encoded(Value(*answered)), R"([{"deliveryId":"a","queued":true},)"
                                         R"({"deliveryId":"taken","error":{"code":"local_work_ingress_conflict"}},)"
                                         R"({"deliveryId":"b","queued":true}])");
    EXPECT_EQ(queue(), (std::vector<std::string>{"taken", "a", "b"}));
}

TEST_F(Ingress, RowsReplayInQueueOrderAndAnEmptyDrainCreatesTheTables) {
    auto empty = drain();
    ASSERT_TRUE(empty) << empty.error().text();
    EXPECT_EQ(encoded(*empty), R"({"delivered":0,"last":null})");
    EXPECT_EQ(rows("SELECT count(*) FROM sqlite_schema WHERE name LIKE 'host_observation_%'"),
              std::vector<std::string>{"2"});

    for (const char* id : {"c", "a", "b"}) ASSERT_EQ(code(record(delivery(id, std::string("src-") + id))), "ok");
    auto drained = drain(owner_);
    ASSERT_TRUE(drained);
    EXPECT_EQ(drained->find("delivered")->number().text, "3");
    EXPECT_EQ(observedSources(), (std::vector<std::string>{"src-c", "src-a", "src-b"}));
}

TEST_F(Ingress, AReplayStoppedBeforeItsReceiptIsRecordedExactlyOnce) {
    ASSERT_EQ(code(record(delivery("d1", "src", "password: hunter2hunter2"))), "ok");
    EXPECT_EQ(rows("SELECT exclusions_json FROM host_observation_ingress"),
              std::vector<std::string>{R"([{"path":"$.content.excerpt","kind":"credential"}])"});
    // What a drain killed between the observation and its receipt leaves.
    auto payload = rows("SELECT payload_json FROM host_observation_ingress")[0];
    auto input = decodeWorkObservation(payload);
    ASSERT_TRUE(input);
    const WorkIngressReplay replay{"d1", {}};
    ASSERT_EQ(code(ObserveWork(ctx_, store_, *input, &replay)), "ok");

    auto drained = drain();
    ASSERT_TRUE(drained) << drained.error().text();
    EXPECT_EQ(drained->find("delivered")->number().text, "1");
    EXPECT_TRUE(drained->find("last")->find("duplicate")->asBool());
    EXPECT_EQ(observedSources(), std::vector<std::string>{"src"});
    EXPECT_EQ(receipts(), std::vector<std::string>{"d1|1|1"});
    EXPECT_EQ(rows("SELECT exclusions_json FROM work_observations"),
              std::vector<std::string>{R"([{"path":"$.content.excerpt","kind":"credential"}])"});
}

TEST_F(Ingress, ARowThatCanNeverBeReplayedNoLongerBlocksTheOnesBehindIt) {
    ASSERT_EQ(code(record(delivery("broken", "src-broken"))), "ok");
    ASSERT_EQ(code(record(delivery("conflicting", "src-conflict"))), "ok");
    ASSERT_EQ(code(record(delivery("good", "src-good"))), "ok");
    rows("UPDATE host_observation_ingress SET payload_json='{not json' WHERE delivery_id='broken'");
    // Revision 0 of the source is stored with other content meanwhile.
    auto other = message("src-conflict", "other");
    other.revision = 0;
    observe(other);
    auto queued = message("src-conflict", "hello");
    queued.revision = 0;
    rows("UPDATE host_observation_ingress SET payload_json='" + jsJSON(queued) + "' WHERE delivery_id='conflicting'");

    auto drained = drain();
    ASSERT_TRUE(drained) << drained.error().text();
    EXPECT_EQ(drained->find("delivered")->number().text, "1");
    EXPECT_TRUE(queue().empty());
    // Both are cancelled and leave a gap: the one whose session can be read
    // there, the unreadable one in the queue's own work; both are losses.
    EXPECT_EQ(receipts(), (std::vector<std::string>{"broken|0|0", "conflicting|0|0", "good|1|1"}));
    EXPECT_EQ(observedSources(),
              (std::vector<std::string>{"src-conflict", gapOf("broken"), gapOf("conflicting"), "src-good"}));
    EXPECT_EQ(rows("SELECT w.host, w.session_id, json_extract(o.details_json,'$.reason') FROM work_observations o "
                   "JOIN work_sessions w ON w.id=o.work_id WHERE o.kind='gap' ORDER BY o.sequence"),
              (std::vector<std::string>{"nimbra|ingress-queue|undecodable", "codex|s1|not-recordable"}));
    auto losses = HostIngressLossesOf(ctx_, store_);
    ASSERT_TRUE(losses) << losses.error().text();
    EXPECT_EQ(losses->count, 2);
    // Cancelled is final: a repeat changes nothing, whatever its payload.
    EXPECT_EQ(code(record(delivery("good", "src-good"))), "ok");
    EXPECT_EQ(code(record(delivery("broken", "src-other"))), "ok");
    EXPECT_TRUE(queue().empty());
}

// Rows replay in batches: a broken row behind sound ones drops only itself.
TEST_F(Ingress, ABrokenRowInsideABatchDropsOnlyItself) {
    for (const char* id : {"first", "broken", "last"})
        ASSERT_EQ(code(record(delivery(id, std::string("src-") + id))), "ok");
    rows("UPDATE host_observation_ingress SET exclusions_json='[not json' WHERE delivery_id='broken'");
    auto drained = drain();
    ASSERT_TRUE(drained) << drained.error().text();
    EXPECT_EQ(drained->find("delivered")->number().text, "2");
    EXPECT_TRUE(queue().empty());
    EXPECT_EQ(receipts(), (std::vector<std::string>{"broken|0|0", "first|1|1", "last|1|1"}));
    EXPECT_EQ(observedSources(), (std::vector<std::string>{"src-first", gapOf("broken"), "src-last"}));
}

// A reader outside the lock (a backup, a shell) holding the history file for
// a moment delays the drain instead of ending its round.
TEST_F(Ingress, AReaderOutsideTheLockDelaysTheDrainInsteadOfFailingIt) {
    for (const char* id : {"a", "b"}) ASSERT_EQ(code(record(delivery(id, std::string("src-") + id))), "ok");
    OutsideReader outside(databasePath());
    ASSERT_TRUE(outside.holding());
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        outside.letGo();
    });
    auto drained = drain();
    release.join();
    ASSERT_TRUE(drained) << drained.error().text();
    EXPECT_EQ(drained->find("delivered")->number().text, "2");
    EXPECT_TRUE(queue().empty());
}

// A reader that keeps the file longer (here 2.5 s, beyond the couple of
// seconds a round once waited out) still only delays the drain: the rows are
// tried again until it lets go, and the queue, longer than one batch, is
// replayed whole, in its order, each row once.
TEST_F(Ingress, AReaderHoldingTheFileForSecondsDelaysTheDrainUntilItLetsGo) {
    std::vector<std::string> expected;
    for (int i = 0; i < 70; ++i) {
        expected.push_back("src-" + std::to_string(i));
        ASSERT_EQ(code(record(delivery("d" + std::to_string(i), expected.back()))), "ok");
    }
    OutsideReader outside(databasePath());
    ASSERT_TRUE(outside.holding());
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        outside.letGo();
    });
    auto drained = drain();
    release.join();
    ASSERT_TRUE(drained) << drained.error().text();
    EXPECT_EQ(drained->find("delivered")->number().text, "70");
    EXPECT_TRUE(queue().empty());
    EXPECT_EQ(observedSources(), expected);
    EXPECT_EQ(rows("SELECT count(*) FROM host_observation_receipts WHERE observation_id <> ''"),
              std::vector<std::string>{"70"});
}

// A cancelled context ends a drain that waits for a busy file; the rows stay
// queued for the next round.
TEST_F(Ingress, ACancelledDrainLeavesTheBusyRowsQueued) {
    for (const char* id : {"a", "b"}) ASSERT_EQ(code(record(delivery(id, std::string("src-") + id))), "ok");
    OutsideReader outside(databasePath());
    ASSERT_TRUE(outside.holding());
    auto ctx = Context::background();
    std::thread cancel([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ctx.cancel();
    });
    auto drained = DrainHostIngress(ctx, store_, "");
    cancel.join();
    outside.letGo();
    ASSERT_FALSE(drained);
    EXPECT_EQ(drained.error().text(), "context canceled");
    EXPECT_EQ(queue(), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(observedSources().empty());
    auto again = drain();
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->find("delivered")->number().text, "2");
}

TEST_F(Ingress, QueuingChecksWhatTheReplayWouldRefuse) {
    const std::string astral = "\xF0\x9F\x98\x80";  // two UTF-16 code units
    auto big = delivery("big", "src");
    big.observation.details = *protocol::DecodeOrdered(R"({"d":")" + std::string(16400, 'x') + "\"}");
    auto noHost = delivery("d", "src");
    noHost.observation.host.clear();
    auto badKind = delivery("d", "src");
    badKind.observation.kind = "thought";
    const struct {
        const char* name;
        HostIngressInput input;
        std::string code;
    } cases[] = {
        {"512 units", delivery(std::string(510, 'd') + astral, "src"), "ok"},
        {"513 units", delivery(std::string(511, 'd') + astral, "src"), "local_work_input_invalid"},
        {"empty delivery id", delivery("", "src"), "local_work_input_invalid"},
        {"no host", noHost, "local_work_input_invalid"},
        {"unknown kind", badKind, "local_work_input_invalid"},
        {"details over 16 KiB", big, "local_work_observation_too_large"},
    };
    for (const auto& c : cases) EXPECT_EQ(code(record(c.input)), c.code) << c.name;
    EXPECT_EQ(queue().size(), 1u);
}

TEST_F(Ingress, TheCommandInputIsStrictAndKeepsTheDetailsOrder) {
    auto input =
        decodeHostIngress(R"({"deliveryId":"d","observation":{"host":"h","sessionId":"s","sourceId":"x","kind":"gap",)"
                          R"("source":{"kind":"host-event"},"details":{"z":1,"a":2.50}}})");
    ASSERT_TRUE(input) << input.error().text();
    ASSERT_EQ(code(record(*input)), "ok");
    EXPECT_EQ(rows("SELECT json_extract(payload_json,'$.details') FROM host_observation_ingress"),
              std::vector<std::string>{R"({"z":1,"a":2.5})"});
    for (const char* bad : {R"({"deliveryId":"d","observation":{"host":"h","extra":1}})",
                            R"({"deliveryId":"d","observation":{"source":{"kind":"k","more":1}}})",
                            R"({"deliveryId":"d","observation":{}} {})", R"({"deliveryId":"d","other":1})"})
        EXPECT_EQ(code(decodeHostIngress(bad)), "local_work_input_invalid") << bad;

    // A run's deliveries as one list, in their order; an object is one delivery.
    const std::string one = R"({"deliveryId":"d","observation":{"host":"h","sessionId":"s","sourceId":"x","kind":"gap",)"
                            R"("source":{"kind":"host-event"}}})";
    bool list = true;
    auto single = decodeHostIngressList(one, list);
    ASSERT_TRUE(single) << single.error().text();
    EXPECT_EQ(single->size(), 1u);
    EXPECT_FALSE(list);
    auto two = decodeHostIngressList("[" + one + "," + one + "]", list);
    ASSERT_TRUE(two) << two.error().text();
    EXPECT_EQ(two->size(), 2u);
    EXPECT_TRUE(list);
    std::string tooMany = "[" + one;
    for (std::size_t i = 1; i <= kMaxHostIngressList; ++i) tooMany += "," + one;
    for (const std::string& bad : {std::string("[]"), "[" + one + R"(,{"deliveryId":"e","other":1}])", "[" + one + "] []", tooMany})
        EXPECT_EQ(code(decodeHostIngressList(bad, list)), "local_work_input_invalid") << bad.substr(bad.size() > 60 ? bad.size() - 60 : 0);
}

TEST_F(Ingress, ThePendingCheckCreatesNothing) {
    test::TempDir bare;
    auto empty = *NewStore(bare.path(), "");
    EXPECT_EQ(HasPendingHostIngress(ctx_, empty, ""), false);
    EXPECT_TRUE(std::filesystem::is_empty(bare.path()));

    EXPECT_EQ(HasPendingHostIngress(ctx_, store_, owner_), false);
    EXPECT_FALSE(std::filesystem::exists(databasePath()));
    ASSERT_EQ(code(record(delivery("d1", "src"))), "ok");
    EXPECT_EQ(HasPendingHostIngress(ctx_, store_, ""), true);
    EXPECT_EQ(code(HasPendingHostIngress(ctx_, store_, "XQID10000000000000000000000000")),
              "local_work_identity_changed");
    ASSERT_TRUE(drain());
    EXPECT_EQ(HasPendingHostIngress(ctx_, store_, owner_), false);
}

TEST_F(Ingress, SourceCursorsReadCreateAndAdvanceByOne) {
    auto call = [&](int64_t seq, bool advance, std::string session = "s1") -> std::string {
        auto r = hostSourceCursor(ctx_, store_, HostSourceCursorInput{owner_, "codex", std::move(session), seq},
                                  advance ? SourceCursorStep::Advance : SourceCursorStep::Read);
        return r ? encoded(*r) : std::string(r.error().code());
    };
    EXPECT_EQ(call(5, true), "local_work_source_cursor_missing");
    EXPECT_EQ(call(5, false), R"({"nextSeq":5})");
    EXPECT_EQ(call(9, false), R"({"nextSeq":5})");
    EXPECT_EQ(call(5, true), R"({"nextSeq":6})");
    EXPECT_EQ(call(5, true), "local_work_source_cursor_conflict");
    EXPECT_EQ(call(6, true), R"({"nextSeq":7})");
    EXPECT_EQ(call(0, false, "s2"), R"({"nextSeq":0})");
    EXPECT_EQ(call(-1, false, "s3"), "local_work_input_invalid");
    EXPECT_EQ(call(1, false, ""), "local_work_input_invalid");
    auto foreign = hostSourceCursor(ctx_, store_,
                                    HostSourceCursorInput{"XQID10000000000000000000000000", "codex", "s1", 0},
                                    SourceCursorStep::Read);
    EXPECT_EQ(code(foreign), "local_work_identity_changed");
}

}  // namespace
}  // namespace nimbra::native
