// The 30-byte settings record of uart.
#include "record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

struct RecordCase {
    const char *name;
    std::int32_t values[UART_RECORD_FIELDS];
    const char *text;  // nullptr: refused
};

// The limit is tested from both sides: 29 characters fit the 30 bytes with one zero byte left,
// while 30 characters would leave none and are refused.
const RecordCase CASES[] = {
    {"ordinary", {2, 115200, 8, 0, 1, 0, 0}, "2,115200,8,0,1,0,0"},
    {"shortest", {0, 0, 0, 0, 0, 0, 0}, "0,0,0,0,0,0,0"},
    {"negatives_keep_sign", {1, -1, 8, 0, 1, 0, -3}, "1,-1,8,0,1,0,-3"},
    {"twenty_nine_characters", {10, INT32_MIN, -8, -2, -2, -1, -1}, "10,-2147483648,-8,-2,-2,-1,-1"},
    {"thirty_characters_refused", {10, INT32_MIN, -8, -2, -2, -1, -10}, nullptr},
    {"longest_refused", {INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN}, nullptr},
};

class FormatUartRecord : public testing::TestWithParam<RecordCase> {};

TEST_P(FormatUartRecord, TextThenZeroBytes)
{
    const RecordCase &c = GetParam();
    // The eight extra bytes are a guard area: they must still hold 'X' after the call.
    char record[UART_RECORD_SIZE + 8];
    memset(record, 'X', sizeof record);
    bool stored = format_uart_record(c.values, record);

    std::string expected = c.text ? c.text : "";
    EXPECT_EQ(stored, c.text != nullptr);
    // Pads the text to the full record with zero bytes. For a refused case the text is empty, so
    // the whole record is expected to be zeros, not the 'X' filling.
    expected.resize(UART_RECORD_SIZE, '\0');
    // The explicit length makes the comparison include the zero bytes, where a plain C string
    // would end at the first.
    EXPECT_EQ(std::string(record, UART_RECORD_SIZE), expected);
    EXPECT_EQ(std::string(record + UART_RECORD_SIZE, 8), std::string(8, 'X'))
        << "written past the record";
}

INSTANTIATE_TEST_SUITE_P(Cases, FormatUartRecord, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<RecordCase> &i) { return i.param.name; });

}  // namespace
