// The names test files use unqualified: the test helpers, the marshalling layer and
// the library classes tests reach, whichever of them a test file included.
#ifndef RAVLIN_TEST_NAMES_H
#define RAVLIN_TEST_NAMES_H

#include "ravlin/buffer.h"

namespace ravlin {
class Socket;
class SocketManager;
namespace test {}
}  // namespace ravlin
namespace marshaller {}

using ravlin::Buffer;
using ravlin::Socket;
using ravlin::SocketManager;
using namespace ravlin::test;
using namespace marshaller;

#endif
