/*
 * Asks _isatty, which is nonzero for any character device.
 */
#include <io.h>

#include <cstdio>

#include "terminal.h"

namespace demo {

bool stdout_is_terminal() {
    return _isatty(_fileno(stdout)) != 0;
}

}  // namespace demo
