// The cap on state's streams: a slot of STREAM_SLOTS held for a stream's life.
#pragma once

enum class Slot { taken, all_taken, failed };

// Takes the first free stream slot, held until the process ends. On
// Slot::failed it has said on standard error which path failed and why.
Slot take_stream_slot();

// Whether the slot taken is still the file at its path. When it is not
// (its folder removed, put aside or made again, as a /tmp cleaner may),
// newer streams may hold every slot of the folder there now: it takes one
// there as take_stream_slot does, and lets go of the old, so that no more
// than STREAM_SLOTS streams run for longer than a stream takes to look.
Slot keep_stream_slot();

// The file NAME in the slots' folder, open for reading and writing and made
// for the user alone where it is missing; -1 when it cannot be (said on
// standard error, as for a slot).
int open_slot_file(const char *name);
