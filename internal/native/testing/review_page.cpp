#include "native/testing/review_page.h"

#include <chrono>
#include <thread>

#include <httplib.h>

namespace nimbra::native::testing {

int pressOnReviewPage(const std::string& url, std::string_view action) {
    const std::size_t path = url.find("/review/");
    if (!url.starts_with("http://") || path == std::string::npos) return 0;
    const std::string origin = url.substr(0, path);
    const std::string target = url.substr(path);
    httplib::Client http(origin);
    // The browser opens the address, whose token the page exchanges for its
    // cookie, then posts the form with that cookie.
    auto opened = http.Get(target);
    if (!opened || opened->status != 200) return opened ? opened->status : 0;
    const std::string cookie = opened->get_header_value("Set-Cookie");
    const httplib::Headers headers{{"Origin", origin}, {"Cookie", cookie.substr(0, cookie.find(';'))}};
    auto posted = http.Post(target.substr(0, target.find('?')), headers, "action=" + std::string(action),
                            "application/x-www-form-urlencoded");
    return posted ? posted->status : 0;
}

protocol::Value retryUntilDecided(const std::function<protocol::Value()>& call) {
    protocol::Value answer;
    // Bounded only so a fault ends the test; a slow (sanitized, loaded) run
    // takes far less than this.
    for (int i = 0; i < 3000; ++i) {
        answer = call();
        const std::string* state = answer.isAnyObject() ? answer.findString("state") : nullptr;
        if (state == nullptr || *state != "user-choice-needs-browser") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return answer;
}

}  // namespace nimbra::native::testing
