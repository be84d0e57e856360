// Listing the PWM chips' folders as the kernel names them.
#include "pwm_chips.h"

#include <cstring>

// The number N of a folder named "pwmchipN", or -1. N is written as the
// kernel writes it, without leading zeros: "pwmchip007" is no chip's name,
// and would otherwise show as chip 7 (twice, beside pwmchip7).
static int chip_number(const char *name)
{
    if (strncmp(name, "pwmchip", 7) != 0 || name[7] == '\0' || (name[7] == '0' && name[8] != '\0'))
        return -1;
    int n = 0;
    for (const char *p = name + 7; *p; p++) {
        if (*p < '0' || *p > '9' || n > 99999999)
            return -1;
        n = n * 10 + (*p - '0');
    }
    return n;
}

int list_pwm_chips(DIR *dir, int *chips, int max)
{
    int count = 0;
    while (dirent *e = readdir(dir)) {
        int n = chip_number(e->d_name);
        if (n < 0 || (count == max && n >= chips[count - 1]))
            continue;
        int i = count < max ? count++ : count - 1;
        for (; i > 0 && chips[i - 1] > n; i--)
            chips[i] = chips[i - 1];
        chips[i] = n;
    }
    return count;
}
