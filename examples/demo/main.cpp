// Prints Ravlin's version and a few error values.
#include <cstdio>

#include <ravlin/ravlin.h>

int main() {
    std::printf("Ravlin %s\n", RAVLIN_VERSION_STRING);
    const RavlinError samples[] = {
        RavlinError(),
        RavlinError(ES_error, EA_connection, EO_peerRefusedConnection),
        RavlinError(ES_note, EA_session, EO_peerTimedOut),
        RavlinError(ES_warning, EA_buffer, EO_bufferFull),
    };
    for (const RavlinError& e : samples) {
        std::printf("  0x%08X  %s\n", static_cast<unsigned>(static_cast<int>(e)), e.c_str());
    }
    return 0;
}
