// Fitting a page's results to the byte budget a host passes on whole.
#include "native/tool/result_budget.h"

#include <vector>

#include "native/tool/tool_result_presentation.h"

namespace nimbra::native {

namespace {

std::size_t linesBytes(const std::vector<std::string>& lines) {
    std::size_t bytes = 0;
    for (const auto& line : lines) bytes += line.size() + 2;  // each joined by a blank line
    return bytes;
}

}  // namespace

std::size_t presentedBytes(const protocol::Value& value) {
    auto json = protocol::Encode(value);
    if (!json) return 0;
    auto decoded = protocol::Parse(*json);
    if (!decoded) return json->size();
    return linesBytes(nativeResultLines(*decoded, false)) + json->size();
}

Result<protocol::Value> readWithinBudget(std::string_view items,
                                         const std::function<Result<protocol::Value>(int64_t limit)>& read) {
    protocol::Value page = TRY(read(0));
    for (;;) {
        std::size_t total = presentedBytes(page);
        const protocol::Value* elements = page.find(items);
        if (total <= kResultByteBudget || elements == nullptr || !elements->isArray() || elements->array().size() <= 1)
            return page;
        // Each element's share: its JSON and a comma, and its readable lines.
        const protocol::Array& all = elements->array();
        std::vector<std::size_t> shares;
        std::size_t sum = 0;
        for (const auto& element : all) {
            std::size_t share = presentedBytes(element) + 1;
            shares.push_back(share);
            sum += share;
        }
        std::size_t fixed = total > sum ? total - sum : 0;
        std::size_t fit = 0;
        for (std::size_t used = fixed; fit + 1 < all.size() && used + shares[fit] <= kResultByteBudget; ++fit)
            used += shares[fit];
        page = TRY(read(static_cast<int64_t>(fit == 0 ? 1 : fit)));
    }
}

}  // namespace nimbra::native
