// What the files of the loopback review page share: one review's entry, the
// limits and texts of the page, the small answers and the page itself, and
// the state behind BrowserChoices. Internal to the interaction folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "native/interaction/interaction_browser.h"
#include "native/interaction/loopback_server.h"
#include "native/interaction/loopback_ticket.h"

namespace nimbra::native {

namespace review {

using TimePoint = std::chrono::system_clock::time_point;
using namespace std::chrono_literals;

inline constexpr auto kReviewLifetime = 300s;
inline constexpr auto kExecutionLimit = 120s;
inline constexpr auto kApprovalPoll = 2s;
inline constexpr std::size_t kBodyReadLimit = 201;
inline constexpr std::size_t kBodyMaxBytes = 200;
inline constexpr std::string_view kReviewPrefix = "/review/";
inline constexpr std::string_view kAccountConnect = "nimbra_native_account_connect";
inline constexpr std::string_view kFormType = "application/x-www-form-urlencoded";
inline constexpr std::string_view kPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; connect-src 'self'; "
    "form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

inline constexpr std::string_view kHostMismatch = "本机审阅地址不匹配。";
inline constexpr std::string_view kNotFound = "本次审阅不存在或已过期。请返回原宿主查询当前状态。";
inline constexpr std::string_view kCrossSite = "拒绝跨站提交。";
inline constexpr std::string_view kUseLocalPage = "请在本机审阅页面操作。";
inline constexpr std::string_view kTooLong = "提交过长。";
inline constexpr std::string_view kInvalidChoice = "选择无效。";
inline constexpr std::string_view kScopeChanged = "本次身份或设备范围已变化。请返回原宿主重新核对。";
inline constexpr std::string_view kMethodUnavailable = "Method unavailable";

// The refusals of the pages' own guards, with the code each names in the
// X-Nimbra-Refusal header: a connection of another local user, a request
// without the page's cookie, and the address's one-time token used again.
inline constexpr std::string_view kOtherUser = "此页面只对本机当前用户开放。";
inline constexpr std::string_view kOtherUserCode = "native_review_local_user_required";
inline constexpr std::string_view kSecretRequired = "请用原宿主给出的地址，在同一浏览器中打开此页面。";
inline constexpr std::string_view kSecretRequiredCode = "native_review_local_secret_required";
inline constexpr std::string_view kSecretReplayed = "此页面地址已打开过一次，不能再次使用。";
inline constexpr std::string_view kSecretReplayedCode = "native_review_local_secret_replayed";
// The cookie that carries a page's secret, scoped to the page's path.
inline constexpr std::string_view kPageCookie = "nimbra_page";

// One review.
struct interactionBrowserEntry {
    std::string key;
    BrowserChoiceInput input;
    std::string state;
    TimePoint expires;
    std::string exact;
    bool running = false;
    std::optional<protocol::Value> result;
    std::optional<fault::Error> err;
    bool completed = false;
    bool acted = false;  // the operation itself ran (not refused before it)
    std::optional<Context> ctx;
    choiceAction run;
    std::function<void()> cancel;
    std::shared_ptr<PageTicket> ticket;  // the page's admission
};
using Entry = std::shared_ptr<interactionBrowserEntry>;

// Milliseconds since 1970.
int64_t unixMillis(TimePoint t);

// When a review ends: five minutes from now, or the operation's own expiry
// when that comes sooner.
TimePoint interactionDeadline(const protocol::Value& input, TimePoint now);

Result<std::string> interactionKey(const BrowserChoiceInput& input);
Result<std::string> operationDocument(const BrowserChoiceInput& input);
std::string interactionOutcome(const interactionBrowserEntry& entry);
// Whether a result names a state that is not settled yet, or carries an error.
bool unsettled(const protocol::Value& given);
void interactionResponse(BrowserResponse& response, int status, std::string_view body);
// A refusal of the pages' guards: interactionResponse with the code in the
// X-Nimbra-Refusal header.
void guardRefusal(BrowserResponse& response, int status, std::string_view body, std::string_view code);
void redirect(BrowserResponse& response, const std::string& location);

// The page of a review at path: its input, deadline, state and outcome, and
// the allow and cancel buttons while it is pending.
std::string reviewPage(const std::string& path, const interactionBrowserEntry& entry);

// The one choice of a URL-encoded form body: exactly one member, `action`,
// with exactly one value, allow or decline.
std::optional<std::string> formChoice(std::string_view body);
std::string runtimeErrorCode(const fault::Error& error);

}  // namespace review

struct BrowserChoices::State : std::enable_shared_from_this<State> {
    using Entry = review::Entry;
    using interactionBrowserEntry = review::interactionBrowserEntry;

    std::optional<Store> store;
    Clock now;
    std::string website;

    std::mutex mu;
    std::unique_ptr<LoopbackServer> server;
    std::string origin;
    std::map<std::string, Entry> entries;
    std::optional<std::map<std::string, std::shared_ptr<recoveryBrowserEntry>>> recoveryEntries;
    bool closed = false;

    Result<void> startLocked();

    void pruneLocked();

    // Confirms that the directory's binding is still the one the person sees.
    Result<void> scope(const Context& ctx, const ChoiceScope& expected);

    // The page of an allowed operation of the same call: running, or finished
    // after the operation itself ran. Its own effect may have changed the input
    // shown or the scope, so neither is compared.
    std::optional<std::pair<std::string, Entry>> allowedLocked(const std::string& call);

    Result<std::pair<std::string, Entry>> request(const Context& ctx, choiceAction run, BrowserChoiceInput input);

    void awaitApproval(const Entry& entry, const Context& ctx);

    void startExecutionLocked(const Entry& entry);

    void execute(const Entry& entry, const Context& ctx, const choiceAction& action);

    // The handler of every request: the server's and the page's guards, then
    // the recovery page or answer.
    void serve(const BrowserRequest& request, BrowserResponse& response);
    // One admitted request of a review page, on a copy of its entry.
    void answer(const BrowserRequest& request, BrowserResponse& response, const Entry& live,
                const interactionBrowserEntry& copy, const std::string& pageOrigin);

    // The person's allow or cancel, posted from the page.
    void choose(const BrowserRequest& request, BrowserResponse& response, const Entry& entry,
                const std::string& pageOrigin);

    // Whether a first connection recorded for the entry's scope has since made
    // the device of scope the active one.
    bool firstUseMatches(const Context& ctx, const interactionBrowserEntry& entry, const ChoiceScope& scope);
};

}  // namespace nimbra::native
