/* A host in C: a TCP client that sends one message and waits for the answer. */
#include <stdio.h>

#include <ravlin/ravlin_c.h>

// [callback]
static void log_error(const ravlin_error_report* report, void* user) {
    const char* who = (const char*)user;
    if (report->severity >= RAVLIN_ES_ERROR) {
        printf("%s: %s (system error %d)\n", who, report->text, report->system_error);
    }
}
// [/callback]

int main(void) {
    // [host]
    ravlin_settings settings;
    ravlin_settings_init(&settings); /* the C++ defaults: TCP, debug output on */
    settings.debug = 0;
    settings.error_callback = log_error;
    settings.error_user = "client";

    ravlin_manager* manager = ravlin_manager_create(&settings);
    ravlin_socket* server = NULL;
    if (manager == NULL) {
        printf("%s\n", ravlin_last_error());
        return 1;
    }
    if (ravlin_manager_connect(manager, "127.0.0.1", 4000, &server) == 1) {
        char reply[1400];
        int polls, len = -1;
        ravlin_socket_put_message(server, "hello", 5);
        for (polls = 0; polls < 100 && len < 0 && !ravlin_socket_is_closed(server); ++polls) {
            ravlin_socket* active[1];
            ravlin_manager_poll(manager, 0.05, active, 1);
            len = ravlin_socket_get_message(server, reply, sizeof reply);
        }
        if (len >= 0) printf("%.*s\n", len, reply);
        ravlin_socket_delete(server);
    }
    ravlin_manager_dispose(manager);
    // [/host]
    return 0;
}
