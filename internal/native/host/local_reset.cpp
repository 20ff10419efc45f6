// The local reset of a data directory and its journal.
#include "native/host/local_reset.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "native/initialization/initialization_journal.h"
#include "protocol/ordered.h"

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::array<std::string_view, 10> kRemovedFiles = {
    ".nimbra-initialization.json",
    "nimbra-id.json",
    "nimbra-id-private-key.pem",
    "nimbra-id-public-key.pem",
    "nimbra-local-state.json",
    "node.json",
    "node-private-key.pem",
    "node-public-key.pem",
    "local-state.json",
    kResetJournalFile,
};

constexpr std::array<std::string_view, 5> kRetainedAreas = {
    "work-history", "conversation-archive", "native-v2", "workers", "nimbra-upload-privacy.json",
};

constexpr std::string_view kResetMessage =
    "Reset removes the listed local identity/configuration files. Separate work history, private conversation "
    "archives, Native records and Worker directories remain in their original locations. Export or delete owned "
    "work/archives through their dedicated tools before resetting if needed.";

fault::Error fileError(std::string_view what, const std::string& path, int err) {
    return fault::Error::plain(std::string(what) + " " + path + ": " + std::strerror(err));
}

// Whether a left-over journal asks to resume; nothing when there is none.
Result<bool> leftOverJournal(const std::string& path) {
    auto bytes = TRY(readFileLimited(path, kMaxJSONFileBytes));
    if (!bytes) return false;
    if (bytes->size() > kMaxJSONFileBytes) return fail("native_record_invalid", 409);
    auto journal = TRY(protocol::DecodeOrdered(*bytes));
    if (journal.isNull()) return false;
    const bool valid = [&] {
        if (!journal.isOrdered()) return false;
        const auto& members = journal.ordered();
        const auto& order = members.insertionOrder();
        if (order.size() != 2 || order[0] != "version" || order[1] != "operation") return false;
        const Value* version = members.find("version");
        const Value* operation = members.find("operation");
        return version->isNumber() && std::strtod(version->number().text.c_str(), nullptr) == 1.0 &&
               operation->isString() && operation->string() == "reset";
    }();
    if (!valid) return fail("local_reset_journal_invalid", 409);
    return true;
}

// Removes path unless nothing is there; a directory stops the reset.
Result<void> removeFile(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return std::unexpected(fileError("inspect", path, errno));
    }
    if (S_ISDIR(st.st_mode)) return fail("local_reset_target_invalid", 409);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(fileError("remove", path, errno));
    return {};
}

}  // namespace

Result<Value> resetLocalIntegration(const Context& ctx, const Store& store) {
    TRY(store.With(ctx, Access::Write, [&](const std::string& directory) -> Result<void> {
        const std::string journal = joinPath(directory, kResetJournalFile);
        if (!TRY(leftOverJournal(journal))) TRY(writeFileAtomic(journal, "{\"version\":1,\"operation\":\"reset\"}\n"));
        for (std::size_t i = 0; i < kRemovedFiles.size(); ++i) {
            if (ctx.cancelled()) return std::unexpected(contextError());
            TRY(removeFile(joinPath(directory, kRemovedFiles[i])));
            // Temporaries of an initialization that stopped before publishing
            // may hold the private key, and after the reset no journal replay
            // removes them. Before the journal goes, so that a failure here resumes.
            if (i + 2 == kRemovedFiles.size()) TRY(removeInitializationTemporaries(directory));
        }
        return {};
    }));
    protocol::Array removed(kRemovedFiles.begin(), kRemovedFiles.end());
    protocol::Array retained(kRetainedAreas.begin(), kRetainedAreas.end());
    return Value(protocol::Object{
        {"dataDir", store.directory()},
        {"localOnly", true},
        {"message", std::string(kResetMessage)},
        {"removedFiles", Value(std::move(removed))},
        {"retainedLocalAreas", Value(std::move(retained))},
    });
}

}  // namespace nimbra::native
