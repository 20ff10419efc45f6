// The trusted host protocol: its framing, every method's params and codes on a
// directory with a real identity, transcript locks and the local reset.
#include "native/host/host_protocol.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "native/history/history_test_support.h"
#include "native/host/local_reset.h"
#include "native/host/transcript_locks.h"
#include "native/store/native_record.h"

namespace nimbra::native {
namespace {

namespace fs = std::filesystem;
using protocol::Value;

// One connection served on a thread: lines in, replies out.
class Connection {
public:
    explicit Connection(const Store& store) {
        auto [client, server] = mcp::memoryPipe();
        client_ = std::move(client);
        server_ = std::move(server);
        thread_ = std::thread([this, &store] {
            served_ = ServeHost(Context::background(), store, *server_);
            server_->close();
        });
    }
    ~Connection() { (void)end(); }

    void send(std::string_view bytes) { (void)client_->write(bytes); }
    // The next reply line, without its line feed; empty at the end of output.
    std::string reply() {
        for (;;) {
            auto at = buffer_.find('\n');
            if (at != std::string::npos) {
                std::string line = buffer_.substr(0, at);
                buffer_.erase(0, at + 1);
                return line;
            }
            char chunk[65536];
            auto n = client_->read(chunk);
            if (!n || *n == 0) return std::exchange(buffer_, std::string());
            buffer_.append(chunk, *n);
        }
    }
    std::string call(std::string_view method, std::string_view params) {
        send(R"({"id":"1","method":")" + std::string(method) + R"(","params":)" + std::string(params) + "}\n");
        return reply();
    }
    // Ends the input and waits for the connection; its result.
    Result<void> end() {
        if (thread_.joinable()) {
            client_->closeWrite();
            thread_.join();
        }
        return served_;
    }

private:
    std::unique_ptr<mcp::MemoryStream> client_;
    std::unique_ptr<mcp::MemoryStream> server_;
    std::thread thread_;
    std::string buffer_;
    Result<void> served_;
};

std::string serve(const std::string& input) {
    test::TempDir dir;
    auto store = *NewStore(dir.path(), "");
    Connection c(store);
    c.send(input);
    auto ended = c.end();
    EXPECT_TRUE(ended) << ended.error().text();
    std::string out;
    for (std::string line = c.reply(); !line.empty(); line = c.reply()) out += line + "\n";
    return out;
}

TEST(HostProtocol, FramesEveryLineAndAnswersInOrder) {
    std::string id256(256, 'x');
    std::string id257(257, 'x');
    std::string output = serve(
        "{\"id\":\"1\",\"method\":\"history.list\",\"params\":{}}\n"
        "\n"
        "{\"id\":\"2\",\"method\":\"History.list\",\"params\":{}}\n"
        "{\"id\":\"3\",\"method\":\"history.list\"}\n"
        "{\"id\":\"4\",\"method\":\"history.list\",\"params\":{\"bogus\":1}}\n"
        "{\"id\":\"" +
        id257 +
        "\",\"method\":\"history.list\",\"params\":{}}\n"
        "{\"id\":\"6\",\"method\":\"history.get\",\"params\":{\"workId\":\"w\"}}\r\n"
        "{\"id\":\"7\",\"method\":\"history.list\",\"params\":{},\"jsonrpc\":\"2.0\"}\n"
        "{\"id\":\"8\",\"method\":\"history.identity\",\"params\":[]}\n"
        "{\"id\":\"9\",\"method\":\"history.identity\",\"params\":null}\n"
        "{\"id\":\"\",\"method\":\"history.identity\",\"params\":{}}\n"
        "{\"id\":\"11\",\"method\":\"\",\"params\":{}}\n"
        "{\"id\":\"12\",\"method\":\"history.identity\",\"params\":{}} x\n"
        "{\"id\":\"13\",\"method\":\"history.identity\",\"params\":{\"a\":1}}\n"
        "{\"id\":\"14\",\"method\":\"history.identity\",\"params\":\"\xff\"}\n"
        "{\"id\":\"" +
        id256 +
        "\",\"method\":\"native.preparationStatus\",\"params\":  {} }\n"
        "{\"id\":\"16\",\"method\":\"history.identity\",\"params\":{}}");
    EXPECT_EQ(output,
              "{\"id\":\"1\",\"result\":{\"nimbraId\":null,\"items\":[],\"nextAfter\":null}}\n"
              "{\"error\":{\"code\":\"native_host_request_invalid\"},\"id\":\"\"}\n"
              "{\"error\":{\"code\":\"native_host_method_unknown\"},\"id\":\"2\"}\n"
              "{\"error\":{\"code\":\"native_host_params_invalid\"},\"id\":\"3\"}\n"
              "{\"error\":{\"code\":\"invalid_request\"},\"id\":\"4\"}\n"
              "{\"error\":{\"code\":\"native_host_request_invalid\"},\"id\":\"\"}\n"
              "{\"id\":\"6\",\"result\":null}\n"
              "{\"error\":{\"code\":\"invalid_request\"},\"id\":\"7\"}\n"
              "{\"error\":{\"code\":\"native_host_params_invalid\"},\"id\":\"8\"}\n"
              "{\"error\":{\"code\":\"native_host_params_invalid\"},\"id\":\"9\"}\n"
              "{\"error\":{\"code\":\"native_host_request_invalid\"},\"id\":\"\"}\n"
              "{\"error\":{\"code\":\"native_host_request_invalid\"},\"id\":\"\"}\n"
              "{\"error\":{\"code\":\"invalid_request\"},\"id\":\"12\"}\n"
              "{\"error\":{\"code\":\"invalid_request\"},\"id\":\"13\"}\n"
              "{\"error\":{\"code\":\"native_host_request_invalid\"},\"id\":\"\"}\n"
              "{\"id\":\"" +
                  id256 +
                  "\",\"result\":{\"deferred\":false}}\n"
                  "{\"id\":\"16\",\"result\":null}\n");
}

TEST(HostProtocol, ALineOverTheLimitEndsTheConnectionWithoutReply) {
    test::TempDir dir;
    auto store = *NewStore(dir.path(), "");
    Connection c(store);
    // The longest line that fits, with its line feed, is still answered.
    std::string fits = "{\"id\":\"1\",\"method\":\"native.preparationStatus\",\"params\":{}}";
    fits += std::string(kMaxHostLineBytes - 1 - fits.size(), ' ') + "\n";
    c.send(fits);
    EXPECT_EQ(c.reply(), "{\"id\":\"1\",\"result\":{\"deferred\":false}}");
    c.send(std::string(kMaxHostLineBytes, ' ') + "\n{\"id\":\"2\",\"method\":\"history.identity\",\"params\":{}}\n");
    EXPECT_EQ(c.reply(), "");
    auto ended = c.end();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().code(), "native_host_input_failed");
}

class HostMethods : public test::HistoryFixture {
protected:
    std::string call(std::string_view method, const std::string& params) {
        Connection c(store_);
        return c.call(method, params);
    }
    std::string withOwner(std::string_view json) {
        std::string out(json);
        for (auto at = out.find("$ID"); at != std::string::npos; at = out.find("$ID")) out.replace(at, 3, owner_);
        return out;
    }
};

TEST_F(HostMethods, EveryMethodDecodesItsParamsAndAnswersItsCodes) {
    const std::string obs =
        R"("host":"codex","sessionId":"s1","sourceId":"a","kind":"message","source":{"kind":"host-event"})";
    const struct {
        const char* method;
        std::string params;
        std::string reply;  // the whole reply, or "~" and a part of it
    } cases[] = {
        {"history.identity", "{}", R"({"id":"1","result":{"id":"$ID"}})"},
        {"history.identity", R"({"nimbraId":"x"})", R"({"error":{"code":"invalid_request"},"id":"1"})"},
        {"history.observe", "{" + obs + R"(,"details":{"z":1,"a":2}})", R"(~"details":{"z":1,"a":2})"},
        {"history.observe", "{" + obs + R"(,"extra":1})", R"({"error":{"code":"invalid_request"},"id":"1"})"},
        {"history.observe", R"({"host":"codex"})", R"({"error":{"code":"local_work_input_invalid"},"id":"1"})"},
        {"history.observe", "[]", R"({"error":{"code":"native_host_params_invalid"},"id":"1"})"},
        {"history.beginCapture", R"({"nimbraId":"$ID","host":"codex","sessionId":"s1"})", R"(~"resumed":false)"},
        {"history.beginCapture", R"({"nimbraId":"$ID","host":"codex","sessionId":"s1","facts":{}})",
         R"({"error":{"code":"invalid_request"},"id":"1"})"},
        {"history.observeEnvironment", R"({"host":"codex","sessionId":"s1","facts":{"platform":"linux"}})",
         R"(~"facts":{"platform":"linux"})"},
        {"history.observeEnvironment", R"({"host":"codex","sessionId":"s1","facts":[1]})",
         R"({"error":{"code":"local_work_input_invalid"},"id":"1"})"},
        {"history.list", R"({"nimbraId":"$ID","limit":"1"})", R"({"error":{"code":"invalid_request"},"id":"1"})"},
        {"history.get", R"({"workId":"none"})", R"({"id":"1","result":null})"},
        {"history.submitSummary", R"({"workId":"none","expectedRevision":0})",
         R"({"error":{"code":"local_work_input_invalid"},"id":"1"})"},
        {"history.setSummaryState", R"({"workId":"none","state":"bogus"})",
         R"({"error":{"code":"local_work_summary_state_invalid"},"id":"1"})"},
        {"history.sourceCursor", R"({"nimbraId":"$ID","host":"codex","sessionId":"s1","seq":5})",
         R"({"id":"1","result":{"nextSeq":5}})"},
        {"history.advanceSourceCursor", R"({"nimbraId":"$ID","host":"codex","sessionId":"s1","seq":5})",
         R"({"id":"1","result":{"nextSeq":6}})"},
        {"history.advanceSourceCursor", R"({"nimbraId":"$ID","host":"codex","sessionId":"s1","seq":5})",
         R"({"error":{"code":"local_work_source_cursor_conflict"},"id":"1"})"},
        {"history.advanceSourceCursor", R"({"nimbraId":"$ID","host":"codex","sessionId":"new","seq":0})",
         R"({"error":{"code":"local_work_source_cursor_missing"},"id":"1"})"},
        {"history.sourceCursor", R"({"nimbraId":"$ID","host":"codex","sessionId":"s1","seq":1.5})",
         R"({"error":{"code":"invalid_request"},"id":"1"})"},
        {"history.sourceCursor", R"({"nimbraId":"$ID","host":"codex","sessionId":"s1","seq":-1})",
         R"({"error":{"code":"local_work_input_invalid"},"id":"1"})"},
        {"history.drainIngress", "{}", R"({"id":"1","result":{"delivered":0,"last":null}})"},
        {"history.drainIngress", R"({"nimbraId":"XQID10000000000000000000000000"})",
         R"({"error":{"code":"local_work_identity_changed"},"id":"1"})"},
        {"native.preparationStatus", "{}", R"({"id":"1","result":{"deferred":false}})"},
        {"native.deferPreparation", R"({"deferred":true})", R"({"error":{"code":"invalid_request"},"id":"1"})"},
        {"native.deferPreparation", "{}", R"({"id":"1","result":null})"},
        {"native.preparationStatus", "{}", R"({"id":"1","result":{"deferred":true}})"},
        {"archive.transcript.acquire", R"({"nimbraId":"$ID","key":"00"})",
         R"({"error":{"code":"local_archive_transcript_lock_invalid"},"id":"1"})"},
        {"archive.transcript.release", R"({"nimbraId":"$ID"})",
         R"({"error":{"code":"local_archive_transcript_lock_invalid"},"id":"1"})"},
        {"archive.transcript.acquire", R"({"nimbraId":"$ID","key":"00","x":1})",
         R"({"error":{"code":"invalid_request"},"id":"1"})"},
        {"local.resetIntegration", R"({"now":true})", R"({"error":{"code":"invalid_request"},"id":"1"})"},
        {"local.reset", "{}", R"({"error":{"code":"native_host_method_unknown"},"id":"1"})"},
    };
    for (const auto& c : cases) {
        std::string got = call(c.method, withOwner(c.params));
        std::string want = withOwner(c.reply);
        if (want.starts_with("~"))
            EXPECT_NE(got.find(want.substr(1)), std::string::npos) << c.method << " " << c.params << "\n" << got;
        else
            EXPECT_EQ(got, want) << c.method << " " << c.params;
    }
}

TEST_F(HostMethods, TranscriptLocksAreHeldPerConnection) {
    const std::string lower(64, 'a');
    const std::string upper(64, 'A');
    auto params = [&](const std::string& key, std::string id = "") {
        return R"({"nimbraId":")" + (id.empty() ? owner_ : id) + R"(","key":")" + key + "\"}";
    };
    Connection first(store_);
    Connection second(store_);
    EXPECT_EQ(first.call("archive.transcript.acquire", params(upper)), R"({"id":"1","result":{"acquired":true}})");
    EXPECT_EQ(first.call("archive.transcript.acquire", params(lower)), R"({"id":"1","result":{"acquired":false}})");
    EXPECT_EQ(second.call("archive.transcript.acquire", params(lower)), R"({"id":"1","result":{"acquired":false}})");
    EXPECT_EQ(second.call("archive.transcript.release", params(lower)), R"({"id":"1","result":{"released":false}})");
    EXPECT_EQ(first.call("archive.transcript.release", params(lower, "XQID10000000000000000000000000")),
              R"({"error":{"code":"native_connection_selection_changed"},"id":"1"})");
    EXPECT_EQ(first.call("archive.transcript.release", params(lower)), R"({"id":"1","result":{"released":true}})");
    EXPECT_EQ(second.call("archive.transcript.acquire", params(lower)), R"({"id":"1","result":{"acquired":true}})");
    // The end of a connection gives its locks back.
    ASSERT_TRUE(second.end());
    EXPECT_EQ(first.call("archive.transcript.acquire", params(upper)), R"({"id":"1","result":{"acquired":true}})");

    const std::string file = dir_ / ("host-transcript-locks/" + lower + ".lock");
    EXPECT_EQ(test::fileMode(file), 0600);
    EXPECT_EQ(test::fileMode(dir_ / "host-transcript-locks"), 0700);
    for (const std::string& key : {std::string(62, 'a'), std::string(66, 'a'), std::string(63, 'a') + "g"})
        EXPECT_EQ(first.call("archive.transcript.acquire", params(key)),
                  R"({"error":{"code":"local_archive_transcript_lock_invalid"},"id":"1"})")
            << key;
    EXPECT_EQ(first.call("archive.transcript.acquire", params(std::string(64, 'b'), "XQID10000000000000000000000000")),
              R"({"error":{"code":"native_connection_selection_changed"},"id":"1"})");
}

TEST_F(HostMethods, ALockAndACursorWithoutIdentityAreTheCurrentOnes) {
    const std::string key(64, 'c');
    Connection c(store_);
    // The answers name the identity they were taken under.
    EXPECT_EQ(c.call("archive.transcript.acquire", R"({"key":")" + key + "\"}"),
              withOwner(R"({"id":"1","result":{"acquired":true,"nimbraId":"$ID"}})"));
    EXPECT_EQ(c.call("archive.transcript.acquire", R"({"key":")" + key + "\"}"),
              R"({"id":"1","result":{"acquired":false}})");
    EXPECT_EQ(c.call("archive.transcript.acquire", R"({"nimbraId":"","key":")" + key + "\"}"),
              R"({"error":{"code":"local_archive_transcript_lock_invalid"},"id":"1"})");
    EXPECT_EQ(c.call("history.sourceCursor", R"({"host":"codex","sessionId":"s1","seq":3})"),
              withOwner(R"({"id":"1","result":{"nextSeq":3,"nimbraId":"$ID"}})"));
    EXPECT_EQ(c.call("history.advanceSourceCursor", R"({"host":"codex","sessionId":"s1","seq":3})"),
              withOwner(R"({"id":"1","result":{"nextSeq":4,"nimbraId":"$ID"}})"));
    EXPECT_EQ(c.call("history.sourceCursor", R"({"nimbraId":"","host":"codex","sessionId":"s1","seq":3})"),
              R"({"error":{"code":"local_work_input_invalid"},"id":"1"})");
    EXPECT_EQ(c.call("archive.transcript.release", R"({"key":")" + key + "\"}"),
              R"({"id":"1","result":{"released":true}})");

    // A directory without an identity has none to take.
    test::TempDir bare;
    auto empty = *NewStore(bare.path(), "");
    Connection none(empty);
    EXPECT_EQ(none.call("archive.transcript.acquire", R"({"key":")" + key + "\"}"),
              R"({"error":{"code":"local_work_identity_required"},"id":"1"})");
    EXPECT_EQ(none.call("history.sourceCursor", R"({"host":"codex","sessionId":"s1","seq":0})"),
              R"({"error":{"code":"local_work_identity_required"},"id":"1"})");
}

TEST_F(HostMethods, ATranscriptPositionIsKeptWithItsCursorInTheSameWrite) {
    const std::string key(64, 'a');
    const std::string position = R"({"key":")" + key +
                                 R"(","version":2,"offset":120,"last":"m2","skipping":false,"said":"said:1",)"
                                 R"("early":null,"queued":["said:q"]})";
    auto params = [&](std::string_view session, int seq, const std::string& rest = "") {
        return R"({"host":"codex","sessionId":")" + std::string(session) + R"(","seq":)" + std::to_string(seq) + rest +
               "}";
    };
    const std::string asked = R"(,"key":")" + key + "\"";
    Connection c(store_);
    EXPECT_EQ(c.call("history.sourceCursor", params("p1", 0, asked)),
              withOwner(R"({"id":"1","result":{"nextSeq":0,"nimbraId":"$ID"}})"));
    EXPECT_EQ(c.call("history.advanceSourceCursor", params("p1", 0, R"(,"position":)" + position)),
              withOwner(R"({"id":"1","result":{"nextSeq":1,"nimbraId":"$ID"}})"));
    // Read back under the cursor's new number, for its transcript only.
    const std::string first = R"("position":{"early":null,"last":"m2","offset":120,"queued":["said:q"],"said":"said:1",)"
                              R"("seq":1,"skipping":false,"version":2})";
    EXPECT_EQ(c.call("history.sourceCursor", params("p1", 0, asked)),
              withOwner(R"({"id":"1","result":{"nextSeq":1,"nimbraId":"$ID",)" + first + "}}"));
    EXPECT_EQ(c.call("history.sourceCursor", params("p1", 0, R"(,"key":")" + std::string(64, 'b') + "\"")),
              withOwner(R"({"id":"1","result":{"nextSeq":1,"nimbraId":"$ID"}})"));
    // A pass that read nothing but noted an answer keeps the number.
    std::string noted = position;
    noted.replace(noted.find(R"("early":null)"), 12, R"("early":"said:2")");
    EXPECT_EQ(c.call("history.keepSourcePosition", params("p1", 1, R"(,"position":)" + noted)),
              withOwner(R"({"id":"1","result":{"nextSeq":1,"nimbraId":"$ID"}})"));
    EXPECT_NE(c.call("history.sourceCursor", params("p1", 0, asked)).find(R"("early":"said:2")"), std::string::npos);
    EXPECT_EQ(c.call("history.keepSourcePosition", params("p1", 0, R"(,"position":)" + noted)),
              R"({"error":{"code":"local_work_source_cursor_conflict"},"id":"1"})");
    EXPECT_EQ(c.call("history.keepSourcePosition", params("p1", 1)),
              R"({"error":{"code":"local_work_source_position_invalid"},"id":"1"})");
    EXPECT_EQ(c.call("history.keepSourcePosition", params("none", 0, R"(,"position":)" + noted)),
              R"({"error":{"code":"local_work_source_cursor_missing"},"id":"1"})");
    // Moved without a position (an older adapter), the cursor leaves the one
    // kept behind at its number, which the adapter then does not use.
    EXPECT_EQ(c.call("history.advanceSourceCursor", R"({"nimbraId":")" + owner_ + R"(","host":"codex","sessionId":"p1","seq":1})"),
              R"({"id":"1","result":{"nextSeq":2}})");
    EXPECT_NE(c.call("history.sourceCursor", params("p1", 0, asked)).find(R"("seq":1,)"), std::string::npos);

    // Hostile positions are refused with a code and move nothing.
    auto with = [&](std::string_view member, std::string_view value) {
        std::string out = position;
        const std::string name = "\"" + std::string(member) + "\":";
        auto at = out.find(name);
        if (at == std::string::npos) return out.substr(0, out.size() - 1) + "," + name + std::string(value) + "}";
        auto end = at + name.size();
        int depth = 0;
        for (; end < out.size(); ++end) {
            char ch = out[end];
            if (ch == '[' || ch == '{') ++depth;
            if (ch == ']' || ch == '}') {
                if (depth == 0) break;
                --depth;
            }
            if (ch == ',' && depth == 0) break;
        }
        return out.replace(at + name.size(), end - at - name.size(), value);
    };
    std::string many = "[";
    for (int i = 0; i < 33; ++i) many += std::string(i ? "," : "") + "\"said:" + std::to_string(i) + "\"";
    many += "]";
    const std::string hostile[] = {
        "[]",
        "\"position\"",
        with("key", "\"" + std::string(63, 'a') + "\""),
        with("key", "\"" + std::string(63, 'a') + "g\""),
        with("key", "null"),
        with("version", "0"),
        with("version", "65536"),
        with("version", "2.5"),
        with("offset", "-1"),
        with("offset", "9007199254740992"),
        with("offset", "\"120\""),
        with("last", "\"\""),
        with("last", "\"" + std::string(4097, 'm') + "\""),
        with("last", "7"),
        with("skipping", "\"yes\""),
        with("said", "\"" + std::string(129, 's') + "\""),
        with("said", R"("\ud800")"),
        with("early", R"("a\udc00b")"),
        with("queued", many),
        with("queued", "[1]"),
        with("queued", R"([["said:q"]])"),
        with("queued", R"(["said:q","\ud83d"])"),
        with("queued", R"([""])"),
        with("queued", "\"said:q\""),
        with("extra", "1"),
        with("seq", "2"),
    };
    for (const auto& bad : hostile) {
        EXPECT_EQ(c.call("history.advanceSourceCursor", params("p1", 2, R"(,"position":)" + bad)),
                  R"({"error":{"code":"local_work_source_position_invalid"},"id":"1"})")
            << bad;
        EXPECT_EQ(c.call("history.keepSourcePosition", params("p1", 2, R"(,"position":)" + bad)),
                  R"({"error":{"code":"local_work_source_position_invalid"},"id":"1"})")
            << bad;
    }
    // The bounds themselves are taken.
    EXPECT_EQ(c.call("history.keepSourcePosition",
                     params("p1", 2, R"(,"position":)" + with("last", "\"" + std::string(4096, 'm') + "\""))),
              withOwner(R"({"id":"1","result":{"nextSeq":2,"nimbraId":"$ID"}})"));
    std::string most = many;
    most.erase(most.find("\"said:0\","), 9);
    EXPECT_EQ(c.call("history.keepSourcePosition", params("p1", 2, R"(,"position":)" + with("queued", most))),
              withOwner(R"({"id":"1","result":{"nextSeq":2,"nimbraId":"$ID"}})"));
    // Bytes that are not UTF-8 end the request before any method.
    EXPECT_EQ(c.call("history.keepSourcePosition", params("p1", 2, R"(,"position":)" + with("said", "\"\xc3(\""))),
              R"({"error":{"code":"native_host_request_invalid"},"id":""})");
    // A position goes with a write, a key with a read.
    EXPECT_EQ(c.call("history.sourceCursor", params("p1", 0, R"(,"position":)" + position)),
              R"({"error":{"code":"local_work_source_position_invalid"},"id":"1"})");
    EXPECT_EQ(c.call("history.advanceSourceCursor", params("p1", 2, asked)),
              R"({"error":{"code":"local_work_input_invalid"},"id":"1"})");
    EXPECT_EQ(c.call("history.sourceCursor", params("p1", 0, R"(,"key":"zz")")),
              R"({"error":{"code":"local_work_input_invalid"},"id":"1"})");
    // Nothing of them moved the cursor.
    EXPECT_EQ(c.call("history.sourceCursor", params("p1", 0)),
              withOwner(R"({"id":"1","result":{"nextSeq":2,"nimbraId":"$ID"}})"));

    // The answer a Stop took from its event and the turn's end are recorded
    // with the position that notes them, or none of them is.
    auto one = [](std::string_view session, std::string_view kind, std::string_view id = "answer:e1") {
        return R"({"host":"codex","sessionId":")" + std::string(session) + R"(","sourceId":")" + std::string(id) +
               R"(","kind":")" + std::string(kind) +
               R"(","source":{"kind":"model-report"},"content":{"excerpt":"done"},"details":{"z":1,"a":2}})";
    };
    auto observation = [&](std::string_view session, std::string_view kind) {
        return R"(,"observations":[)" + one(session, kind) + "," + one("p1", "session", "stop:e1") + "]";
    };
    const std::string early = R"(,"position":)" + with("early", R"("said:e1")");
    const std::string five = R"(,"observations":[)" + one("p1", "message", "answer:one-of-five") + "," +
                             one("p1", "message", "answer:two-of-five") + "," +
                             one("p1", "message", "answer:three-of-five") + "," +
                             one("p1", "message", "answer:four-of-five") + "," +
                             one("p1", "message", "answer:five-of-five") + "]";
    const std::string refused[][2] = {
        {observation("p2", "message"), "local_work_input_invalid"},
        {observation("p1", "bogus"), "local_work_input_invalid"},
        {R"(,"observations":[{"host":"codex","sessionId":"p1","sourceId":"answer:e1","kind":"message","x":1}])",
         "invalid_request"},
        {R"(,"observations":{"host":"codex","sessionId":"p1"})", "local_work_input_invalid"},
        {five, "local_work_input_invalid"},
    };
    for (const auto& [bad, code] : refused)
        EXPECT_EQ(c.call("history.keepSourcePosition", params("p1", 2, early + bad)),
                  R"({"error":{"code":")" + code + R"("},"id":"1"})")
            << bad;
    EXPECT_EQ(c.call("history.sourceCursor", params("p1", 0, asked)).find("said:e1"), std::string::npos);
    EXPECT_EQ(c.call("history.sourceCursor", params("p1", 0, R"(,"observations":[])")),
              R"({"error":{"code":"local_work_input_invalid"},"id":"1"})");
    EXPECT_EQ(c.call("history.keepSourcePosition", params("p1", 2, early + observation("p1", "message"))),
              withOwner(R"({"id":"1","result":{"nextSeq":2,"nimbraId":"$ID"}})"));
    EXPECT_NE(c.call("history.sourceCursor", params("p1", 0, asked)).find(R"("early":"said:e1")"), std::string::npos);
    const std::string work = c.call("history.list", R"({"host":"codex"})");
    EXPECT_NE(work.find(R"("sessionId":"p1")"), std::string::npos) << work;
    const std::string got = c.call("history.get", R"({"host":"codex","sessionId":"p1"})");
    EXPECT_NE(got.find(R"("details":{"z":1,"a":2})"), std::string::npos) << got;
    EXPECT_NE(got.find("stop:e1"), std::string::npos) << got;
    EXPECT_EQ(got.find("of-five"), std::string::npos) << got;
}

class Reset : public test::HistoryFixture {
protected:
    Result<Value> reset() { return resetLocalIntegration(ctx_, store_); }
    bool has(std::string_view name) const { return fs::exists(fs::symlink_status(dir_ / name)); }
};

TEST_F(Reset, RemovesTheIdentityFilesAndKeepsEverythingElse) {
    test::writeFile(dir_ / "node.json", "{}");
    test::writeFile(dir_ / ".nimbra-init-0123.tmp", "-----BEGIN PRIVATE KEY-----");
    fs::create_directories(dir_ / ".nimbra-init-dir.tmp");
    fs::create_symlink(dir_ / "elsewhere", dir_ / "local-state.json");
    test::writeFile(dir_ / "work-history/keep", "x");
    test::writeFile(dir_ / "nimbra-upload-privacy.json", "{}");
    auto report = reset();
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(test::encoded(*report),
              R"({"dataDir":")" + dir_.path() +
                  R"(","localOnly":true,"message":"Reset removes the listed local identity/configuration files. )"
                  R"(Separate work history, private conversation archives, Native records and Worker directories )"
                  R"(remain in their original locations. Export or delete owned work/archives through their )"
                  R"(dedicated tools before resetting if needed.","removedFiles":[".nimbra-initialization.json",)"
                  R"("nimbra-id.json","nimbra-id-private-key.pem","nimbra-id-public-key.pem",)"
                  R"("nimbra-local-state.json","node.json","node-private-key.pem","node-public-key.pem",)"
                  R"("local-state.json",".nimbra-reset.json"],"retainedLocalAreas":["work-history",)"
                  R"("conversation-archive","native-v2","workers","nimbra-upload-privacy.json"]})");
    for (const char* gone :
         {"nimbra-id.json", "nimbra-id-private-key.pem", "nimbra-id-public-key.pem", "nimbra-local-state.json",
          "node.json", "local-state.json", ".nimbra-reset.json", ".nimbra-init-0123.tmp"})
        EXPECT_FALSE(has(gone)) << gone;
    for (const char* kept : {"work-history/keep", "nimbra-upload-privacy.json", ".nimbra-init-dir.tmp"})
        EXPECT_TRUE(has(kept)) << kept;
    EXPECT_EQ(*Owner(ctx_, store_), "");
    // Again on a directory without identity: the same report.
    EXPECT_TRUE(reset());
}

TEST_F(Reset, ADirectoryStopsItAndTheJournalResumesIt) {
    test::writeFile(dir_ / ".nimbra-initialization.json", "{}");
    fs::remove(dir_ / "nimbra-id.json");
    fs::create_directories(dir_ / "nimbra-id.json");
    EXPECT_EQ(test::code(reset()), "local_reset_target_invalid");
    EXPECT_FALSE(has(".nimbra-initialization.json"));
    EXPECT_TRUE(has("nimbra-id-private-key.pem"));
    EXPECT_EQ(test::readFile(dir_ / ".nimbra-reset.json"), "{\"version\":1,\"operation\":\"reset\"}\n");
    EXPECT_EQ(test::code(Owner(ctx_, store_)), "local_work_identity_recovery_required");

    fs::remove(dir_ / "nimbra-id.json");
    ASSERT_TRUE(reset());
    EXPECT_FALSE(has("nimbra-id-private-key.pem"));
    EXPECT_FALSE(has(".nimbra-reset.json"));
}

TEST_F(Reset, OnlyAnExactLeftOverJournalIsResumed) {
    const struct {
        const char* journal;
        std::string code;
    } cases[] = {
        {R"({"version":1,"operation":"reset"})", "ok"},
        {R"({"version":1.0,"operation":"reset"})", "ok"},
        {"null", "ok"},
        {R"({"operation":"reset","version":1})", "local_reset_journal_invalid"},
        {R"({"version":"1","operation":"reset"})", "local_reset_journal_invalid"},
        {R"({"version":2,"operation":"reset"})", "local_reset_journal_invalid"},
        {R"({"version":1,"operation":"reset","more":1})", "local_reset_journal_invalid"},
        {R"([1])", "local_reset_journal_invalid"},
    };
    for (const auto& c : cases) {
        test::writeFile(dir_ / ".nimbra-reset.json", c.journal);
        test::writeFile(dir_ / "node.json", "{}");
        EXPECT_EQ(test::code(reset()), c.code) << c.journal;
        EXPECT_EQ(has("node.json"), c.code != "ok") << c.journal;
        if (c.code != "ok") {
            EXPECT_EQ(test::readFile(dir_ / ".nimbra-reset.json"), c.journal);
        }
    }
    test::writeFile(dir_ / ".nimbra-reset.json", "{not json");
    EXPECT_FALSE(reset());
    EXPECT_TRUE(has(".nimbra-reset.json"));
}

TEST(HostProtocol, ReviewAndLibraryMethodsDecodeTheirParamsStrictly) {
    std::string output = serve(
        "{\"id\":\"1\",\"method\":\"history.review.prepare\",\"params\":{\"host\":\"codex\",\"sessionId\":\"s\"}}\n"
        "{\"id\":\"2\",\"method\":\"history.review.apply\",\"params\":{\"experiences\":[{\"bogus\":1}]}}\n"
        "{\"id\":\"3\",\"method\":\"history.review.release\",\"params\":{\"host\":\"codex\",\"sessionId\":\"s\","
        "\"reviewId\":\"r\",\"reason\":\"local_work_model_bored\"}}\n"
        "{\"id\":\"4\",\"method\":\"history.pending\"}\n"
        "{\"id\":\"5\",\"method\":\"history.pending\",\"params\":{\"workId\":\"w\"}}\n"
        "{\"id\":\"6\",\"method\":\"history.experience.search\",\"params\":{\"query\":\"cache\"}}\n"
        "{\"id\":\"7\",\"method\":\"history.experience.get\",\"params\":{\"id\":\"e\"}}\n");
    EXPECT_EQ(output,
              "{\"error\":{\"code\":\"local_work_identity_required\"},\"id\":\"1\"}\n"
              "{\"error\":{\"code\":\"invalid_request\"},\"id\":\"2\"}\n"
              "{\"error\":{\"code\":\"local_work_input_invalid\"},\"id\":\"3\"}\n"
              "{\"error\":{\"code\":\"native_host_params_invalid\"},\"id\":\"4\"}\n"
              "{\"error\":{\"code\":\"local_work_unavailable\"},\"id\":\"5\"}\n"
              "{\"id\":\"6\",\"result\":{\"items\":[],\"nextAfter\":null}}\n"
              "{\"error\":{\"code\":\"local_experience_unavailable\"},\"id\":\"7\"}\n");
}

TEST(HostProtocol, LocalStatusMethodsReadTheDirectoryWithoutParams) {
    std::string output = serve(
        "{\"id\":\"s\",\"method\":\"local.snapshot\",\"params\":{}}\n"
        "{\"id\":\"i\",\"method\":\"local.integrationStatus\",\"params\":{}}\n"
        "{\"id\":\"c\",\"method\":\"local.connectionStatus\",\"params\":{}}\n"
        "{\"id\":\"x\",\"method\":\"local.snapshot\",\"params\":{\"x\":1}}\n"
        "{\"id\":\"n\",\"method\":\"local.connectionStatus\"}\n");
    std::vector<protocol::Value> replies;
    std::size_t at = 0;
    for (std::size_t end; (end = output.find('\n', at)) != std::string::npos; at = end + 1)
        replies.push_back(*protocol::Parse(output.substr(at, end - at)));
    ASSERT_EQ(replies.size(), 5u);
    const protocol::Value& snapshot = *replies[0].find("result");
    EXPECT_EQ(*snapshot.find("identity"), protocol::Value(nullptr));
    EXPECT_EQ(*snapshot.find("state")->find("integration"), protocol::Value(nullptr));
    const protocol::Value& status = *replies[1].find("result");
    EXPECT_EQ(*status.find("initialized"), protocol::Value(false));
    EXPECT_TRUE(status.find("catalog")->find("initializationPaths")->isArray());
    const protocol::Value& connection = *replies[2].find("result");
    EXPECT_EQ(*connection.findString("state"), "not-connected");
    EXPECT_EQ(*connection.find("appliedCapabilityProfile"), protocol::Value(nullptr));
    EXPECT_EQ(*replies[3].find("error")->findString("code"), "invalid_request");
    EXPECT_EQ(*replies[4].find("error")->findString("code"), "native_host_params_invalid");
}

}  // namespace
}  // namespace nimbra::native
