// The cap on state's streams: a slot of STREAM_SLOTS held for a stream's life.
#pragma once

enum class Slot { taken, all_taken, failed };

// Takes the first free stream slot, held until the process ends. On
// Slot::failed it has said on standard error which path failed and why.
Slot take_stream_slot();
