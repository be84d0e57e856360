"""The simulated PWM chips and ADC on the emulated board, as root may handle
them through sysfs: ADC channel N follows the chip sysfs names pwmchipN,
whichever device that is, and a chip unbound and bound again while the ADC
reads it leaves the kernel sound. Each case ends with the modules loaded
anew, so the chips are as after boot for the cases that follow."""

import re
import unittest

from shared import board

PWM = "/sys/class/pwm"
DRIVER = "/sys/bus/platform/drivers/pwm-sim"
ADC = "/sys/bus/iio/devices/iio:device0"

RELOAD = f"""
for c in 0 1 2 3; do
  if [ -d {PWM}/pwmchip$c/pwm0 ]; then echo 0 > {PWM}/pwmchip$c/unexport || exit 1; fi
done
rmmod adc_sim && rmmod pwm_sim && insmod /lib/modules/pwm-sim.ko && insmod /lib/modules/adc-sim.ko
"""

# What the kernel logs when something went wrong inside it.
KERNEL_FAULT = re.compile(rb"Oops|BUG|Unable to handle|WARNING|Internal error|refcount_t")


def run_output(chip, period, duty):
    return (f"echo 0 > {PWM}/pwmchip{chip}/export && cd {PWM}/pwmchip{chip}/pwm0 && "
            f"echo {period} > period && echo {duty} > duty_cycle && echo 1 > enable && cd /")


class SimDrivers(unittest.TestCase):
    def setUp(self):
        self.board = board()
        self.board.check(RELOAD)
        self.addCleanup(self.board.check, RELOAD)

    def assert_kernel_sound(self):
        log = self.board.check("dmesg")
        self.assertIsNone(KERNEL_FAULT.search(log), log.decode(errors="replace")[-3000:])

    def test_adc_follows_the_chip_sysfs_names(self):
        b = self.board
        # Bound again in the other order, device 1 takes the first free
        # number: it becomes pwmchip0, device 0 pwmchip1.
        b.check(f"echo pwm-sim.0 > {DRIVER}/unbind && echo pwm-sim.1 > {DRIVER}/unbind && "
                f"echo pwm-sim.1 > {DRIVER}/bind && echo pwm-sim.0 > {DRIVER}/bind")
        devices = b.check(f"for c in 0 1 2 3; do basename $(readlink -f {PWM}/pwmchip$c/device); done")
        self.assertEqual(devices.split(), [b"pwm-sim.1", b"pwm-sim.0", b"pwm-sim.2", b"pwm-sim.3"])
        b.check(run_output(0, 1000, 250) + " && " + run_output(1, 1000, 750))
        raw = b.check(f"cd {ADC} && cat in_voltage0_raw in_voltage1_raw in_voltage2_raw in_voltage3_raw")
        # Channels 2 and 3 read their boot values: their outputs do not run.
        self.assertEqual(raw.split(), [b"1023", b"3071", b"4095", b"819"])
        self.assert_kernel_sound()

    def test_unbind_and_bind_while_the_adc_reads(self):
        b = self.board
        # A reader on the board reads channel 0 without pause while its chip
        # goes away and comes back, running at half duty each time.
        script = f"""
{run_output(0, 1000, 500)}
( while :; do cat {ADC}/in_voltage0_raw || echo failed; done > /tmp/adc-reads ) &
reader=$!
i=0
while [ $i -lt 30 ]; do
  echo pwm-sim.0 > {DRIVER}/unbind || exit 1
  echo pwm-sim.0 > {DRIVER}/bind || exit 1
  {run_output(0, 1000, 500)} || exit 1
  i=$((i + 1))
done
# The last binding's output runs on: the reader sees it, however the
# cycles above fell against its reads.
sleep 1
kill $reader; wait $reader
sort -u /tmp/adc-reads; rm -f /tmp/adc-reads
"""
        r = b.sh(script)
        self.assertEqual(r.status, 0, r)
        # The running output (500 * 4095 / 1000), or the channel's boot
        # value while the chip is away; never a failed read.
        self.assertLessEqual(set(r.stdout.split()), {b"2047", b"2048"})
        self.assertIn(b"2047", r.stdout.split())
        self.assertEqual(b.check(f"readlink -f {PWM}/pwmchip0/device").strip().rsplit(b"/", 1)[1],
                         b"pwm-sim.0")
        self.assert_kernel_sound()


if __name__ == "__main__":
    unittest.main(verbosity=2)
