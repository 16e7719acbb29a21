// Whether standard output is a terminal, so the progress line can be redrawn in place.
#ifndef RAVLIN_DEMO_TERMINAL_H
#define RAVLIN_DEMO_TERMINAL_H

namespace demo {

bool stdout_is_terminal();

}  // namespace demo

#endif
