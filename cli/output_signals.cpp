#include "cli/output_signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "cli/options.h"
#include "cli/output.h"

namespace hkcli {

namespace {

// The temporary files in progress (new text, and copies of originals),
// removed when a signal ends the command, which it does only while no file
// is being rewritten: then every copy is of a file still whole. Jobs on
// several threads claim and free the slots; the handler reads only the
// paths of slots marked ready.
// The states lie together, apart from the paths, so that looking for a
// free slot reads a few cache lines rather than a page a slot.
enum slot_state : int { slot_free, slot_claimed, slot_ready };
constexpr std::size_t pending_slots = most_waiting_outputs + 2 * max_jobs + 8;
std::atomic<int> pending_state[pending_slots];
char pending_path[pending_slots][4096];

// In a batch, the first SIGINT or SIGTERM only asks the run to stop: the
// files being converted are abandoned at their next write and the summary
// says what was done. A second one, or any other signal, ends the process,
// the temporary files removed; but while signals are held (a file rewritten
// in place, from its first old byte overwritten until its new text is
// synced; a temporary file made and not yet listed) the signal waits, and
// the last to let go carries it out.
std::atomic<bool> stop_gracefully{false};
std::atomic<int> stop_signal{0};
std::atomic<int> holding{0};
std::atomic<int> deferred_signal{0};
constexpr int watched_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

void remove_pending_temps() {
    for (std::size_t i = 0; i < pending_slots; ++i)
        if (pending_state[i].load() == slot_ready) unlink(pending_path[i]);
}

// Async-signal-safe: in the handler the raised signal waits until it
// returns, and then ends the process.
void end_now(int sig) {
    remove_pending_temps();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);
}

// The signal is noted before the holders are counted, and a holder is
// counted before it looks for a noted signal: so either the handler sees
// the holder and leaves the end to it, or the holder sees the signal and
// does not start.
extern "C" void on_signal(int sig) {
    if (stop_gracefully.load() && (sig == SIGINT || sig == SIGTERM)) {
        int none = 0;
        if (stop_signal.compare_exchange_strong(none, sig)) return;
    }
    // The first signal that asks for the end is the one the process ends by.
    int none = 0;
    deferred_signal.compare_exchange_strong(none, sig);
    if (holding.load() > 0) return;
    end_now(deferred_signal.load());
}

}  // namespace

void watch_signals() {
    static const bool watching = [] {
        for (int sig : watched_signals) {
            struct sigaction old {};
            // A signal the command was started to ignore (nohup) stays so.
            if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
            struct sigaction act {};
            act.sa_handler = on_signal;
            sigemptyset(&act.sa_mask);
            act.sa_flags = SA_RESTART;
            sigaction(sig, &act, nullptr);
        }
        return true;
    }();
    (void)watching;
}

// The last holder to let go carries out a signal that came meanwhile.
void release_signals() {
    if (holding.fetch_sub(1) == 1)
        if (const int sig = deferred_signal.load(); sig != 0) output::end_with_signal(sig);
}

void hold_signals() {
    watch_signals();
    holding.fetch_add(1);
    if (deferred_signal.load() == 0) return;
    // A signal waits for the holders under way; this one does not start,
    // and the last of them ends the process.
    release_signals();
    for (;;) pause();
}

// The slot now holding path, or -1 when the path is too long or no slot is
// free (the file is then not removed at a signal).
int add_pending(const std::string& path) {
    if (path.size() >= sizeof pending_path[0]) return -1;
    watch_signals();
    // The lowest free slot, so that few paths' pages are ever touched.
    for (std::size_t i = 0; i < pending_slots; ++i) {
        if (pending_state[i].load(std::memory_order_relaxed) != slot_free) continue;
        int expected = slot_free;
        if (pending_state[i].compare_exchange_strong(expected, slot_claimed)) {
            std::memcpy(pending_path[i], path.c_str(), path.size() + 1);
            pending_state[i].store(slot_ready);
            return static_cast<int>(i);
        }
    }
    return -1;
}

void remove_pending(int& slot) {
    if (slot >= 0) pending_state[slot].store(slot_free);
    slot = -1;
}

void output::stop_at_signals() {
    stop_gracefully.store(true);
    watch_signals();
}

int output::stop_requested() { return stop_signal.load(); }

void output::end_with_signal(int sig) {
    end_now(sig);
    _exit(128 + sig);  // only if the signal was ignored after all
}

}  // namespace hkcli
