#include "cleanups.h"

#include <atomic>
#include <iterator>

#include "interruptions.h"

namespace startup {

namespace {

struct Registration {
    // Read by the handler: lock-free atomics are safe to read there. The context is stored
    // before the clean-up that makes the place live.
    std::atomic<Cleanup> cleanup{nullptr};
    void* context = nullptr;
};
static_assert(std::atomic<Cleanup>::is_always_lock_free);

Registration registrations[8];

}  // namespace

void run_cleanups() {
    for (Registration& registration : registrations) {
        if (Cleanup cleanup = registration.cleanup.load()) {
            cleanup(registration.context);
        }
    }
}

int register_cleanup(Cleanup cleanup, void* context) {
    for (int i = 0; i < static_cast<int>(std::size(registrations)); ++i) {
        if (registrations[i].cleanup.load() == nullptr) {
            registrations[i].context = context;
            registrations[i].cleanup.store(cleanup);
            return i;
        }
    }
    return -1;
}

void forget_cleanup(int registration) {
    if (registration >= 0) {
        registrations[registration].cleanup.store(nullptr);
    }
}

}  // namespace startup
