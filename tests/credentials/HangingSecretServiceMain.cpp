// A Secret Service that never answers, as a process of its own: it owns
// org.freedesktop.secrets on the session bus, drops every method call, prints "ready" and
// stays until a signal ends it. For the tests that run the whole agent.
#include "KeyringTestSupport.h"

#include <cstdio>

#include <unistd.h>

int main()
{
    vorda::test::HangingSecretService hung;
    if (!hung.ownsName()) {
        std::fputs("hanging-secret-service: cannot own org.freedesktop.secrets\n", stderr);
        return 1;
    }
    std::puts("ready");
    std::fflush(stdout);
    for (;;) {
        pause();
    }
}
