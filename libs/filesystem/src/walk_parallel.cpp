// The tree walk on several threads behind walk_parallel.
//
// It yields what the serial walk yields, filling each entry by the serial
// walk's own rules (walk_entry.hpp), and differs in who reads what: every
// directory found to be entered waits on one shared stack (depth first: the
// newest is taken first) until a thread takes it, opens it relative to its
// parent's descriptor, reads it to the end and pushes the directories it
// finds. The caller walks alone first; a helper thread starts only while
// directories wait and the walk has run for a while, one at a time, so a
// small tree costs what the serial walk costs. Every thread keeps one entry,
// whose path is the thread's one buffer, rebuilt from the directories'
// names when the thread moves to another part of the tree.
//
// Descriptors: a directory is open while a thread reads it, and after that
// only while some of its subdirectories wait to be opened. Past a small
// budget, the shallowest such directory (the last the depth-first order
// needs again) is closed, its device and inode kept; it is re-opened when
// needed, by ".." from the descendant that closes last before it is (the
// depth-first order climbs back to it then) or by name from its nearest
// open ancestor, and used only when it is still the same directory. Memory:
// one record per directory waiting or holding waiting descendants, recycled,
// so the steady state allocates nothing, and the stream buffer of each open
// directory (bounded by the budget).

#include "filesystem/walk.hpp"

#include "filesystem/exception.hpp"
#include "report.hpp"
#include "system.hpp"
#include "walk_entry.hpp"
#include "who.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace ketra {
namespace filesystem {

namespace {

using entry_fn = std::function<walk_action(const directory_entry&)>;
using error_fn = std::function<walk_action(const error&)>;
using clock_type = std::chrono::steady_clock;

// The most threads the library chooses on its own.
constexpr unsigned most_threads = 16;
// The ramp. The first helper starts once directories wait (two at least)
// and the caller has walked for first_helper_after and yielded
// first_helper_entries, or, on a slow walk (a cold cache: directories read
// from the disk), walked for slow_walk. Each further helper starts, from a
// helper, next_helper_after after the one before, while two directories
// still wait and no thread is idle. Measured here (15 threads, under heavy
// load from other builds): a helper costs the caller its start and, at the
// end, the wait for it to be scheduled and leave, which on a loaded machine
// is a scheduler tick (milliseconds). With the first helper after 250 us,
// the tree of 660 entries (about 0.5 ms) took 1.4 to 1.9 times the serial
// walk's time; with a time alone, a preempted walk still started one; with
// the count of entries as well it took the serial walk's time, and the walk
// of 100 000 entries lost no measurable time.
constexpr clock_type::duration first_helper_after = std::chrono::microseconds(250);
constexpr std::uintmax_t first_helper_entries = 2000;
constexpr clock_type::duration slow_walk = std::chrono::milliseconds(5);
constexpr clock_type::duration next_helper_after = std::chrono::microseconds(50);

constexpr std::size_t no_slot = static_cast<std::size_t>(-1);

// What re-opening a directory answers when it (or an ancestor) was lost
// before: nothing more to report. Distinct from 0, every error number and
// sys::moved_away.
constexpr int lost_before = -2;

// The threads the library chooses: the hardware's, at most most_threads.
// Asked of the system once per process (it reads a file there), and only
// when a walk first considers a helper.
unsigned library_threads() {
    static const unsigned threads =
        std::max(1u, std::min(std::thread::hardware_concurrency(), most_threads));
    return threads;
}

// A directory of the walk: waiting on the stack, being read, or the
// ancestor of such a one. Every field from `refs` on is guarded by the
// walk's lock; the ones above are written before the record is shared and
// then only read, except the identity of a directory closed early, which is
// written and read under the lock (where the options need identities, every
// directory has one from its opening on).
struct dir_node {
    dir_node* parent = nullptr;
    std::string name;           // in its parent
    std::size_t depth = 0;      // of its entries
    std::size_t entry_base = 0; // where its entries' names begin in their paths
    // Device and inode, recorded when it is opened where the options need
    // them, else when it is closed early.
    bool identity = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    std::size_t refs = 0;    // its own place (stack or a thread), subdirectories' records
    std::size_t pending = 0; // subdirectories waiting to be opened
    std::unique_ptr<DIR, sys::dir_stream_closer> stream; // while open
    int fd = -1;
    bool reading = false;
    unsigned pins = 0;               // threads opening a subdirectory through fd
    bool lost = false;               // could not be re-opened: its waiting ones are dropped
    std::size_t idle_slot = no_slot; // in the list of open directories not being read
    dir_node* next_free = nullptr;
};

class engine {
public:
    engine(const path& root, const walk_options& options, const entry_fn& on_entry,
           const error_fn& on_error, unsigned max_threads)
        : m_root(root), m_options(options), m_on_entry(on_entry), m_on_error(on_error),
          m_need_identity(options.follow_links || options.same_file_system),
          m_open_flags(O_RDONLY | O_DIRECTORY | O_CLOEXEC |
                       (options.follow_links ? 0 : O_NOFOLLOW)),
          m_threads(max_threads) {}
    engine(const engine&) = delete;
    engine& operator=(const engine&) = delete;

    walk_summary run();

private:
    // What one thread keeps: its entry (whose path is its one buffer), the
    // directory whose path the buffer holds, and scratch space.
    struct worker {
        directory_entry entry;
        dir_node* at = nullptr; // one of its refs is this worker's
        std::vector<dir_node*> chain;
        std::uintmax_t entries = 0;
        std::uintmax_t errors = 0;
        error failure;
        bool helper = false; // not the caller
    };

    void open_root(worker& w);
    void work(worker& w);
    void helper_main();
    void take(worker& w, dir_node* n, std::unique_lock<std::mutex>& lock);
    std::unique_ptr<DIR, sys::dir_stream_closer> open_directory(worker& w, dir_node* n,
                                                                int parent_fd);
    void read_directory(worker& w, dir_node* n, int fd);
    bool enterable(worker& w);
    void refuse(worker& w, const path& p, int err);
    void push_child(worker& w, dir_node* n);
    void rebuild(worker& w, dir_node* n);
    path directory_path(const worker& w, const dir_node* n) const;

    // Reporting.
    void report(worker& w, const char* who, const path& p, int err);
    void report(worker& w);
    walk_action call_entry(worker& w);
    bool stopping() const noexcept { return m_stop.load(std::memory_order_acquire); }
    void request_stop(std::unique_lock<std::mutex>& lock);
    void keep_exception();

    // Directory records and descriptors, under the lock.
    dir_node* new_node();
    void release(dir_node* n) noexcept;
    void register_open(dir_node* n, std::unique_ptr<DIR, sys::dir_stream_closer> stream) noexcept;
    void close_node(dir_node* n) noexcept;
    void set_idle(dir_node* n) noexcept;
    void unset_idle(dir_node* n) noexcept;
    void make_room() noexcept;
    void set_budget() noexcept;
    void done_with(dir_node* n) noexcept;
    bool climb_from(dir_node* n) noexcept;
    int reopen(dir_node* p, dir_node*& failed) noexcept;
    static bool same_identity(const dir_node* n, const struct stat& st) noexcept {
        return n->device == static_cast<std::uint64_t>(st.st_dev) &&
               n->inode == static_cast<std::uint64_t>(st.st_ino);
    }

    // Threads.
    void maybe_start_helper(const worker& w, std::unique_lock<std::mutex>& lock);

    const path& m_root;
    const walk_options& m_options;
    const entry_fn& m_on_entry;
    const error_fn& m_on_error;
    const bool m_need_identity;
    const int m_open_flags;
    unsigned m_threads; // 0 until the first helper is considered: the library's choice
    // Descriptors the walk's directories may hold at once, beyond the ones
    // that threads are reading or opening from at that moment.
    std::size_t m_budget = 2; // settled by set_budget at the first subdirectory
    std::uint64_t m_root_device = 0;

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::vector<dir_node*> m_stack;
    std::vector<dir_node*> m_idle;
    std::vector<std::unique_ptr<dir_node>> m_nodes; // every record, for reuse
    dir_node* m_free = nullptr;
    dir_node m_root_storage; // the root's record, never recycled
    dir_node* m_root_node = nullptr;
    std::size_t m_open = 0; // directories open
    unsigned m_busy = 0;    // threads with a directory in hand
    unsigned m_waiting = 0; // threads waiting for one
    std::atomic<bool> m_stop{false};
    bool m_stopped = false; // by a callback's answer
    std::exception_ptr m_exception;
    error m_first_failure; // without on_error
    std::uintmax_t m_entries = 0;
    std::uintmax_t m_errors = 0;

    // Hints for the look at the ramp in the middle of a directory, read
    // without the lock: how many directories wait, and whether more helpers
    // may start.
    std::atomic<std::size_t> m_waiting_dirs{0};
    std::atomic<bool> m_ramp_open{true};
    std::vector<std::thread> m_helpers; // sized when the first one starts
    unsigned m_started = 0;             // helpers started or starting
    unsigned m_spawning = 0;            // helpers being started right now
    clock_type::time_point m_begin;
    clock_type::time_point m_last_start;
};

// ---- reporting ------------------------------------------------------------------------

void engine::keep_exception() {
    std::unique_lock<std::mutex> lock(m_lock);
    if (!m_exception)
        m_exception = std::current_exception();
    request_stop(lock);
}

void engine::request_stop(std::unique_lock<std::mutex>&) {
    m_stop.store(true, std::memory_order_release);
    m_wake.notify_all();
}

// The failure the worker holds: to on_error, whose answer decides, or kept
// as the first one, which ends the walk.
void engine::report(worker& w) {
    ++w.errors;
    if (!m_on_error) {
        std::unique_lock<std::mutex> lock(m_lock);
        if (!m_first_failure)
            m_first_failure = w.failure;
        request_stop(lock);
        return;
    }
    if (stopping())
        return;
    walk_action answer = walk_action::go_on;
    try {
        answer = m_on_error(w.failure);
    } catch (...) {
        keep_exception();
        return;
    }
    if (answer == walk_action::stop) {
        std::unique_lock<std::mutex> lock(m_lock);
        m_stopped = true;
        request_stop(lock);
    }
}

void engine::report(worker& w, const char* who, const path& p, int err) {
    sys::fail(w.failure, who, p, err);
    report(w);
}

walk_action engine::call_entry(worker& w) {
    ++w.entries;
    walk_action answer = walk_action::go_on;
    try {
        answer = m_on_entry(w.entry);
    } catch (...) {
        keep_exception();
        return walk_action::stop;
    }
    if (answer == walk_action::stop) {
        std::unique_lock<std::mutex> lock(m_lock);
        m_stopped = true;
        request_stop(lock);
    }
    return answer;
}

// The path a failure about directory n names: the root as given, or n's
// path, which the worker's buffer holds while n is in hand.
path engine::directory_path(const worker& w, const dir_node* n) const {
    if (n == m_root_node)
        return m_root;
    return detail::walk_text_prefix(w.entry, n->entry_base - 1);
}

// ---- records and descriptors (under the lock) ------------------------------------------

dir_node* engine::new_node() {
    if (dir_node* n = m_free) {
        m_free = n->next_free;
        n->next_free = nullptr;
        return n;
    }
    m_nodes.push_back(std::unique_ptr<dir_node>(new dir_node));
    return m_nodes.back().get();
}

// Gives up one ref of n; a record left without any goes back for reuse,
// and gives up its ref of its parent in turn.
void engine::release(dir_node* n) noexcept {
    while (n != nullptr && --n->refs == 0) {
        if (n->stream)
            close_node(n);
        dir_node* const parent = n->parent;
        n->parent = nullptr;
        n->name.clear(); // keeps its room for the next name
        n->identity = false;
        n->pending = 0;
        n->lost = false;
        n->reading = false;
        n->pins = 0;
        n->next_free = m_free;
        m_free = n;
        n = parent;
    }
}

void engine::register_open(dir_node* n,
                           std::unique_ptr<DIR, sys::dir_stream_closer> stream) noexcept {
    n->fd = ::dirfd(stream.get());
    n->stream = std::move(stream);
    ++m_open;
}

void engine::close_node(dir_node* n) noexcept {
    unset_idle(n);
    n->stream.reset();
    n->fd = -1;
    --m_open;
}

void engine::set_idle(dir_node* n) noexcept {
    if (n->idle_slot != no_slot)
        return;
    n->idle_slot = m_idle.size();
    m_idle.push_back(n); // room for every open directory is reserved up front
}

void engine::unset_idle(dir_node* n) noexcept {
    if (n->idle_slot == no_slot)
        return;
    dir_node* const last = m_idle.back();
    m_idle[n->idle_slot] = last;
    last->idle_slot = n->idle_slot;
    m_idle.pop_back();
    n->idle_slot = no_slot;
}

// Closes the shallowest open directories that no thread uses until one more
// fits in the budget; each keeps its identity to be re-opened by. Those that
// threads use stay open: they are at most two per thread.
void engine::make_room() noexcept {
    while (m_open >= m_budget) {
        dir_node* victim = nullptr;
        for (dir_node* n : m_idle)
            if (n->pins == 0 && n != m_root_node && (victim == nullptr || n->depth < victim->depth))
                victim = n;
        if (victim == nullptr)
            return;
        if (!victim->identity) {
            struct stat st;
            if (::fstat(victim->fd, &st) != 0) {
                unset_idle(victim); // kept open, never a candidate again
                continue;
            }
            victim->device = static_cast<std::uint64_t>(st.st_dev);
            victim->inode = static_cast<std::uint64_t>(st.st_ino);
            victim->identity = true;
        }
        close_node(victim);
    }
}

// Re-opens by ".." the nearest ancestor of n (open, about to close) that
// was closed early and still has directories waiting, when no open one
// stands between them: the depth-first order takes one of those next. The
// directories in between are climbed through unchecked; the one reached is
// kept only when it is the one recorded. True when it is open again.
bool engine::climb_from(dir_node* n) noexcept {
    dir_node* target = n->parent;
    std::size_t steps = 1;
    while (target != nullptr && !target->stream && target->pending == 0 && !target->lost) {
        target = target->parent;
        ++steps;
    }
    if (target == nullptr || target->stream || target->lost || !target->identity)
        return false;
    sys::unique_fd fd(-1);
    int from = n->fd;
    for (std::size_t i = 0; i < steps; ++i) {
        const int got = ::openat(from, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (got < 0)
            return false;
        fd.reset(got);
        from = got;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !same_identity(target, st))
        return false; // left to re-opening by name, which reports a mismatch
    std::unique_ptr<DIR, sys::dir_stream_closer> stream(::fdopendir(fd.get()));
    if (!stream)
        return false;
    fd.release();
    register_open(target, std::move(stream));
    set_idle(target);
    return true;
}

// n's descriptor is needed no more once it is not read, not used, and none
// of its subdirectories waits; the root's stays open to the end.
void engine::done_with(dir_node* n) noexcept {
    if (!n->stream || n->reading || n->pins != 0 || n == m_root_node)
        return;
    if (n->pending != 0) {
        set_idle(n);
        return;
    }
    climb_from(n);
    close_node(n);
}

// Opens p again, from its nearest open ancestor by the names in between,
// and keeps it when it is still the directory it was. 0 then; lost_before
// when p or an ancestor was lost before (reported then); else the error
// number, or sys::moved_away for another directory found there, failed
// naming the directory that could not be opened (p or an ancestor), and p
// and failed are lost: what waits in them is dropped.
int engine::reopen(dir_node* p, dir_node*& failed) noexcept {
    dir_node* top = p;
    while (!top->stream) {
        if (top->lost)
            return lost_before;
        top = top->parent; // the root stays open
    }
    // Link the way down from top to p through next_free, unused while a
    // record lives.
    for (dir_node* x = p; x != top; x = x->parent)
        x->parent->next_free = x;
    make_room();
    sys::unique_fd fd(-1);
    int from = top->fd;
    int err = 0;
    failed = p;
    for (dir_node* x = top->next_free; x != nullptr; x = x->next_free) {
        const int got = ::openat(from, x->name.c_str(), m_open_flags);
        if (got < 0) {
            err = errno;
            failed = x;
            break;
        }
        fd.reset(got);
        from = got;
        if (x == p)
            break;
    }
    for (dir_node* x = p; x != top; x = x->parent)
        x->parent->next_free = nullptr;
    struct stat st;
    if (err == 0) {
        if (::fstat(fd.get(), &st) != 0)
            err = errno;
        else if (!p->identity || !same_identity(p, st))
            err = sys::moved_away; // another directory stands there now
    }
    if (err == 0) {
        std::unique_ptr<DIR, sys::dir_stream_closer> stream(::fdopendir(fd.get()));
        if (stream) {
            fd.release();
            register_open(p, std::move(stream));
            set_idle(p);
            return 0;
        }
        err = errno;
    }
    failed->lost = true;
    p->lost = true;
    return err;
}

// The budget, the serial walk's; asked once the walk goes below its root.
void engine::set_budget() noexcept {
    m_budget = sys::descriptor_budget();
}

// ---- threads --------------------------------------------------------------------------

// Starts one more helper when directories wait, no thread is idle, and the
// walk has run long enough (the ramp above).
void engine::maybe_start_helper(const worker& w, std::unique_lock<std::mutex>& lock) {
    // The caller starts the first helper only, and the helpers the others:
    // starting a thread takes a while, which the caller spends walking.
    if (m_stack.size() < 2 || m_waiting != 0 || stopping() || (!w.helper && m_started != 0))
        return;
    if (m_threads == 0)
        m_threads = library_threads();
    // Every thread holds up to two directories that cannot be closed early.
    m_threads = std::max(1u, std::min<unsigned>(m_threads, static_cast<unsigned>(m_budget / 2)));
    if (m_started + 1 >= m_threads) {
        m_ramp_open.store(false, std::memory_order_relaxed);
        return;
    }
    const clock_type::time_point now = clock_type::now();
    if (m_started == 0) {
        const clock_type::duration ran = now - m_begin;
        if (ran < first_helper_after || (w.entries < first_helper_entries && ran < slow_walk))
            return;
    } else if (now - m_last_start < next_helper_after) {
        return;
    }
    if (m_helpers.empty())
        m_helpers.resize(m_threads - 1);
    const unsigned slot = m_started++;
    ++m_spawning;
    m_last_start = now;
    lock.unlock();
    bool started = true;
    try {
        m_helpers[slot] = std::thread([this] { helper_main(); });
    } catch (...) {
        started = false; // the walk goes on with the threads it has
    }
    lock.lock();
    if (!started)
        m_threads = m_started; // no further attempts
    --m_spawning;
    if (m_spawning == 0)
        m_wake.notify_all();
}

void engine::helper_main() {
    worker w;
    w.helper = true;
    try {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            ++m_root_node->refs;
            w.at = m_root_node;
        }
        detail::walk_start(w.entry, m_root);
        work(w);
    } catch (...) {
        keep_exception();
    }
    std::lock_guard<std::mutex> guard(m_lock);
    release(w.at);
    m_entries += w.entries;
    m_errors += w.errors;
}

// ---- walking --------------------------------------------------------------------------

void engine::open_root(worker& w) {
    const char* const ctor_who = sys::who::recursive_directory_iterator_constructor;
    if (m_root.empty())
        throw filesystem_error(ctor_who, m_root, ENOENT);
    sys::unique_fd fd(sys::with_name(m_root, -1, [](const char* name) {
        return ::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }));
    if (!fd.valid()) {
        const int err = detail::system_error_code();
        throw filesystem_error(ctor_who, m_root, err);
    }
    struct stat st;
    if (m_need_identity) {
        if (::fstat(fd.get(), &st) != 0) {
            const int err = detail::system_error_code();
            throw filesystem_error(ctor_who, m_root, err);
        }
        m_root_device = static_cast<std::uint64_t>(st.st_dev);
    }
    std::unique_ptr<DIR, sys::dir_stream_closer> stream(::fdopendir(fd.get()));
    if (!stream) {
        const int err = detail::system_error_code();
        throw filesystem_error(ctor_who, m_root, err);
    }
    fd.release();
    dir_node* const root = &m_root_storage;
    root->entry_base = detail::walk_entries_base(m_root);
    if (m_need_identity) {
        root->identity = true;
        root->device = static_cast<std::uint64_t>(st.st_dev);
        root->inode = static_cast<std::uint64_t>(st.st_ino);
    }
    root->refs = 2; // the walk's own, and the caller's worker's
    register_open(root, std::move(stream));
    root->reading = true;
    m_root_node = root;
    w.at = root;
    detail::walk_start(w.entry, m_root);
}

// Takes directories from the stack until the walk is over or stopped.
void engine::work(worker& w) {
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        while (m_stack.empty() && m_busy != 0 && !stopping()) {
            ++m_waiting;
            m_wake.wait(lock);
            --m_waiting;
        }
        if (stopping() || m_stack.empty())
            break;
        dir_node* const n = m_stack.back();
        m_stack.pop_back();
        m_waiting_dirs.store(m_stack.size(), std::memory_order_relaxed);
        ++m_busy;
        maybe_start_helper(w, lock);
        take(w, n, lock);
        --m_busy;
    }
    if (m_busy == 0)
        m_wake.notify_all(); // the walk is over: every waiting thread leaves
}

// Rebuilds the worker's path buffer from the directory it holds to n: the
// names from their nearest common ancestor down to n.
void engine::rebuild(worker& w, dir_node* n) {
    w.chain.clear();
    const dir_node* a = w.at;
    dir_node* b = n;
    while (b->depth > a->depth) {
        w.chain.push_back(b);
        b = b->parent;
    }
    while (a->depth > b->depth)
        a = a->parent;
    while (a != b) {
        w.chain.push_back(b);
        b = b->parent;
        a = a->parent;
    }
    for (auto it = w.chain.rbegin(); it != w.chain.rend(); ++it)
        detail::walk_place_name(w.entry, (*it)->name, (*it)->parent->entry_base);
}

// Opens n (taken off the stack, lock held) and reads it; returns with the
// lock held again and n the directory the worker's buffer holds.
void engine::take(worker& w, dir_node* n, std::unique_lock<std::mutex>& lock) {
    dir_node* const p = n->parent;
    dir_node* failed = nullptr;
    const int lost = p->stream ? 0 : reopen(p, failed);
    int parent_fd = -1;
    if (lost == 0) {
        ++p->pins; // p's descriptor stays open until n is
        parent_fd = p->fd;
        make_room();
    }
    lock.unlock();

    std::unique_ptr<DIR, sys::dir_stream_closer> stream;
    bool rebuilt = false;
    try {
        rebuild(w, n);
        rebuilt = true;
        if (lost == sys::moved_away) {
            sys::fail(w.failure, sys::who::recursive_directory_iterator_increment,
                      directory_path(w, failed), sys::moved_here, library_detected_failure);
            report(w);
        } else if (lost > 0) {
            report(w, sys::who::recursive_directory_iterator_increment, directory_path(w, failed),
                   lost);
        } else if (lost == 0 && !stopping()) {
            stream = open_directory(w, n, parent_fd);
        }
    } catch (...) {
        keep_exception();
    }

    lock.lock();
    if (lost == 0)
        --p->pins;
    --p->pending;
    done_with(p);
    if (!rebuilt) { // the walk stops: the buffer holds no directory's path now
        release(n);
        return;
    }
    // n takes the place of the directory whose path the buffer held (its
    // ref from the stack becomes the worker's).
    release(w.at);
    w.at = n;
    if (!stream)
        return;
    register_open(n, std::move(stream));
    n->reading = true;
    const int fd = n->fd;
    lock.unlock();
    read_directory(w, n, fd);
    lock.lock();
    n->reading = false;
    done_with(n);
}

// A failure to enter a directory: silent where the options say so.
void engine::refuse(worker& w, const path& p, int err) {
    if (err == EACCES && m_options.skip_permission_denied)
        return;
    report(w, sys::who::recursive_directory_iterator_increment, p, err);
}

// Opens n relative to its parent's descriptor as the serial walk enters a
// directory: without following a link unless asked to, not onto another
// device with same_file_system, never into an ancestor. Null when n is not
// to be read (reported where the serial walk reports it).
std::unique_ptr<DIR, sys::dir_stream_closer> engine::open_directory(worker& w, dir_node* n,
                                                                    int parent_fd) {
    std::unique_ptr<DIR, sys::dir_stream_closer> none;
    sys::unique_fd fd(::openat(parent_fd, n->name.c_str(), m_open_flags));
    if (!fd.valid()) {
        const int err = errno;
        refuse(w, directory_path(w, n), err);
        return none;
    }
    if (m_need_identity) {
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) {
            const int err = errno;
            refuse(w, directory_path(w, n), err);
            return none;
        }
        if (m_options.same_file_system && static_cast<std::uint64_t>(st.st_dev) != m_root_device)
            return none;
        if (m_options.follow_links)
            for (const dir_node* a = n->parent; a != nullptr; a = a->parent)
                if (same_identity(a, st)) {
                    report(w, sys::who::recursive_directory_iterator_increment,
                           directory_path(w, n), ELOOP);
                    return none;
                }
        // n is not shared until it holds subdirectories: written unlocked.
        n->identity = true;
        n->device = static_cast<std::uint64_t>(st.st_dev);
        n->inode = static_cast<std::uint64_t>(st.st_ino);
    }
    std::unique_ptr<DIR, sys::dir_stream_closer> stream(::fdopendir(fd.get()));
    if (!stream) {
        const int err = errno;
        report(w, sys::who::recursive_directory_iterator_increment, directory_path(w, n), err);
        return none;
    }
    fd.release(); // the stream owns it now
    return stream;
}

// Whether the worker's entry is a directory to enter, decided as the serial
// walk decides it (a failure to tell reported as it reports it).
bool engine::enterable(worker& w) {
    if (const int err = detail::walk_type_of(w.entry)) {
        refuse(w, w.entry.path(), err);
        return false;
    }
    const file_type type = w.entry.type();
    if (type == file_type::symlink) {
        if (!m_options.follow_links)
            return false;
        if (const int err = detail::walk_status_of(w.entry)) {
            refuse(w, w.entry.path(), err);
            return false;
        }
        return w.entry.status().type() == file_type::directory;
    }
    return type == file_type::directory;
}

// Puts the worker's entry, a subdirectory of n to enter, on the stack.
void engine::push_child(worker& w, dir_node* n) {
    const std::string& text = w.entry.path().string();
    const std::size_t len = text.size() - n->entry_base;
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_idle.capacity() == 0) { // the first subdirectory: the walk goes beyond its root
        set_budget();
        m_idle.reserve(m_budget + 2 * most_threads + 2); // every directory open at once
    }
    dir_node* const c = new_node();
    try {
        c->name.assign(text, n->entry_base, len);
        m_stack.push_back(c);
        m_waiting_dirs.store(m_stack.size(), std::memory_order_relaxed);
    } catch (...) {
        c->next_free = m_free;
        m_free = c;
        throw;
    }
    c->parent = n;
    c->depth = n->depth + 1;
    c->entry_base = n->entry_base + len + 1;
    c->refs = 1; // the stack's
    ++n->refs;
    ++n->pending;
    if (m_waiting != 0)
        m_wake.notify_one();
    maybe_start_helper(w, lock);
}

// Reads n (open as fd, marked as being read) to its end, or until the walk
// stops: each entry to on_entry, each subdirectory to enter onto the stack.
void engine::read_directory(worker& w, dir_node* n, int fd) {
    try {
        DIR* const stream = n->stream.get();
        struct dirent rec; // not written to: the stream's own record is used
        while (!stopping()) {
            const struct dirent* got = nullptr;
            try {
                got = sys::read_entry(stream, sys::read_mode::in_place, rec,
                                      sys::who::recursive_directory_iterator_increment,
                                      [&] { return directory_path(w, n); });
            } catch (const filesystem_error& e) {
                w.failure = error(e);
                report(w);
                return;
            }
            if (got == nullptr)
                return;
            detail::walk_place(w.entry, *got, n->entry_base, n->depth, fd);
            if (stopping())
                return;
            const walk_action answer = call_entry(w);
            if (answer == walk_action::stop)
                return;
            // A long directory is no reason to keep helpers from the ones
            // that wait: look again now and then.
            if ((w.entries & 127) == 0 && m_ramp_open.load(std::memory_order_relaxed) &&
                m_waiting_dirs.load(std::memory_order_relaxed) >= 2) {
                std::unique_lock<std::mutex> lock(m_lock);
                maybe_start_helper(w, lock);
            }
            if (answer == walk_action::skip_children || n->depth >= m_options.max_depth)
                continue;
            if (enterable(w))
                push_child(w, n);
        }
    } catch (...) {
        keep_exception();
    }
}

walk_summary engine::run() {
    worker w;
    m_begin = clock_type::now();
    open_root(w);
    m_busy = 1; // the caller holds the root
    read_directory(w, m_root_node, m_root_node->fd);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_root_node->reading = false;
        --m_busy;
    }
    try {
        work(w);
    } catch (...) {
        keep_exception();
    }
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_wake.wait(lock, [this] { return m_spawning == 0; });
    }
    for (std::thread& t : m_helpers)
        if (t.joinable())
            t.join();
    m_entries += w.entries;
    m_errors += w.errors;
    if (m_exception)
        std::rethrow_exception(m_exception);
    if (m_first_failure)
        m_first_failure.raise();
    walk_summary summary;
    summary.entries = m_entries;
    summary.errors = m_errors;
    summary.stopped = m_stopped;
    return summary;
}

} // namespace

walk_summary walk_parallel(const path& root, const walk_options& options,
                           const std::function<walk_action(const directory_entry&)>& on_entry,
                           const std::function<walk_action(const error&)>& on_error,
                           unsigned max_threads) {
    engine e(root, options, on_entry, on_error, max_threads);
    return e.run();
}

} // namespace filesystem
} // namespace ketra
