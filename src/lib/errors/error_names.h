// Display names of the three code tables of RavlinError.
#ifndef RAVLIN_ERROR_NAMES_H
#define RAVLIN_ERROR_NAMES_H

namespace ravlin {

// Each masks its argument with its component's mask; never returns null.
const char* severity_name(int code);
const char* area_name(int code);
const char* option_name(int code);

}  // namespace ravlin

#endif
