/* SPDX-License-Identifier: GPL-2.0 */
/*
 * What the simulated ADC needs of the simulated PWM chips: channels 0 to 3
 * are wired to output 0 of pwmchip0 to pwmchip3, as sysfs names them.
 * The ADC reads the chips directly, not as a PWM consumer: pwm_get() would
 * hold the output requested, and exporting it through sysfs would then fail
 * with EBUSY.
 */
#ifndef SIM_H
#define SIM_H

#include <linux/types.h>

#define SIM_PWM_CHIPS 4

bool sim_pwm_output(unsigned int index, u64 *period, u64 *duty_cycle);

#endif
