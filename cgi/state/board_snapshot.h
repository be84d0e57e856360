// The board as state reads it for one object, whole before any of it is printed.
#pragma once

#include "board.h"
#include "settings_cache.h"

#include <cstdint>
#include <ctime>
#include <dirent.h>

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

// The sysfs folders that every object reads, opened once per process: a
// stream then opens only the files of each event. A handle keeps nothing
// busy, but a folder that went and came back (a driver reloaded) is a new
// one that the old handle no longer reaches; so a handle kept from an
// earlier event is opened again where it fails. The flash folder is not
// kept: an open handle would make its unmount fail.
struct BoardFolders {
    int iio = -1;      // ADC device 0, O_PATH
    int iio_error = 0; // errno of its last open
    DIR *pwm = nullptr;
    bool kept = false; // opened for an earlier object
};

// Reads everything the object shows: the settings first, as their lock
// may be waited for, then the channels, at the time T, and the outputs.
void read_board(SettingsCache *settings, BoardFolders *folders, Snapshot *s);

// Lets go of the folders, for a program that ends: its memory at exit is
// that of any other request.
void close_folders(BoardFolders *f);
