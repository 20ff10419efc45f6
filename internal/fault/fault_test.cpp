#include "fault/fault.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace nimbra::fault {
namespace {

TEST(Fault, CodeAndStatusLookThroughTheChain) {
    Error inner("local_storage_busy", 409);
    Error outer = Error::wrap("writing record", Error::wrap("opening database", inner));
    EXPECT_EQ(outer.code(), "local_storage_busy");
    EXPECT_EQ(outer.status(), 409);
    EXPECT_EQ(Code(outer), "local_storage_busy");
    EXPECT_EQ(Status(outer), 409);
    EXPECT_TRUE(outer.is("local_storage_busy"));
    EXPECT_EQ(outer.text(), "writing record: opening database: local_storage_busy");
}

TEST(Fault, PlainErrorsAreInternal) {
    Error plain = Error::plain("disk on fire");
    EXPECT_EQ(plain.code(), "internal_error");
    EXPECT_EQ(plain.status(), 503);
    EXPECT_FALSE(plain.coded());
}

TEST(Fault, MessageIsTheCodeAlone) {
    Error e = New("invalid_request", 400);
    EXPECT_EQ(e.message(), "invalid_request");
    EXPECT_EQ(e.text(), "invalid_request");
}

TEST(Fault, OutermostCodedErrorWins) {
    Error e = Error::wrapCoded("local_work_input_invalid", 400, Error("invalid_request", 400));
    EXPECT_EQ(e.code(), "local_work_input_invalid");
    EXPECT_EQ(e.message(), "local_work_input_invalid");
}

Result<int> half(int v) {
    if (v % 2) return fail("odd_value", 400);
    return v / 2;
}

Result<int> quarter(int v) {
    int h = TRY(half(v));
    return TRY(half(h));
}

Result<void> check(int v) {
    TRY(quarter(v));
    return {};
}

TEST(Fault, TryPropagatesErrorsAndValues) {
    EXPECT_EQ(*quarter(8), 2);
    EXPECT_EQ(quarter(6).error().code(), "odd_value");
    EXPECT_TRUE(check(4).has_value());
    EXPECT_EQ(check(2).error().status(), 400);
}

TEST(Fault, ReasonIsTheMarkedPartOfTheChain) {
    EXPECT_EQ(Error("native_thing", 409).reason(), "");
    EXPECT_EQ(Error::plain("parser said no").reason(), "");
    auto disk = Error::system("write", "/data/x.tmp", ENOSPC);
    EXPECT_EQ(disk.reason(), "write /data/x.tmp: No space left on device");
    EXPECT_EQ(disk.code(), "internal_error");
    // A coded refusal keeps its code; the report shows the marked node with its causes.
    auto marked = Error::wrap("open /d/f", Error::plain("sqlite error 8: readonly")).tagged(std::string(kReasonKind));
    auto coded = Error::wrapCoded("native_x", 403, Error::wrap("saving", std::move(marked)));
    EXPECT_EQ(coded.code(), "native_x");
    EXPECT_EQ(coded.reason(), "open /d/f: sqlite error 8: readonly");
}

}  // namespace
}  // namespace nimbra::fault
