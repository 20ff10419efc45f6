// Publication of an identity through its journal, replay of a left-over
// journal, and the move of older file names.
#include "native/initialization/initialization_journal.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "identityformat/control_chain.h"
#include "identityformat/sign.h"
#include "native/store/store.h"

namespace nimbra::native {

using protocol::Value;

namespace {

fault::Error journalInvalid() {
    return fault::Error("local_initialization_journal_invalid", 409);
}

fault::Error fileError(std::string_view op, const std::string& path, int err) {
    return fault::Error::system(op, path, err);
}

Result<void> injected(std::string_view step) {
    if (testhooks::initializationFault != nullptr && testhooks::initializationFault(step))
        return failPlain("injected failure at " + std::string(step));
    return {};
}

// The value with every object's members in ascending key order, however
// it was read.
Result<Value> sorted(const Value& value) {
    return protocol::Parse(TRY(protocol::Encode(value)));
}

template <class T>
Result<std::string> indented(const T& value) {
    std::string text = TRY(protocol::Indent(TRY(protocol::Encode(value)), "  "));
    text += '\n';
    return text;
}

// Whether the file holds exactly bytes; nothing when it does not exist.
Result<std::optional<bool>> sameBytes(const std::string& path, std::string_view bytes) {
    auto read = TRY(readFileLimited(path, bytes.size()));
    if (!read) return std::optional<bool>();
    return std::optional<bool>(*read == bytes);
}

struct Published {
    std::string_view name;
    const std::string* text;
};

}  // namespace

// Nothing else creates these names, and no publication runs while the caller
// holds the write lock. Anything other than a regular file is left alone.
Result<void> removeInitializationTemporaries(const std::string& directory) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), ::closedir);
    if (!dir) return std::unexpected(fileError("open", directory, errno));
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(dir.get())) {
        std::string_view name(entry->d_name);
        if (name.starts_with(kInitializationTempPrefix) && name.ends_with(".tmp") &&
            name.size() > kInitializationTempPrefix.size() + 4)
            stale.emplace_back(name);
    }
    for (const auto& name : stale) {
        const std::string path = joinPath(directory, name);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(fileError("remove", path, errno));
    }
    return {};
}

Result<InitializationTexts> initializationTexts(const InitializationRecord& record) {
    InitializationRecord canonical = record;
    canonical.identity = TRY(sorted(record.identity));
    canonical.state = TRY(sorted(record.state));
    InitializationTexts texts;
    texts.journal = TRY(indented(canonical));
    texts.privateKey = record.privateKeyPem;
    texts.publicKey = record.publicKeyPem;
    texts.state = TRY(indented(canonical.state));
    texts.identity = TRY(indented(canonical.identity));
    return texts;
}

Result<void> initializationValidate(const InitializationRecord& record) {
    if (record.version != 1 || !record.identity.isObject() || !record.state.isObject())
        return std::unexpected(journalInvalid());
    const Value* id = record.identity.find("id");
    const Value* genesis = record.identity.find("genesisProof");
    const std::string subject = id != nullptr && id->isString() ? id->string() : std::string();
    if (!identityformat::connectionGenesis(subject, genesis != nullptr && genesis->isObject() ? genesis : nullptr))
        return std::unexpected(journalInvalid());
    const std::string* proofKey = genesis->findString("publicKeyPem");
    if (proofKey == nullptr || *proofKey != record.publicKeyPem) return std::unexpected(journalInvalid());

    auto key = identityformat::PrivatePEM(record.privateKeyPem);
    if (!key) return std::unexpected(journalInvalid());
    auto publicText = identityformat::PublicPEM(key->publicKey());
    if (!publicText || *publicText != record.publicKeyPem) return std::unexpected(journalInvalid());

    const Value* events = record.state.find("auditEvents");
    if (events == nullptr || !events->isArray() || events->array().size() != 1)
        return std::unexpected(journalInvalid());
    const Value& event = events->array().front();
    const Value* eventSubject = event.find("subjectId");
    const Value* action = event.find("action");
    if (!event.isObject() || eventSubject == nullptr || !eventSubject->isString() ||
        eventSubject->string() != subject || action == nullptr || !action->isString() ||
        action->string() != "nimbra_id.initialized")
        return std::unexpected(journalInvalid());
    return {};
}

Result<void> initializationPublish(const std::string& directory, const InitializationRecord& record) {
    TRY(initializationValidate(record));
    const InitializationTexts texts = TRY(initializationTexts(record));
    const std::string journalPath = joinPath(directory, kInitializationJournal);

    auto journal = TRY(sameBytes(journalPath, texts.journal));
    if (journal && !*journal) return fail("local_initialization_journal_conflict", 409);

    const Published files[] = {{kPrivateKeyFile, &texts.privateKey},
                               {kPublicKeyFile, &texts.publicKey},
                               {kLocalStateFile, &texts.state},
                               {kIdentityFile, &texts.identity}};
    std::vector<const Published*> pending;
    for (const auto& file : files) {
        auto same = TRY(sameBytes(joinPath(directory, file.name), *file.text));
        if (!same)
            pending.push_back(&file);
        else if (!*same)
            return fail("local_initialization_file_conflict", 409);
    }

    if (!journal) {
        TRY(injected("write:" + std::string(kInitializationJournal)));
        TRY(initializationWrite(journalPath, texts.journal));
    }
    for (const Published* file : pending) {
        TRY(injected("write:" + std::string(file->name)));
        TRY(initializationWrite(joinPath(directory, file->name), *file->text));
    }
    TRY(injected("remove-journal"));
    if (::unlink(journalPath.c_str()) != 0) return std::unexpected(fileError("remove", journalPath, errno));
    return {};
}

Result<void> initializationResume(const std::string& directory) {
    TRY(removeInitializationTemporaries(directory));
    const std::string path = joinPath(directory, kInitializationJournal);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return std::unexpected(fileError("stat", path, errno));
    }
    if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxInitializationJournalBytes) ||
        (st.st_mode & 077) != 0)
        return std::unexpected(journalInvalid());
    auto bytes = TRY(readFileLimited(path, kMaxInitializationJournalBytes));
    // Gone or grown since the look: nobody else writes here under the lock,
    // so treat it like any other unusable journal.
    if (!bytes || bytes->size() > kMaxInitializationJournalBytes) return std::unexpected(journalInvalid());
    InitializationRecord record;
    if (!protocol::Decode(*bytes, record)) return std::unexpected(journalInvalid());
    return initializationPublish(directory, record);
}

Result<void> initializationMigrate(const std::string& directory) {
    static constexpr std::pair<std::string_view, std::string_view> kMoves[] = {
        {kIdentityFileEarlier, kIdentityFile},
        {kPrivateKeyFileEarlier, kPrivateKeyFile},
        {kPublicKeyFileEarlier, kPublicKeyFile},
        {kLocalStateFileEarlier, kLocalStateFile},
    };
    for (const auto& [earlier, current] : kMoves) {
        const std::string to = joinPath(directory, current);
        const std::string from = joinPath(directory, earlier);
        if (TRY(exists(to)) || !TRY(exists(from))) continue;
        if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(fileError("rename " + from, to, errno));
    }
    return {};
}

Result<void> initializationWrite(const std::string& path, std::string_view bytes) {
    return writeFileAtomic(path, bytes, kInitializationTempPrefix);
}

}  // namespace nimbra::native
