// The pending choices of the loopback review page: review entries, the
// person's allow or cancel carried out once in the background, an account
// login awaited, and the answers BrowserChoices gives the tools.
#include "native/interaction/interaction_browser.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "identityformat/sign.h"
#include "native/connection/connection.h"
#include "native/values/record_values.h"
#include "native/interaction/interaction_browser_state.h"
#include "native/store/native_record.h"
#include "protocol/object_or_none.h"

namespace nimbra::native {

using namespace review;
using protocol::Object;
using protocol::Value;

namespace {

// A child of parent that is cancelled after limit; cancelling it ends the timer.
Context withTimeLimit(const Context& parent, std::chrono::milliseconds limit) {
    Context child = parent.child();
    std::thread([child, limit] {
        if (!child.waitFor(limit)) child.cancel();
    }).detach();
    return child;
}

std::string lowerASCII(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

// ---- Pending choices ------------------------------------------------------------

void BrowserChoices::State::pruneLocked() {
    if (recoveryEntries) {
        for (auto it = recoveryEntries->begin(); it != recoveryEntries->end();) {
            std::unique_lock page(it->second->mu, std::try_to_lock);
            if (page && !(it->second->expires > now())) {
                page.unlock();
                it = recoveryEntries->erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto it = entries.begin(); it != entries.end();) {
        if (!(it->second->expires > now()) && !it->second->running)
            it = entries.erase(it);
        else
            ++it;
    }
}

// Confirms that the directory's binding is still the one the person sees.
Result<void> BrowserChoices::State::scope(const Context& ctx, const ChoiceScope& expected) {
    ChoiceScope current = TRY(choiceScope(ctx, *store));
    if (current != expected) return fail("native_choice_binding_changed", 409);
    return {};
}

// The page of an allowed operation of the same call: running, or finished
// after the operation itself ran. Its own effect may have changed the input
// shown or the scope, so neither is compared.
std::optional<std::pair<std::string, BrowserChoices::State::Entry>> BrowserChoices::State::allowedLocked(const std::string& call) {
    if (call.empty()) return std::nullopt;
    pruneLocked();
    for (const auto& [path, entry] : entries)
        if (entry->input.Call == call && (entry->running || (entry->completed && entry->acted)))
            return std::pair{path, entry};
    return std::nullopt;
}

Result<std::pair<std::string, BrowserChoices::State::Entry>> BrowserChoices::State::request(const Context& ctx, choiceAction run, BrowserChoiceInput input) {
    if (!store) return fail("native_review_store_required", 500);
    {
        std::lock_guard lock(mu);
        if (auto allowed = allowedLocked(input.Call)) return std::move(*allowed);
    }
    TRY(scope(ctx, input.Scope));
    if (!input.LoginURL.empty() && !loginURLAllowed(input.LoginURL, website))
        return fail("native_review_login_url_invalid", 400);
    std::string key = TRY(interactionKey(input));

    std::lock_guard lock(mu);
    TRY(startLocked());
    pruneLocked();
    for (const auto& [path, entry] : entries)
        if (entry->key == key && entry->state != "declined-delivered") return std::pair{path, entry};

    std::string path = TRY(pagePath(kReviewPrefix));
    auto entry = std::make_shared<interactionBrowserEntry>();
    entry->ticket = TRY(PageTicket::make(path, std::string(kPageCookie)));
    entry->exact = TRY(operationDocument(input));
    entry->expires = interactionDeadline(input.Input, now());
    entry->key = std::move(key);
    entry->state = "pending";
    entry->ctx = Context::background();  // the review outlives the tool call
    entry->run = std::move(run);
    entry->input = std::move(input);
    entries[path] = entry;

    if (entry->input.ExternalApproval) {
        entry->state = "awaiting-account";
        auto limit = std::max<std::chrono::milliseconds>(
            std::chrono::duration_cast<std::chrono::milliseconds>(entry->expires - now()), 1s);
        Context poll = withTimeLimit(*entry->ctx, limit);
        entry->cancel = [poll] { poll.cancel(); };
        std::thread([self = shared_from_this(), entry, poll] { self->awaitApproval(entry, poll); }).detach();
    }
    return std::pair{path, entry};
}

void BrowserChoices::State::awaitApproval(const Entry& entry, const Context& ctx) {
    const auto approval = entry->input.ExternalApproval;
    std::optional<fault::Error> refused;
    for (;;) {
        if (ctx.waitFor(kApprovalPoll)) return;  // time limit or Close
        auto answer = approval(ctx);
        if (!answer) {
            if (answer.error().status() >= 500) continue;  // transient
            refused = answer.error();
            break;
        }
        if (*answer) break;
    }
    {
        std::lock_guard lock(mu);
        if (!closed && !ctx.cancelled() && entry->state == "awaiting-account" && entry->expires > now()) {
            if (refused) {
                entry->state = "failed";
                entry->completed = true;
                entry->err = std::move(refused);
                entry->ctx.reset();
                entry->run = nullptr;
                entry->cancel = nullptr;
            } else {
                startExecutionLocked(entry);
            }
        }
    }
    ctx.cancel();
}

void BrowserChoices::State::startExecutionLocked(const Entry& entry) {
    entry->state = "processing";
    entry->running = true;
    Context run = withTimeLimit(entry->ctx.value_or(Context::background()), kExecutionLimit);
    entry->cancel = [run] { run.cancel(); };
    std::thread([self = shared_from_this(), entry, run, action = entry->run] {
        self->execute(entry, run, action);
    }).detach();
}

void BrowserChoices::State::execute(const Entry& entry, const Context& ctx, const choiceAction& action) {
    Result<Value> outcome = Value();
    bool acted = false;
    if (auto confirmed = scope(ctx, entry->input.Scope); !confirmed) {
        outcome = std::unexpected(std::move(confirmed).error());
    } else if (!action) {
        outcome = fail("native_review_closed", 409);
    } else {
        ChoiceScope chosen = entry->input.Scope;
        acted = true;
        outcome = action(ctx, chosen);
    }
    {
        std::lock_guard lock(mu);
        entry->running = false;
        entry->completed = true;
        entry->acted = acted;
        entry->ctx.reset();
        entry->run = nullptr;
        entry->cancel = nullptr;
        entry->expires = now() + kReviewLifetime;  // the outcome stays readable
        entry->state = "finished";
        if (!outcome) {
            entry->err = outcome.error();
            entry->state = outcome.error().status() < 500 ? "failed" : "unconfirmed";
        } else {
            entry->result = std::move(*outcome);
            if (unsettled(*entry->result)) entry->state = "unconfirmed";
        }
    }
    ctx.cancel();
}

// Whether a first connection recorded for the entry's scope has since made
// the device of scope the active one.
bool BrowserChoices::State::firstUseMatches(const Context& ctx, const interactionBrowserEntry& entry, const ChoiceScope& scope) {
    const ChoiceScope& asked = entry.input.Scope;
    std::optional<protocol::Object> record;
    auto read = store->With(ctx, Access::Read, [&](const std::string& directory) -> Result<void> {
        record.reset();
        TRY(readJSON(connectionRecordPath(directory, "native-first-connect:" + asked.Endpoint + ":" + asked.Owner),
                     record));
        return {};
    });
    if (!read || !record) return false;
    Value document(std::move(*record));
    const std::string* digest = document.findString("selectionDigest");
    if (digest == nullptr || *digest != entry.input.FirstUseSelectionDigest) return false;
    auto askedScope = protocol::ToValue(asked);
    const Value* recorded = document.find("scope");
    if (!askedScope || recorded == nullptr) return false;
    auto cloned = recordClone(*askedScope);
    if (!cloned || !connectionEqual(*recorded, *cloned)) return false;
    const Value* requestMember = document.find("request");
    auto request = requestMember ? ObjectOrNone(*requestMember) : std::nullopt;
    if (!request) return false;
    const std::string* subject = request->findString("subjectId");
    const std::string* kind = request->findString("kind");
    const Value* device = request->find("newDevice");
    const std::string* deviceId = device && device->isObject() ? device->findString("deviceId") : nullptr;
    return subject && *subject == asked.Owner && kind && *kind == "bootstrap" && deviceId &&
           *deviceId == scope.DeviceID;
}

// ---- BrowserChoices -----------------------------------------------------------

BrowserChoices::BrowserChoices(std::optional<Store> store, Clock now, std::string website)
    : state_(std::make_shared<State>()) {
    state_->store = std::move(store);
    state_->now = now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); });
    state_->website = std::move(website);
}

BrowserChoices::~BrowserChoices() {
    (void)Close();
}

Result<std::string> BrowserChoices::pagePath(std::string_view prefix) {
    std::string bytes = TRY(identityformat::RandomBytes(24));
    static constexpr char kHex[] = "0123456789abcdef";
    std::string path(prefix);
    for (unsigned char c : bytes) {
        path += kHex[c >> 4];
        path += kHex[c & 15];
    }
    return path;
}

namespace {

// The answer of a page whose operation the person allowed: the operation's
// own result or error once it ran, its processing state while it runs.
std::optional<Result<Value>> allowedAnswer(const std::string& url, const interactionBrowserEntry& entry) {
    if (entry.completed) {
        if (entry.err) return Result<Value>(std::unexpected(*entry.err));
        return Result<Value>(entry.result.value_or(Value()));
    }
    if (!entry.running) return std::nullopt;
    Object answer;
    answer.insert_or_assign("state", Value("user-choice-needs-browser"));
    answer.insert_or_assign("processing", Value(true));
    answer.insert_or_assign("url", Value(url));
    answer.insert_or_assign("expiresAt", Value(unixMillis(entry.expires)));
    return Result<Value>(Value(std::move(answer)));
}

}  // namespace

Result<Value> BrowserChoices::Review(const Context& ctx, choiceAction run, BrowserChoiceInput input) {
    auto [path, entry] = TRY(state_->request(ctx, std::move(run), std::move(input)));
    std::lock_guard lock(state_->mu);
    // Every answer carries a token that opens the page, so the person can
    // open it from the host's latest answer in any browser.
    const std::string url = state_->origin + path + TRY(entry->ticket->freshQuery());
    const int64_t expiresAt = unixMillis(entry->expires);
    if (auto allowed = allowedAnswer(url, *entry)) return std::move(*allowed);
    Object answer;
    std::string state = "user-choice-needs-browser";
    if (entry->state == "declined") {
        // The cancel is told once; the next identical call opens a new page.
        entry->state = "declined-delivered";
        state = "declined";
    }
    const bool external = static_cast<bool>(entry->input.ExternalApproval);
    answer.insert_or_assign("state", Value(state));
    answer.insert_or_assign("url", Value(url));
    answer.insert_or_assign("expiresAt", Value(expiresAt));
    answer.insert_or_assign("sideEffect", Value(false));
    answer.insert_or_assign("reviewSurface", Value("temporary-local-browser"));
    answer.insert_or_assign("operation", Value(entry->input.Name));
    answer.insert_or_assign("preview", entry->input.Input);
    if (!external) answer.insert_or_assign("retryOriginalOperation", Value(true));
    answer.insert_or_assign("reason", Value(external ? "official-account-login" : "host-form-elicitation-unavailable"));
    if (external) answer.insert_or_assign("message", Value("打开页面登录澄屿账户并确认关联。"));
    return Value(std::move(answer));
}

std::optional<Result<Value>> BrowserChoices::Allowed(const std::string& call) {
    std::lock_guard lock(state_->mu);
    auto allowed = state_->allowedLocked(call);
    if (!allowed) return std::nullopt;
    return allowedAnswer(state_->origin + allowed->first + allowed->second->ticket->freshQuery().value_or(""),
                         *allowed->second);
}

std::optional<Value> BrowserChoices::accountProgress(const Context& ctx, const ChoiceScope& scope) {
    State& s = *state_;
    std::lock_guard lock(s.mu);
    s.pruneLocked();
    std::string bestPath;
    Entry best;
    for (const auto& [path, entry] : s.entries) {
        const ChoiceScope& asked = entry->input.Scope;
        if (entry->input.Name != kAccountConnect || asked.Owner != scope.Owner || asked.Endpoint != scope.Endpoint)
            continue;
        bool device = asked.DeviceID == scope.DeviceID;
        if (!device && asked.DeviceID.empty() && !entry->input.FirstUseSelectionDigest.empty() && s.store &&
            (scope.Revision == asked.Revision + 1 || scope.Revision == asked.Revision + 2))
            device = s.firstUseMatches(ctx, *entry, scope);
        if (!device) continue;
        if (!best || entry->expires > best->expires) {
            best = entry;
            bestPath = path;
        }
    }
    if (!best) return std::nullopt;
    Object answer;
    answer.insert_or_assign("state", Value(best->state));
    answer.insert_or_assign("identity", Value(scope.Owner));
    answer.insert_or_assign("endpoint", Value(scope.Endpoint));
    if (best->state == "awaiting-account" || best->state == "processing")
        answer.insert_or_assign("url", Value(s.origin + bestPath + best->ticket->freshQuery().value_or("")));
    if (best->completed) {
        if (best->result) answer.insert_or_assign("result", *best->result);
        if (best->err) answer.insert_or_assign("error", Value(runtimeErrorCode(*best->err)));
    }
    return Value(std::move(answer));
}

Result<void> BrowserChoices::Close() {
    std::unique_ptr<LoopbackServer> server;
    {
        std::lock_guard lock(state_->mu);
        if (state_->closed) return {};
        state_->closed = true;
        for (auto& [path, entry] : state_->entries)
            if (entry->cancel) entry->cancel();
        state_->entries.clear();
        server = std::move(state_->server);
    }
    if (server) server->close();
    return {};
}

int64_t BrowserChoices::pendingInteractions() {
    State& s = *state_;
    std::unique_lock lock(s.mu, std::try_to_lock);
    if (!lock) return 1;
    if (s.closed) return 0;
    const TimePoint now = s.now();
    int64_t count = 0;
    for (const auto& [path, entry] : s.entries) {
        if (entry->completed) continue;
        if (!entry->running && entry->state != "pending" && entry->state != "awaiting-account") continue;
        if (entry->running || entry->expires > now) ++count;
    }
    std::vector<std::shared_ptr<recoveryBrowserEntry>> pages;
    if (s.recoveryEntries)
        for (const auto& [path, page] : *s.recoveryEntries) pages.push_back(page);
    lock.unlock();
    for (const auto& page : pages) {
        std::unique_lock pageLock(page->mu, std::try_to_lock);
        if (!pageLock || (page->stage != "done" && page->expires > now)) ++count;
    }
    return count;
}

Result<std::string> BrowserChoices::addRecoveryPage(std::string path, std::shared_ptr<recoveryBrowserEntry> page) {
    page->ticket = TRY(PageTicket::make(path, std::string(kPageCookie)));
    const std::string query = page->ticket->addressQuery();
    std::lock_guard lock(state_->mu);
    TRY(state_->startLocked());
    state_->pruneLocked();
    if (!state_->recoveryEntries) state_->recoveryEntries.emplace();
    std::string address = state_->origin + path + query;
    (*state_->recoveryEntries)[std::move(path)] = std::move(page);
    return address;
}

BrowserChoices::Clock BrowserChoices::clock() const {
    return state_->now;
}

bool loginURLAllowed(std::string_view url, std::string_view website) {
    // Only the website's own https pages may become a link or a redirect; a
    // script address or another site must never reach the page.
    auto originOf = [](std::string_view text) -> std::optional<std::string> {
        constexpr std::string_view kScheme = "https://";
        if (text.size() <= kScheme.size() || lowerASCII(text.substr(0, kScheme.size())) != kScheme) return std::nullopt;
        for (char c : text)
            if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '\\' || c == '"' || c == '<' || c == '>')
                return std::nullopt;
        std::string_view rest = text.substr(kScheme.size());
        std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
        if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
        return "https://" + lowerASCII(authority);
    };
    auto site = originOf(website);
    auto target = originOf(url);
    if (!site || !target) return false;
    std::string_view siteText = website;
    // The configured website is an origin, perhaps with a trailing slash.
    std::string_view siteRest = siteText.substr(std::string_view("https://").size());
    if (siteRest.find_first_of("/?#") != std::string_view::npos &&
        siteRest.substr(siteRest.find_first_of("/?#")) != "/")
        return false;
    return *site == *target;
}

}  // namespace nimbra::native
