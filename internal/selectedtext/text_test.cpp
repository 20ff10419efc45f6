// The selected-text screen.
#include "selectedtext/text.h"

#include <gtest/gtest.h>

namespace nimbra::selectedtext {
namespace {

TEST(SelectedText, LengthCountsCodePoints) {
    EXPECT_TRUE(Valid(std::string(4000, 'a')));
    EXPECT_FALSE(Valid(std::string(4001, 'a')));
    std::string wide;
    for (int i = 0; i < 4000; ++i) wide += "\xF0\x9F\x98\x80";  // U+1F600 counts one code point
    EXPECT_TRUE(Valid(wide));
    EXPECT_FALSE(Valid(wide + "\xff"));  // an ill-formed byte counts one
    EXPECT_TRUE(Valid(""));
}

TEST(SelectedText, Secrets) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"API_KEY = abcdefgh", false},
        {"password: abcdefg", true},
        {"password: abcdefgh", false},
        {"Password=hunter2!", false},
        {"password=\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80", false},  // eight units
        {"password=\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80", true},
        {"access-token:\u3000abcdefgh", false},
        {"client_secret=12345678", false},
        {"my password is long enough", true},
        {"-----BEGIN PRIVATE KEY-----\nMC4CAQAw", false},
        {"-----BEGIN OPENSSH PRIVATE KEY-----", false},
        {"-----BEGIN RSA ENCRYPTED PRIVATE KEY-----", true},  // two words between
        {"-----BEGIN PUBLIC KEY-----", true},
        {"Authorization: Bearer abcdefghijklmnop", false},
        {"Authorization: Bearer abcdefghijklmno", true},
        {"xGITHUB_PAT_x", true},  // no word boundary before the prefix
        {"GITHUB_PAT_x", false},
        {"token github_pat_x", false},
        {"ghp_ABCDEFGHIJKLMNOPQRST", false},
        {"ghp_ABCDEFGHIJKLMNOPQRS", true},
        {"sk-proj-abcdefghijklmnopqrst", false},
        {"sk-abcdefghijklmnopqrs", true},
        {"ask-abcdefghijklmnopqrstuvwxyz", true},
        {"Bearer of good news", true},
        {"普通的中文文本", true},
    };
    for (const auto& c : cases) EXPECT_EQ(Valid(c.text), c.valid) << c.text;
}

TEST(SelectedText, RegexUnits) {
    EXPECT_EQ(regexUnits("AbC\xF0\x9F\x98\x80É"), "abc\xEE\x80\x80\xEE\x80\x80É");
    EXPECT_EQ(regexUnits("a\xff"), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace nimbra::selectedtext
