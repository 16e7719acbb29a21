// Everything Ravlin exports.
#ifndef RAVLIN_RAVLIN_H
#define RAVLIN_RAVLIN_H

#include <ravlin/buffer.h>
#include <ravlin/errors.h>
#include <ravlin/host.h>
#include <ravlin/marshal.h>
#include <ravlin/message_kinds.h>
#include <ravlin/sockets.h>
#include <ravlin/version.h>

#endif
