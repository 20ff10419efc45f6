// Pages shortened to the result byte budget, exactly as a shorter limit reads them.
#include "native/tool/result_budget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbra::native {
namespace {

using protocol::Value;

// A paged reader over elements of the given text sizes: a limit of 0 reads its
// default of 100; the page names where the next one starts, as the history's do.
struct Reader {
    std::vector<std::size_t> sizes;
    std::vector<int64_t> limits;  // every limit it was asked for

    Result<Value> operator()(int64_t limit) {
        limits.push_back(limit);
        std::size_t n = limit == 0 ? 100 : static_cast<std::size_t>(limit);
        protocol::Array items;
        for (std::size_t i = 0; i < n && i < sizes.size(); ++i)
            items.push_back(Value(protocol::Object{{"id", Value("o-" + std::to_string(i))},
                                                   {"text", Value(std::string(sizes[i], 'x'))}}));
        Value next = n < sizes.size() ? Value(static_cast<int64_t>(n)) : Value();
        return Value(protocol::Object{{"observations", Value(std::move(items))}, {"nextAfter", std::move(next)},
                                      {"work", Value(protocol::Object{{"title", Value("修复解析器")}})}});
    }
};

std::size_t held(const Value& page) { return page.find("observations")->array().size(); }

TEST(ResultBudget, APageOverTheBudgetIsTheLongestShorterPageThatFits) {
    struct Case {
        const char* name;
        std::vector<std::size_t> sizes;
        std::size_t wantHeld;  // 0: as many as fit, checked against the next longer page
        std::size_t wantReads;
    };
    const Case cases[] = {
        {"a page within the budget is read once", std::vector<std::size_t>(20, 100), 20, 1},
        {"a long page of even elements", std::vector<std::size_t>(160, 600), 0, 2},
        {"elements growing along the page", [] {
             std::vector<std::size_t> v;
             for (std::size_t i = 0; i < 100; ++i) v.push_back(50 + i * 40);
             return v;
         }(), 0, 0},
        {"one element over the budget still makes a page", {20000, 10, 10}, 1, 2},
        {"the last element alone over the budget", {10, 10, 20000}, 2, 2},
    };
    for (const Case& c : cases) {
        Reader reader{c.sizes, {}};
        auto page = readWithinBudget("observations", std::ref(reader));
        ASSERT_TRUE(page) << c.name;
        std::size_t n = held(*page);
        if (c.wantHeld != 0) {
            EXPECT_EQ(n, c.wantHeld) << c.name;
        }
        if (c.wantReads != 0) {
            EXPECT_EQ(reader.limits.size(), c.wantReads) << c.name;
        }
        if (n > 1 || c.wantHeld == 0) {
            EXPECT_LE(presentedBytes(*page), kResultByteBudget) << c.name;
            // Exactly the page of that limit, and one more element would not fit.
            Reader again{c.sizes, {}};
            EXPECT_EQ(*again(static_cast<int64_t>(n)), *page) << c.name;
            if (n < c.sizes.size() && n < 100) {
                EXPECT_GT(presentedBytes(*again(static_cast<int64_t>(n + 1))), kResultByteBudget) << c.name;
            }
        }
        // Every element is still reached: the page says where to continue.
        if (n < c.sizes.size()) {
            EXPECT_EQ(page->find("nextAfter")->number().text, std::to_string(n)) << c.name;
        }
    }
}

TEST(ResultBudget, ReadFailuresPassThrough) {
    int calls = 0;
    auto page = readWithinBudget("observations", [&](int64_t) -> Result<Value> {
        if (++calls == 2) return std::unexpected(fault::Error("local_storage_busy", 409));
        protocol::Array items(50, Value(protocol::Object{{"text", Value(std::string(1000, 'y'))}}));
        return Value(protocol::Object{{"observations", Value(std::move(items))}});
    });
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().code(), "local_storage_busy");
}

TEST(ResultBudget, CountsTheReadableLinesBesideTheJSON) {
    Value value(protocol::Object{{"title", Value("修复解析器")}});
    // "标题：修复解析器" and the blank line, then {"title":"修复解析器"}.
    EXPECT_EQ(presentedBytes(value), std::string("标题：修复解析器").size() + 2 + std::string(R"({"title":"修复解析器"})").size());
}

}  // namespace
}  // namespace nimbra::native
