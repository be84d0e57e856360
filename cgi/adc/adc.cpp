// adc: CGI program that reports the raw value of one channel of ADC device 0.
//
// Run by the web server once per request, with the form in QUERY_STRING.
// It reads one value file under /sys/bus/iio/devices/iio:device0 and
// replies in HTML. Replies and exit statuses: cgi/README.md, section "adc".
#include "adc_read.h"
#include "board.h"
#include "board_paths.h"
#include "failure.h"
#include "frame.h"

#include <cstdint>
#include <cstdio>

static constexpr BoardPath ADC_CH0 = board_path(IIO_DIR, "in_voltage0_raw");
static constexpr BoardPath ADC_CH1 = board_path(IIO_DIR, "in_voltage1_raw");
static constexpr BoardPath ADC_CH2 = board_path(IIO_DIR, "in_voltage2_raw");
static constexpr BoardPath ADC_CH3 = board_path(IIO_DIR, "in_voltage3_raw");
static constexpr BoardPath ADC_CH4 = board_path(IIO_DIR, "in_voltage4_raw");
static constexpr BoardPath ADC_CH5 = board_path(IIO_DIR, "in_voltage5_raw");

// The request's fields, in the order of the query.
enum Field { PERIOD, DUTY, CHANNEL, FIELD_COUNT };

// The only files adc ever opens: the path is chosen here, never built.
static constexpr const char *CHANNELS[] = {ADC_CH0.text, ADC_CH1.text, ADC_CH2.text,
                                              ADC_CH3.text, ADC_CH4.text, ADC_CH5.text};
static constexpr int CHANNEL_COUNT = sizeof CHANNELS / sizeof CHANNELS[0];
static_assert(CHANNEL_COUNT == BOARD_ADC_CHANNELS, "one path per channel of board.json");

int main()
{
    std::int32_t request[FIELD_COUNT];
    // The reply is HTML, so the query line is written with "<" and ">"
    // escaped: a crafted link cannot put markup into the board's page.
    if (!run_request_frame("Content-Type: text/html\n", "period=%ld&duty=%ld&channel=%ld",
                           FIELD_COUNT, request, true))
        return 0;
    printf("<P>The period is %d, duty is %d, and ADC channel is %d.\n",
           static_cast<int>(request[PERIOD]), static_cast<int>(request[DUTY]),
           static_cast<int>(request[CHANNEL]));

    std::int32_t channel = request[CHANNEL];
    if (channel < 0 || channel >= CHANNEL_COUNT) {
        report_failure(nullptr, "No ADC channel %d: the channels are 0 to 5.",
                       static_cast<int>(channel));
        return 1;
    }
    return report_adc_channel(CHANNELS[channel]) ? 0 : 1;
}
