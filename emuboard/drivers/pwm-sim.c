// SPDX-License-Identifier: GPL-2.0
/*
 * Simulated PWM chips of the emulated board
 *
 * The board's chips, one output each, pwmchip0 up: how many is the chips
 * parameter, given at load from the board's facts. The PWM core checks every
 * state before it reaches .apply, so the driver only keeps the last state
 * applied; the simulated ADC reads it back as the output's level.
 *
 * The ADC finds a chip by the number sysfs gives it, the chip's base, not by
 * the device id: the two part as soon as a probe fails or a chip is unbound
 * and bound again.
 */

#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <linux/module.h>
#include <linux/platform_device.h>
#include <linux/pwm.h>
#include <linux/spinlock.h>

#include "sim.h"

/* Room in the tables below; the board has as many chips as it is told. */
#define SIM_PWM_MAX_CHIPS 8

static int chips;
module_param(chips, int, 0444);
MODULE_PARM_DESC(chips, "number of chips, 1 to " __stringify(SIM_PWM_MAX_CHIPS));

struct sim_pwm_chip {
	struct pwm_chip chip;
	struct pwm_state state;
};

/*
 * Guards the table and every chip's state: the ADC reads them at any time,
 * and a chip unbound through sysfs leaves the table before its memory goes.
 */
static DEFINE_SPINLOCK(sim_pwm_lock);
static struct sim_pwm_chip *sim_pwm_chips[SIM_PWM_MAX_CHIPS];	/* by base */
static struct platform_device *sim_pwm_devices[SIM_PWM_MAX_CHIPS];

static inline struct sim_pwm_chip *to_sim_pwm_chip(struct pwm_chip *chip)
{
	return container_of(chip, struct sim_pwm_chip, chip);
}

static int sim_pwm_apply(struct pwm_chip *chip, struct pwm_device *pwm,
			 const struct pwm_state *state)
{
	struct sim_pwm_chip *sim = to_sim_pwm_chip(chip);
	unsigned long flags;

	/* There is no inverted output to model: refused, not ignored. */
	if (state->polarity != PWM_POLARITY_NORMAL)
		return -EINVAL;

	spin_lock_irqsave(&sim_pwm_lock, flags);
	sim->state = *state;
	spin_unlock_irqrestore(&sim_pwm_lock, flags);

	return 0;
}

static const struct pwm_ops sim_pwm_ops = {
	.apply = sim_pwm_apply,
	.owner = THIS_MODULE,
};

/**
 * sim_pwm_output() - state of output 0 of one simulated chip
 * @index: the chip's number in sysfs (pwmchipN)
 * @period: period in ns, set when the output runs
 * @duty_cycle: duty cycle in ns, set when the output runs
 *
 * Return: true while the output is enabled with a period above 0.
 */
bool sim_pwm_output(unsigned int index, u64 *period, u64 *duty_cycle)
{
	struct sim_pwm_chip *sim;
	unsigned long flags;
	bool running = false;

	if (index >= SIM_PWM_MAX_CHIPS)
		return false;

	spin_lock_irqsave(&sim_pwm_lock, flags);
	sim = sim_pwm_chips[index];
	if (sim) {
		running = sim->state.enabled && sim->state.period;
		*period = sim->state.period;
		*duty_cycle = sim->state.duty_cycle;
	}
	spin_unlock_irqrestore(&sim_pwm_lock, flags);

	return running;
}
EXPORT_SYMBOL_GPL(sim_pwm_output);

static int sim_pwm_probe(struct platform_device *pdev)
{
	struct sim_pwm_chip *sim;
	unsigned long flags;
	int ret;

	sim = devm_kzalloc(&pdev->dev, sizeof(*sim), GFP_KERNEL);
	if (!sim)
		return -ENOMEM;

	sim->chip.dev = &pdev->dev;
	sim->chip.ops = &sim_pwm_ops;
	sim->chip.npwm = 1;

	ret = devm_pwmchip_add(&pdev->dev, &sim->chip);
	if (ret)
		return dev_err_probe(&pdev->dev, ret, "failed to add PWM chip\n");

	platform_set_drvdata(pdev, sim);
	if (sim->chip.base >= SIM_PWM_MAX_CHIPS) {
		dev_warn(&pdev->dev, "pwmchip%d has no ADC channel\n",
			 sim->chip.base);
		return 0;
	}

	spin_lock_irqsave(&sim_pwm_lock, flags);
	sim_pwm_chips[sim->chip.base] = sim;
	spin_unlock_irqrestore(&sim_pwm_lock, flags);

	return 0;
}

/* Runs before devres removes the chip and frees it. */
static int sim_pwm_remove(struct platform_device *pdev)
{
	struct sim_pwm_chip *sim = platform_get_drvdata(pdev);
	unsigned long flags;

	if (sim->chip.base < SIM_PWM_MAX_CHIPS) {
		spin_lock_irqsave(&sim_pwm_lock, flags);
		sim_pwm_chips[sim->chip.base] = NULL;
		spin_unlock_irqrestore(&sim_pwm_lock, flags);
	}

	return 0;
}

static struct platform_driver sim_pwm_driver = {
	.driver = {
		.name = "pwm-sim",
	},
	.probe = sim_pwm_probe,
	.remove = sim_pwm_remove,
};

static void sim_pwm_unregister_devices(void)
{
	int i;

	for (i = chips - 1; i >= 0; i--)
		platform_device_unregister(sim_pwm_devices[i]);
}

static int __init sim_pwm_init(void)
{
	int i, ret;

	if (chips < 1 || chips > SIM_PWM_MAX_CHIPS) {
		pr_err("chips=N is needed, N from 1 to %d\n", SIM_PWM_MAX_CHIPS);
		return -EINVAL;
	}

	ret = platform_driver_register(&sim_pwm_driver);
	if (ret)
		return ret;

	for (i = 0; i < chips; i++) {
		sim_pwm_devices[i] = platform_device_register_simple("pwm-sim", i,
								     NULL, 0);
		if (IS_ERR(sim_pwm_devices[i])) {
			ret = PTR_ERR(sim_pwm_devices[i]);
			sim_pwm_devices[i] = NULL;
			sim_pwm_unregister_devices();
			platform_driver_unregister(&sim_pwm_driver);
			return ret;
		}
	}

	return 0;
}
module_init(sim_pwm_init);

static void __exit sim_pwm_exit(void)
{
	sim_pwm_unregister_devices();
	platform_driver_unregister(&sim_pwm_driver);
}
module_exit(sim_pwm_exit);

MODULE_DESCRIPTION("Simulated PWM chips of the emulated board");
MODULE_LICENSE("GPL");
