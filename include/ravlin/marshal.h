// Marshalling of described structures into compact bytes.
#ifndef RAVLIN_MARSHAL_H
#define RAVLIN_MARSHAL_H

#include <ravlin/buffer.h>
#include <ravlin/export.h>

#endif
