/* SPDX-License-Identifier: GPL-2.0 */
/*
 * What the simulated ADC needs of the simulated PWM chips: channel N is
 * wired to output 0 of pwmchipN, as sysfs names it, where there is one.
 * The ADC reads the chips directly, not as a PWM consumer: pwm_get() would
 * hold the output requested, and exporting it through sysfs would then fail
 * with EBUSY.
 */
#ifndef SIM_H
#define SIM_H

#include <linux/types.h>

bool sim_pwm_output(unsigned int index, u64 *period, u64 *duty_cycle);

#endif
