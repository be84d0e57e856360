// The PWM chips in the chips' folder, known by the kernel's names for them.
#pragma once

#include <dirent.h>

// The numbers of the chips ("pwmchip<N>") in the open folder DIR, in
// ascending order, the lowest MAX of them, into CHIPS; their count.
int list_pwm_chips(DIR *dir, int *chips, int max);
