// adc: CGI program that reports the raw value of one channel of ADC device 0.
//
// Run by the web server once per request, with the form in QUERY_STRING.
// It reads one value file under /sys/bus/iio/devices/iio:device0 and
// replies in HTML. Replies and exit statuses: cgi/README.md, section "adc".
#include "adc_channels.h"
#include "adc_read.h"
#include "board.h"
#include "failure.h"
#include "frame.h"

#include <cstdint>
#include <cstdio>

// The request's fields, in the order of the query.
enum Field { PERIOD, DUTY, CHANNEL, FIELD_COUNT };

// CHANNELS (adc_channels.h, made from the board description): ADC_CH0 up,
// the only files adc ever opens; the path is chosen there, never built.
static constexpr int CHANNEL_COUNT = sizeof CHANNELS / sizeof CHANNELS[0];
static_assert(CHANNEL_COUNT == BOARD_ADC_CHANNELS, "one path per channel of the board description");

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
        report_failure(nullptr, "No ADC channel %d: the channels are 0 to %d.",
                       static_cast<int>(channel), CHANNEL_COUNT - 1);
        return 1;
    }
    return report_adc_channel(CHANNELS[channel]) ? 0 : 1;
}
