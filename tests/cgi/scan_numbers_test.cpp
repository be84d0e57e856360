// The query matcher against the rules of sscanf for "key=%ld&..." templates.
#include "frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Query templates for the cases: literal text must match byte for byte, and each %ld takes one
// number. DUTY has four fields and ADC three, so a full match returns 4 or 3.
constexpr char DUTY[] = "pwm_ch=%ld&period=%ld&duty=%ld&adc_ch=%ld";
constexpr char ADC[] = "period=%ld&duty=%ld&channel=%ld";

struct MatchCase {
    const char *name;
    const char *tmpl;
    std::string query;
    // Its size is also the return value expected from scan_numbers, so an empty list means a count
    // of 0.
    std::vector<std::int32_t> values;  // the fields read, in order
};

// A field counts once its number is read, even if the text after it differs: "period=5 &duty=2"
// gives {5}, because the blank stands where the template has '&'. A number outside 32 bits is not
// counted and ends the match, so duty=2147483648 after period=1 leaves {1}.
const MatchCase CASES[] = {
    {"all_fields", DUTY, "pwm_ch=0&period=1000000&duty=500000&adc_ch=3", {0, 1000000, 500000, 3}},
    {"empty", DUTY, "", {}},
    {"trailing_text_ignored", ADC, "period=1&duty=2&channel=3&submit=Save", {1, 2, 3}},
    {"last_field_stops_at_letter", DUTY, "pwm_ch=1&period=2&duty=3&adc_ch=3x", {1, 2, 3, 3}},
    {"earlier_field_stops_at_letter", DUTY, "pwm_ch=3x&period=2&duty=3&adc_ch=4", {3}},
    {"plus_sign", ADC, "period=+5&duty=2&channel=3", {5, 2, 3}},
    {"minus_sign", ADC, "period=-5&duty=2&channel=3", {-5, 2, 3}},
    {"leading_zeros_are_decimal", ADC, "period=007&duty=010&channel=3", {7, 10, 3}},
    {"hex_prefix_reads_zero_then_stops", ADC, "period=0x10&duty=2&channel=3", {0}},
    {"hex_prefix_in_last_field", DUTY, "pwm_ch=1&period=2&duty=3&adc_ch=0x10", {1, 2, 3, 0}},
    {"percent_encoding_not_decoded", ADC, "period=%2D5&duty=2&channel=3", {}},
    {"white_space_before_number", ADC, "period= \t\n\v\f\r5&duty=2&channel=3", {5, 2, 3}},
    {"white_space_before_key_fails", ADC, " period=5&duty=2&channel=3", {}},
    {"white_space_after_number_fails", ADC, "period=5 &duty=2&channel=3", {5}},
    {"sign_without_digits", ADC, "period=-&duty=2&channel=3", {}},
    {"double_sign", ADC, "period=--5&duty=2&channel=3", {}},
    {"empty_value", ADC, "period=&duty=2&channel=3", {}},
    {"keys_are_case_sensitive", ADC, "PERIOD=1&duty=2&channel=3", {}},
    {"reordered_keys", ADC, "duty=2&period=1&channel=3", {}},
    {"missing_field", ADC, "period=1&duty=2", {1, 2}},
    {"question_mark_prefix", ADC, "?period=1&duty=2&channel=3", {}},
    {"int32_limits", ADC, "period=2147483647&duty=-2147483648&channel=-0", {2147483647, -2147483648, 0}},
    {"above_int32_max_fails", ADC, "period=1&duty=2147483648&channel=3", {1}},
    {"below_int32_min_fails", ADC, "period=-2147483649&duty=2&channel=3", {}},
    {"far_out_of_range_fails", ADC, "period=1&duty=2&channel=99999999999999999999999", {1, 2}},
    {"many_leading_zeros_in_range", ADC, "period=000000000000000000001&duty=2&channel=3", {1, 2, 3}},
};

class MatchQuery : public testing::TestWithParam<MatchCase> {};

TEST_P(MatchQuery, ReadsFieldsUntilFirstDifference)
{
    const MatchCase &c = GetParam();
    // The -7 marks untouched slots, so no case may expect -7 as a value. The seven initialisers
    // must cover FRAME_MAX_FIELDS: a larger array would be filled up with zeros and fail the last
    // loop.
    std::int32_t values[FRAME_MAX_FIELDS] = {-7, -7, -7, -7, -7, -7, -7};
    int count = scan_numbers(c.query.c_str(), c.tmpl, values);
    // Stops the case on a wrong count, since both loops below take the boundary between read and
    // unread slots from the expected list.
    ASSERT_EQ(count, static_cast<int>(c.values.size()));
    for (size_t i = 0; i < c.values.size(); i++)
        EXPECT_EQ(values[i], c.values[i]) << "field " << i;
    for (size_t i = c.values.size(); i < FRAME_MAX_FIELDS; i++)
        EXPECT_EQ(values[i], -7) << "field " << i << " not read, yet changed";
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, MatchQuery, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<MatchCase> &i) { return i.param.name; });

TEST(MatchQueryLong, HundredKilobyteQuery)
{
    // The match is complete after channel=3, so the 102400 bytes behind it must not change the
    // count.
    std::string query = "period=1&duty=2&channel=3&x=" + std::string(100 * 1024, 'A');
    std::int32_t values[3];
    EXPECT_EQ(scan_numbers(query.c_str(), ADC, values), 3);

    // 102400 nines are far above the 32-bit maximum, so the first field already fails and the
    // count is 0.
    std::string digits = "period=" + std::string(100 * 1024, '9');
    EXPECT_EQ(scan_numbers(digits.c_str(), ADC, values), 0);
}

}  // namespace
