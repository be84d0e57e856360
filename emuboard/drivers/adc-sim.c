// SPDX-License-Identifier: GPL-2.0
/*
 * Simulated 12-bit ADC of the emulated board
 *
 * Six voltage channels, in_voltage0_raw to in_voltage5_raw. Channels 0 to 3
 * are wired to output 0 of pwmchip0 to pwmchip3: while that output runs they
 * read its mean level, duty_cycle * 4095 / period rounded down. Otherwise,
 * and always for channels 4 and 5, a channel reads its entry of the values
 * parameter, which tests set through /sys/module/adc_sim/parameters/values.
 */

#include <linux/iio/iio.h>
#include <linux/math64.h>
#include <linux/module.h>
#include <linux/platform_device.h>

#include "sim.h"

#define SIM_ADC_CHANNELS 6
#define SIM_ADC_MAX 4095

static int values[SIM_ADC_CHANNELS] = { 2048, 1365, 4095, 819, 3276, 12 };
module_param_array(values, int, NULL, 0644);
MODULE_PARM_DESC(values, "raw value of each channel not following a PWM output");

static struct platform_device *sim_adc_device;

#define SIM_ADC_CHANNEL(n) {					\
	.type = IIO_VOLTAGE,					\
	.indexed = 1,						\
	.channel = (n),						\
	.info_mask_separate = BIT(IIO_CHAN_INFO_RAW),		\
}

static const struct iio_chan_spec sim_adc_channels[] = {
	SIM_ADC_CHANNEL(0),
	SIM_ADC_CHANNEL(1),
	SIM_ADC_CHANNEL(2),
	SIM_ADC_CHANNEL(3),
	SIM_ADC_CHANNEL(4),
	SIM_ADC_CHANNEL(5),
};

static int sim_adc_read_raw(struct iio_dev *indio_dev,
			    struct iio_chan_spec const *chan,
			    int *val, int *val2, long mask)
{
	u64 period, duty_cycle;

	if (mask != IIO_CHAN_INFO_RAW)
		return -EINVAL;

	if (sim_pwm_output(chan->channel, &period, &duty_cycle))
		*val = mul_u64_u64_div_u64(duty_cycle, SIM_ADC_MAX, period);
	else
		*val = READ_ONCE(values[chan->channel]);

	return IIO_VAL_INT;
}

static const struct iio_info sim_adc_info = {
	.read_raw = sim_adc_read_raw,
};

static int sim_adc_probe(struct platform_device *pdev)
{
	struct iio_dev *indio_dev;

	indio_dev = devm_iio_device_alloc(&pdev->dev, 0);
	if (!indio_dev)
		return -ENOMEM;

	indio_dev->name = "adc-sim";
	indio_dev->info = &sim_adc_info;
	indio_dev->modes = INDIO_DIRECT_MODE;
	indio_dev->channels = sim_adc_channels;
	indio_dev->num_channels = ARRAY_SIZE(sim_adc_channels);

	return devm_iio_device_register(&pdev->dev, indio_dev);
}

static struct platform_driver sim_adc_driver = {
	.driver = {
		.name = "adc-sim",
	},
	.probe = sim_adc_probe,
};

static int __init sim_adc_init(void)
{
	int ret;

	ret = platform_driver_register(&sim_adc_driver);
	if (ret)
		return ret;

	sim_adc_device = platform_device_register_simple("adc-sim", -1, NULL, 0);
	if (IS_ERR(sim_adc_device)) {
		platform_driver_unregister(&sim_adc_driver);
		return PTR_ERR(sim_adc_device);
	}

	return 0;
}
module_init(sim_adc_init);

static void __exit sim_adc_exit(void)
{
	platform_device_unregister(sim_adc_device);
	platform_driver_unregister(&sim_adc_driver);
}
module_exit(sim_adc_exit);

MODULE_DESCRIPTION("Simulated 12-bit ADC of the emulated board");
MODULE_LICENSE("GPL");
