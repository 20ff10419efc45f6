// Test support: a data directory with a real local identity, the archive's
// configuration and capture, and direct looks into conversation-archive.
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "native/archive/archive_capture.h"
#include "native/archive/archive_read.h"
#include "native/archive/archive_settings.h"
#include "native/initialization/initialization_local.h"
#include "native/store/store_test_util.h"
#include "protocol/ordered.h"

namespace nimbra::native::test {

inline std::string code(const auto& r) {
    return r ? "ok" : std::string(r.error().code());
}

inline std::string encoded(const protocol::Value& v) {
    return *protocol::Encode(v);
}

// The rows of sql run on the database at path, each as "a|b|c".
inline std::vector<std::string> sqliteRows(const std::string& path, const std::string& sql) {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    char* message = nullptr;
    sqlite3_exec(
        db, sql.c_str(),
        [](void* into, int n, char** values, char**) {
            std::string line;
            for (int i = 0; i < n; ++i) line += (i ? "|" : "") + std::string(values[i] ? values[i] : "NULL");
            static_cast<std::vector<std::string>*>(into)->push_back(line);
            return 0;
        },
        &out, &message);
    if (message != nullptr) {
        ADD_FAILURE() << sql << ": " << message;
        sqlite3_free(message);
    }
    sqlite3_close(db);
    return out;
}

// A data directory whose identity was made by the command line's init.
class ArchiveFixture : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = InitializeFromCommandLine(ctx_, store_);
        ASSERT_TRUE(made) << made.error().text();
        owner_ = *made->identity.findString("id");
    }

    std::string databasePath() const { return dir_ / "conversation-archive/private.sqlite"; }
    std::vector<std::string> rows(const std::string& sql) const { return sqliteRows(databasePath(), sql); }

    // Turns the archive on for the sessions of host "codex" (off when none).
    protocol::Value configure(std::vector<std::string> sessions, std::optional<int64_t> days = std::nullopt) {
        ArchiveInput input{
            .enabled = !sessions.empty(), .sessions = std::vector<ArchiveSession>{}, .autoCleanAfterDays = days};
        for (auto& s : sessions) input.sessions->push_back({"codex", std::move(s)});
        auto done = configureArchive(ctx_, store_, std::nullopt, input);
        EXPECT_TRUE(done) << done.error().text();
        return done ? *done : protocol::Value();
    }

    Result<protocol::Value> capture(const std::string& json) {
        auto input = decodeArchiveCapture(json);
        if (!input) return std::unexpected(input.error());
        return CaptureArchiveMessage(ctx_, store_, *input);
    }

    // The archiveSessionId of host session s of "codex".
    std::string sessionOf(const std::string& s) {
        auto found = rows("SELECT id FROM archive_sessions WHERE session_id='" + s + "'");
        return found.empty() ? std::string() : found.front();
    }

    Context ctx_ = Context::background();
    TempDir dir_;
    Store store_ = *NewStore(dir_.path(), "");
    std::string owner_;
};

}  // namespace nimbra::native::test
