// SPDX-License-Identifier: GPL-2.0
/*
 * Simulated ADC of the emulated board
 *
 * The board's facts come as parameters at load: the number of voltage
 * channels (in_voltage0_raw up), their full scale, and the values they read
 * at boot. Channel N is wired to output 0 of the chip sysfs names pwmchipN:
 * while that output runs it reads its mean level, duty_cycle * full_scale /
 * period rounded down. Otherwise, and always where there is no such chip, a
 * channel reads its entry of the values parameter, which tests set through
 * /sys/module/adc_sim/parameters/values.
 */

#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <linux/iio/iio.h>
#include <linux/math64.h>
#include <linux/module.h>
#include <linux/platform_device.h>
#include <linux/slab.h>
#include <linux/string.h>

#include "sim.h"

/* Room in the tables below; the board has as many channels as it is told. */
#define SIM_ADC_MAX_CHANNELS 8

/* Given before values at load: values are checked against them. */
static int channels;
module_param(channels, int, 0444);
MODULE_PARM_DESC(channels, "number of channels, 1 to " __stringify(SIM_ADC_MAX_CHANNELS));

static int full_scale;
module_param(full_scale, int, 0444);
MODULE_PARM_DESC(full_scale, "largest raw value");

static int values[SIM_ADC_MAX_CHANNELS];

/*
 * A list of one value per channel, each from 0 to full_scale, replaces the
 * values whole; any other list is refused and leaves them as they were.
 */
static int sim_adc_values_set(const char *val, const struct kernel_param *kp)
{
	int parsed[SIM_ADC_MAX_CHANNELS];
	char *buf, *rest, *field;
	int i, n = 0, ret = 0;

	buf = kstrdup(val, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;

	rest = buf;
	while ((field = strsep(&rest, ","))) {
		if (n >= channels || n >= ARRAY_SIZE(parsed) ||
		    kstrtoint(field, 10, &parsed[n]) ||
		    parsed[n] < 0 || parsed[n] > full_scale) {
			ret = -EINVAL;
			break;
		}
		n++;
	}
	kfree(buf);

	if (ret || n != channels)
		return -EINVAL;

	for (i = 0; i < n; i++)
		WRITE_ONCE(values[i], parsed[i]);

	return 0;
}

static int sim_adc_values_get(char *buffer, const struct kernel_param *kp)
{
	int i, len = 0;

	for (i = 0; i < channels; i++)
		len += scnprintf(buffer + len, PAGE_SIZE - len, "%s%d",
				 i ? "," : "", READ_ONCE(values[i]));

	return len + scnprintf(buffer + len, PAGE_SIZE - len, "\n");
}

static const struct kernel_param_ops sim_adc_values_ops = {
	.set = sim_adc_values_set,
	.get = sim_adc_values_get,
};

module_param_cb(values, &sim_adc_values_ops, NULL, 0644);
MODULE_PARM_DESC(values, "raw value of each channel not following a PWM output");

static struct platform_device *sim_adc_device;

#define SIM_ADC_CHANNEL(n) {					\
	.type = IIO_VOLTAGE,					\
	.indexed = 1,						\
	.channel = (n),						\
	.info_mask_separate = BIT(IIO_CHAN_INFO_RAW),		\
}

static const struct iio_chan_spec sim_adc_channels[SIM_ADC_MAX_CHANNELS] = {
	SIM_ADC_CHANNEL(0),
	SIM_ADC_CHANNEL(1),
	SIM_ADC_CHANNEL(2),
	SIM_ADC_CHANNEL(3),
	SIM_ADC_CHANNEL(4),
	SIM_ADC_CHANNEL(5),
	SIM_ADC_CHANNEL(6),
	SIM_ADC_CHANNEL(7),
};

static int sim_adc_read_raw(struct iio_dev *indio_dev,
			    struct iio_chan_spec const *chan,
			    int *val, int *val2, long mask)
{
	u64 period, duty_cycle;

	if (mask != IIO_CHAN_INFO_RAW)
		return -EINVAL;

	if (sim_pwm_output(chan->channel, &period, &duty_cycle))
		*val = mul_u64_u64_div_u64(duty_cycle, full_scale, period);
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
	indio_dev->num_channels = channels;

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

	if (channels < 1 || channels > SIM_ADC_MAX_CHANNELS || full_scale < 1) {
		pr_err("channels=N (1 to %d) and full_scale are needed\n",
		       SIM_ADC_MAX_CHANNELS);
		return -EINVAL;
	}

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

MODULE_DESCRIPTION("Simulated ADC of the emulated board");
MODULE_LICENSE("GPL");
