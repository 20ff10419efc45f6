// Linking the identity to the person's official account through the website:
// a login begun with the service, the review page that sends the browser to
// it and waits for the approval, and the claim that links the account.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/choice/choice_scope.h"
#include "native/runtime/runtime.h"
#include "native/identity/identity_accounts.h"
#include "protocol/json.h"

namespace nimbra::native {

class BrowserChoices;

// One login begun with the service; held in memory only, never written to
// disk, a log, a page or a result.
struct nativeAccountLogin {
    std::string id;        // the service's loginId
    std::string secret;    // 32 random bytes as 64 lower-case hex digits
    std::string loginURL;  // the website's authorization address, written out again
    std::chrono::system_clock::time_point until;
};

// The account-connect driver of one tool server. Thread-safe; the review
// page's tasks keep it alive while they run.
class nativeAccountConnect : public std::enable_shared_from_this<nativeAccountConnect> {
public:
    nativeAccountConnect(std::shared_ptr<Runtime> runtime, std::shared_ptr<NativeIdentityAccounts> accounts)
        : runtime_(std::move(runtime)), accounts_(std::move(accounts)) {}

    // The pending login of scope, or a new one begun with the service and
    // checked (native_account_link_login_mismatch). Serialised, the begin
    // request included.
    Result<nativeAccountLogin> login(const Context& ctx, const ChoiceScope& scope);
    // The review page's approval check: false while the person has not
    // approved yet; native_account_link_status_mismatch or
    // native_account_login_required when the login names another or ended.
    Result<bool> approved(const Context& ctx, const nativeAccountLogin& login, const ChoiceScope& scope);
    // Begins (or reuses) the login for the plan's scope and hands it to the
    // review page; the page's answer.
    Result<protocol::Value> review(const Context& ctx, BrowserChoices& browser, const ConnectionSettingsPlan& plan);
    // After the approval: connects if needed, claims the login with the
    // session and links the account; {"state":"linked",...} or an unknown
    // outcome kept for reconciling.
    Result<protocol::Value> claim(const Context& ctx, const ChoiceScope& chosen, const ChoiceScope& reviewed,
                                  const ConnectionSettingsPlan& plan, const nativeAccountLogin& login);

private:
    std::shared_ptr<Runtime> runtime_;
    std::shared_ptr<NativeIdentityAccounts> accounts_;
    std::mutex mu_;
    std::map<std::string, nativeAccountLogin> pending_;  // by scope
};

}  // namespace nimbra::native
