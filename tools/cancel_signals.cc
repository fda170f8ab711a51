#include "cancel_signals.h"

#include <cerrno>
#include <csignal>
#include <type_traits>

namespace blendindex::tool {
namespace {

// A signal handler can reach nothing but a global. It holds the number of the first signal, which
// is both the cancel flag the library reads as an int and the exit status the tool gives.
static_assert(std::is_same_v<std::sig_atomic_t, int>,
              "the cancel flag is read by the library as an int");
volatile std::sig_atomic_t received_signal = 0;

extern "C" void note_signal(int signal_number) {
    // The library reads the flag atomically on the build's threads, the writer thread too, so it
    // is written atomically here (a lock-free store, safe in a handler). Each handler runs with
    // both signals blocked, so the first one is never overwritten.
    const int saved_errno = errno;
    int* const flag = const_cast<int*>(&received_signal);
    if (__atomic_load_n(flag, __ATOMIC_RELAXED) == 0) {
        __atomic_store_n(flag, signal_number, __ATOMIC_RELAXED);
    }
    errno = saved_errno;
}

// Installs the handler for one signal unless it was ignored; returns whether it did.
bool install(int signal_number, struct sigaction& old) {
    if (::sigaction(signal_number, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) return false;
    struct sigaction action {};
    action.sa_handler = note_signal;
    ::sigemptyset(&action.sa_mask);
    ::sigaddset(&action.sa_mask, SIGINT);
    ::sigaddset(&action.sa_mask, SIGTERM);
    // No SA_RESTART: a wait for the lock returns with EINTR, so that a signal stops it too.
    action.sa_flags = 0;
    return ::sigaction(signal_number, &action, nullptr) == 0;
}

}  // namespace

cancel_on_signals::cancel_on_signals() {
    received_signal = 0;
    installed_interrupt_ = install(SIGINT, old_interrupt_);
    installed_terminate_ = install(SIGTERM, old_terminate_);
}

cancel_on_signals::~cancel_on_signals() {
    if (installed_interrupt_) ::sigaction(SIGINT, &old_interrupt_, nullptr);
    if (installed_terminate_) ::sigaction(SIGTERM, &old_terminate_, nullptr);
}

const int* cancel_on_signals::flag() const {
    // The library reads the flag atomically; a volatile sig_atomic_t has an int's layout.
    return const_cast<const int*>(&received_signal);
}

int cancel_on_signals::received() const { return received_signal; }

}  // namespace blendindex::tool
