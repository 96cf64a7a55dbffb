// Standard error as a terminal, for the station's live view; each platform asks its own way.
#pragma once

namespace station {

struct TerminalSize {
    int columns = 0;  // 0 when the terminal cannot say
    int rows = 0;
};

// Whether standard error is a terminal that moves its cursor on the view's
// control sequences; where the platform must be asked for them (a Windows
// console's virtual-terminal processing), they are switched on here.
bool terminal_takes_view();

// The terminal's size now.
TerminalSize terminal_size();

// Whether the terminal was resized since the last call.
bool terminal_resized();

// Puts back what terminal_takes_view switched on.
void terminal_restore();

}  // namespace station
