// The text of one bar's line.
#pragma once

#include <optional>
#include <string>

#include "progress/progress_error.h"
#include "progress/progress_state.h"
#include "progress/terminal_size.h"
#include "progress/wall_clock.h"

namespace blendindex {

// Appends the line of state as of now to out, laid out for the width that terminal reports now:
// "PPP%|GAUGE| COUNTED/TOTAL [ELAPSED<REMAINING, RATEit/s]". The gauge takes what the other parts
// leave of the width, possibly nothing; the line is never cut. Fails, appending nothing, when now
// reads earlier than the bar's start.
std::optional<progress_error> format_progress_line(const progress_state& state, wall_time now,
                                                   const terminal_size_source& terminal,
                                                   std::string& out);

}  // namespace blendindex
