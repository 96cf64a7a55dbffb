// --list: one line per attached unit on standard output, for scripts first.
#pragma once

// Returns the exit status: 0 when at least one unit was listed.
int print_listing();
