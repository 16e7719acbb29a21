/*
 * Asks isatty about stdout's descriptor; a pipe or file gives false.
 */
#include <unistd.h>

#include <cstdio>

#include "terminal.h"

namespace demo {

bool stdout_is_terminal() {
    return isatty(fileno(stdout)) != 0;
}

}  // namespace demo
