// The board as state reads it for one object, whole before any of it is printed.
#pragma once

#include "board.h"
#include "settings_cache.h"

#include <cstdint>
#include <ctime>
#include <dirent.h>
#include <sys/types.h>

constexpr int ADC_CHANNELS = BOARD_ADC_CHANNELS;
// Chips beyond this many are left out of the object; a board has a few.
constexpr int MAX_CHIPS = 64;

// What output 0 of one chip held.
struct OutputReading {
    int chip;
    bool exported;
    char error[80];  // "<file>: <why>" for the first file not read, or empty
    unsigned long long period, duty_cycle, enable;
};

// The board as read for one object.
struct Snapshot {
    timespec t;  // CLOCK_MONOTONIC when the channels were read
    int adc_error[ADC_CHANNELS];  // errno of the channel's open or read, else 0
    std::int32_t adc_value[ADC_CHANNELS];
    int chip_count;
    OutputReading outputs[MAX_CHIPS];
    const SettingsCache *settings;
};

// Files of one sysfs folder, kept open between a stream's events: opening
// a sysfs file is most of what reading it costs (the kernel sets up an
// open file for each), and a read at offset 0 shows the value anew.
constexpr int MAX_KEPT = ADC_CHANNELS > 3 ? ADC_CHANNELS : 3;
struct KeptFiles {
    bool kept;          // all opened and read at the last event: read them as they are
    int folder_error;   // errno of the folder's open, else 0
    dev_t dev;          // the folder they were opened in: its inode,
    ino_t ino;          // and its change time, as a file system may give
    timespec ctime;     // a new folder the number of one just removed
    int count;          // files in FD, open or not
    int fd[MAX_KEPT];   // -1 where the open failed
    int open_error[MAX_KEPT];
};

// Output 0 of one chip: the files of CHIP's pwm0.
struct KeptOutput {
    int chip;
    KeptFiles files;
};

// What a stream keeps open from one object to the next: /sys/class/pwm, the
// ADC value files and each listed chip's output files. A file is read
// where it was kept only while the folder it was opened in is still the one
// at its path, and while it reads: a device that went fails a kept file's
// read, and a folder that went and came back (a driver reloaded, an output
// unexported and exported again) is a new folder with files of its own.
// The flash folder is not kept: an open handle would make its unmount fail.
struct BoardFolders {
    DIR *pwm = nullptr;
    bool kept = false;  // opened for an earlier object
    KeptFiles adc = {};
    int output_count = 0;  // entries of OUTPUTS that may hold files
    KeptOutput outputs[MAX_CHIPS] = {};
};

// Reads everything the object shows: the settings first, as their lock
// may be waited for up to LOCK_WAIT_MS (settings_cache.h), then the
// channels, at the time T, and the outputs.
void read_board(SettingsCache *settings, BoardFolders *folders, Snapshot *s, long lock_wait_ms);

// Closes every kept file and folder, for a program that ends: its memory
// and files at exit are those of any other request.
void close_folders(BoardFolders *f);
