// A replacement of the global operator new for the sweep programs, which
// counts allocations and makes them fail (throw std::bad_alloc) from a chosen
// one on, or succeed but change errno as a real allocator may, while a window
// is open on the calling thread.
#ifndef KETRA_FS_FAILING_NEW_HPP
#define KETRA_FS_FAILING_NEW_HPP

namespace failing_new {

// Starts counting from zero; allocations fail from the fail_from-th on (0: none).
void reset(long fail_from);
// Allocations made by this thread in the window so far.
long count();
void open_window();
// Every counted allocation that succeeds sets errno to e (0: left alone).
void set_errno_on_success(int e);
void close_window();
// When set and answering true, an allocation is neither counted nor failed
// (for allocations that a test's own machinery makes inside the window).
extern bool (*exempt)();

// Allocations made by this thread while one of these lives are counted, and
// fail from the fail_from-th on (0: none fails).
struct counted {
    explicit counted(long fail_from = 0) {
        reset(fail_from);
        open_window();
    }
    ~counted() {
        close_window();
        reset(0);
    }
    counted(const counted&) = delete;
    counted& operator=(const counted&) = delete;
};

} // namespace failing_new

#endif // KETRA_FS_FAILING_NEW_HPP
