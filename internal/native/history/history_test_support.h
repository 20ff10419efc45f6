// Test support: a data directory with a real local identity, observation
// builders and direct looks into work-history/history.sqlite.
#pragma once

#include <sqlite3.h>

#include <string>

#include <gtest/gtest.h>

#include "native/history/history_capture.h"
#include "native/history/history_read.h"
#include "native/history/history_summary.h"
#include "native/initialization/initialization_local.h"
#include "native/store/store_test_util.h"
#include "protocol/ordered.h"

namespace nimbra::native::test {

inline std::string code(const auto& r) {
    return r ? "ok" : std::string(r.error().code());
}

// A data directory whose identity was made by the command line's init.
class HistoryFixture : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = InitializeFromCommandLine(ctx_, store_);
        ASSERT_TRUE(made) << made.error().text();
        owner_ = *made->identity.findString("id");
    }

    std::string databasePath() const { return dir_ / "work-history/history.sqlite"; }

    // A message observation of session s1 on host "codex".
    static WorkObservationInput message(std::string sourceId, std::string excerpt) {
        return WorkObservationInput{
            .host = "codex",
            .sessionId = "s1",
            .sourceId = std::move(sourceId),
            .kind = "message",
            .source = WorkSource{.kind = "host-event", .messageId = "m1"},
            .content = WorkContent{.excerpt = std::move(excerpt), .retained = "excerpt", .availableFromHost = true},
        };
    }

    protocol::Value observe(const WorkObservationInput& input) {
        auto result = ObserveWork(ctx_, store_, input);
        EXPECT_TRUE(result) << result.error().text();
        return result ? *result : protocol::Value();
    }

    // The rows of a query run on the file directly, each as "a|b|c".
    std::vector<std::string> rows(const std::string& sql) const {
        std::vector<std::string> out;
        sqlite3* db = nullptr;
        sqlite3_open_v2(databasePath().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_exec(
            db, sql.c_str(),
            [](void* into, int n, char** values, char**) {
                std::string line;
                for (int i = 0; i < n; ++i) line += (i ? "|" : "") + std::string(values[i] ? values[i] : "NULL");
                static_cast<std::vector<std::string>*>(into)->push_back(line);
                return 0;
            },
            &out, nullptr);
        sqlite3_close(db);
        return out;
    }

    Context ctx_ = Context::background();
    TempDir dir_;
    Store store_ = *NewStore(dir_.path(), "");
    std::string owner_;
};

inline std::string encoded(const protocol::Value& v) {
    return *protocol::Encode(v);
}

}  // namespace nimbra::native::test
