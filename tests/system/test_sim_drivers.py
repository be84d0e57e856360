"""The simulated PWM chips and ADC on the emulated board, as root may handle
them through sysfs: ADC channel N follows the chip sysfs names pwmchipN,
whichever device that is; a chip unbound and bound again while the ADC
reads it leaves the kernel sound; an output refuses inverted polarity; the
ADC's values take a whole list within full scale or nothing. Each case ends
with the modules loaded anew, so the chips are as after boot for the cases
that follow."""

import re
import unittest

from shared import board, emulator_only
from harness.cases import ADC_AT_BOOT, ADC_CHANNELS, FULL_SCALE, PWM_CHIPS, RELOAD_HARDWARE, output_level

PWM = "/sys/class/pwm"
DRIVER = "/sys/bus/platform/drivers/pwm-sim"
ADC = "/sys/bus/iio/devices/iio:device0"
VALUES = "/sys/module/adc_sim/parameters/values"
CHIPS = " ".join(str(c) for c in range(PWM_CHIPS))

# What the kernel logs when something went wrong inside it.
KERNEL_FAULT = re.compile(rb"Oops|BUG|Unable to handle|WARNING|Internal error|refcount_t")


def run_output(chip, period, duty):
    return (f"echo 0 > {PWM}/pwmchip{chip}/export && cd {PWM}/pwmchip{chip}/pwm0 && "
            f"echo {period} > period && echo {duty} > duty_cycle && echo 1 > enable && cd /")


def values_list(values):
    return ",".join(str(v) for v in values)


@emulator_only("tests the emulator's own PWM and ADC drivers")
class SimDrivers(unittest.TestCase):
    def setUp(self):
        self.board = board()
        self.board.check(RELOAD_HARDWARE)
        self.addCleanup(self.board.check, RELOAD_HARDWARE)

    def assert_kernel_sound(self):
        log = self.board.check("dmesg")
        self.assertIsNone(KERNEL_FAULT.search(log), log.decode(errors="replace")[-3000:])

    def raw_values(self):
        """What every channel reads, in order."""
        out = self.board.check(f"cd {ADC} && for c in $(seq 0 {ADC_CHANNELS - 1}); do cat in_voltage${{c}}_raw; done")
        return [int(v) for v in out.split()]

    def assert_taken_or_refused(self, r, taken):
        """A write to a driver's file R was TAKEN, or refused with EINVAL."""
        if taken:
            self.assertEqual((r.status, r.stderr), (0, b""))
        else:
            self.assertNotEqual(r.status, 0)
            self.assertIn(b"Invalid argument", r.stderr)

    def test_adc_follows_the_chip_sysfs_names(self):
        b = self.board
        # Bound again in the other order, device 1 takes the first free
        # number: it becomes pwmchip0, device 0 pwmchip1.
        b.check(f"echo pwm-sim.0 > {DRIVER}/unbind && echo pwm-sim.1 > {DRIVER}/unbind && "
                f"echo pwm-sim.1 > {DRIVER}/bind && echo pwm-sim.0 > {DRIVER}/bind")
        devices = b.check(f"for c in {CHIPS}; do basename $(readlink -f {PWM}/pwmchip$c/device); done")
        self.assertEqual(devices.split(),
                         [b"pwm-sim.1", b"pwm-sim.0"] + [b"pwm-sim.%d" % c for c in range(2, PWM_CHIPS)])
        b.check(run_output(0, 1000, 250) + " && " + run_output(1, 1000, 750))
        # The other channels read their boot values: their outputs do not run.
        self.assertEqual(self.raw_values(),
                         [output_level(1000, 250), output_level(1000, 750)] + list(ADC_AT_BOOT[2:]))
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
        # The running output, or the channel's boot value while the chip is
        # away; never a failed read.
        running = b"%d" % output_level(1000, 500)
        self.assertLessEqual(set(r.stdout.split()), {running, b"%d" % ADC_AT_BOOT[0]})
        self.assertIn(running, r.stdout.split())
        self.assertEqual(b.check(f"readlink -f {PWM}/pwmchip0/device").strip().rsplit(b"/", 1)[1],
                         b"pwm-sim.0")
        self.assert_kernel_sound()

    def test_polarity(self):
        # (name, runs: the output enabled before the write, written, taken).
        # The simulated output has no inverted form: asking for one fails
        # with EINVAL and leaves the output as it was, running or not.
        cases = [
            ("normal_running", True, "normal", True),
            ("inversed_running", True, "inversed", False),
            ("inversed_stopped", False, "inversed", False),
        ]
        b = self.board
        level = output_level(1000, 300)
        for name, runs, written, taken in cases:
            with self.subTest(name):
                b.check(RELOAD_HARDWARE)
                b.check(run_output(0, 1000, 300) + ("" if runs else f" && echo 0 > {PWM}/pwmchip0/pwm0/enable"))
                r = b.sh(f"echo {written} > {PWM}/pwmchip0/pwm0/polarity")
                self.assert_taken_or_refused(r, taken)
                state = b.check(f"cd {PWM}/pwmchip0/pwm0 && cat polarity enable period duty_cycle")
                self.assertEqual(state.split(), [b"normal", b"1" if runs else b"0", b"1000", b"300"])
                self.assertEqual(self.raw_values()[0], level if runs else ADC_AT_BOOT[0])
        self.assert_kernel_sound()

    def test_values(self):
        # (name, written to the values parameter, taken). A list is taken
        # whole, one value per channel, each from 0 to full scale; anything
        # else fails with EINVAL and leaves every value as it was, the ones
        # before the fault included. No output runs: every channel reads
        # its value.
        new = list(range(1, ADC_CHANNELS)) + [FULL_SCALE]
        cases = [
            ("whole_list", values_list(new), True),
            ("zero_to_full_scale", values_list([0] * (ADC_CHANNELS - 1) + [FULL_SCALE]), True),
            ("above_full_scale_last", values_list(new[:-1] + [FULL_SCALE + 1]), False),
            ("twelve_bits_exceeded", values_list(new[:-2] + [99999, 1]), False),
            ("negative", values_list(new[:-1] + [-1]), False),
            ("one_too_few", values_list(new[:-1]), False),
            ("one_too_many", values_list(new + [1]), False),
            ("not_a_number", values_list(new[:-1]) + ",12a", False),
            ("empty_field", values_list(new[:-1]) + ",", False),
            ("blank", "", False),
        ]
        b = self.board
        for name, written, taken in cases:
            with self.subTest(name):
                b.check(f"echo {values_list(ADC_AT_BOOT)} > {VALUES}")
                r = b.sh(f"echo '{written}' > {VALUES}")
                want = [int(v) for v in written.split(",")] if taken else list(ADC_AT_BOOT)
                self.assert_taken_or_refused(r, taken)
                self.assertEqual(b.check(f"cat {VALUES}"), values_list(want).encode() + b"\n")
                self.assertEqual(self.raw_values(), want)


if __name__ == "__main__":
    unittest.main(verbosity=2)
