// The DfuSe options as the option text sets them (dfuse_options.cpp) and the transfers read
// them (dfuse.cpp, dfuse_write.cpp). Inside the engine only: callers go through dfuse.h.
#pragma once

#include <cstdint>

extern uint32_t dfuse_address;
extern int dfuse_address_present;
extern int dfuse_length;
extern int dfuse_force;
extern int dfuse_leave;
extern int dfuse_unprotect;
extern int dfuse_mass_erase;
extern int dfuse_will_reset;
