// Why the engine refused a write before it erased or wrote anything: one Russian line for the
// user, kept as a value so that the caller can show it where the user looks (the log channel
// carries it too, whole).
#pragma once

// Forgets the last refusal; each write starts with it.
void dfu_refusal_clear(void);
// Keeps the line (formatted like printf) and passes it to the log channel with success 0.
void dfu_refuse(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The line of the last refusal, "" when there was none since the last clear.
const char *dfu_refusal_text(void);
