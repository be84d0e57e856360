// Parsing the bytes that one read of an ADC value file delivered.
#include "adc_read.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

struct ParseCase {
    const char *name;
    const char *bytes;  // what the read delivered, not terminated in the parse
    ssize_t n;
    std::int32_t value;
};

const ParseCase CASES[] = {
    {"four_digits", "1023", 4, 1023},
    {"single_digit_line_feed", "7\n", 2, 7},
    {"three_digits_line_feed", "123\n", 4, 123},
    {"five_digits_cut_to_four", "1234", 4, 1234},
    {"negative_cut_to_four", "-123", 4, -123},
    {"leading_blanks", "  42", 4, 42},
    {"plus_sign", "+9\n", 3, 9},
    {"empty_file", "", 0, 0},
    {"failed_read", "", -1, 0},
    {"text", "abc\n", 4, 0},
    {"sign_only", "-\n", 2, 0},
    {"white_space_only", " \t\n ", 4, 0},
    {"nul_stops_digits", "1\0" "23", 4, 1},
    // Only the delivered bytes count, whatever follows them in the buffer.
    {"bounded_by_count", "12", 1, 1},
    {"more_than_four_never_parsed", "123456", 6, 1234},
};

class ParseAdcValue : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseAdcValue, AtoiOverDeliveredBytes)
{
    const ParseCase &c = GetParam();
    // Exactly the delivered bytes, followed by digits the parse must not see.
    char buf[16];
    memset(buf, '9', sizeof buf);
    if (c.n > 0)
        memcpy(buf, c.bytes, c.n);
    EXPECT_EQ(parse_adc_value(buf, c.n), c.value);
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseAdcValue, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<ParseCase> &i) { return i.param.name; });

}  // namespace
