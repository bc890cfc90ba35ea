/*
 * Checks the converters between UTF-16 and UTF-8: a round trip through sequences of one to four
 * bytes, then ill-formed input in both directions, which must come out as U+FFFD.
 */
#include "platform/src/core/utf.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf, RoundTripsAcrossAllEncodingLengths) {
    const std::u16string wide = u"a\u00e9\u20ac\U0001F600z";
    const std::string utf8 = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z";
    EXPECT_EQ(winsim::utf16_to_utf8(wide), utf8);
    EXPECT_EQ(winsim::utf8_to_utf16(utf8), wide);
}

TEST(Utf, IllFormedInputBecomesReplacementCharacter) {
    struct Case {
        std::string in;
        std::u16string out;
    } cases[] = {
        {"\xff", u"\uFFFD"},               // never a lead byte
        {"\xc3", u"\uFFFD"},               // truncated sequence
        {"\xc0\xaf", u"\uFFFD"},           // overlong '/'
        {"\xed\xa0\x80", u"\uFFFD"},       // encoded surrogate
        {"a\xe2\x82", u"a\uFFFD"},         // truncated at the end
    };
    // Each ill-formed run gives a single U+FFFD whatever its length: ED A0 80 becomes one unit,
    // not three.
    for (const auto& c : cases)
        EXPECT_EQ(winsim::utf8_to_utf16(c.in), c.out) << c.in;
    EXPECT_EQ(winsim::utf16_to_utf8(std::u16string(1, char16_t(0xD800))), "\xef\xbf\xbd");
}

} // namespace
