// Control of the system-call fault injector that the sweep test programs are
// linked with. The injector replaces the C library's file system calls for the
// whole process and forwards each one to the next definition (the sanitizer
// runtime's or the C library's). It counts and records only the calls that the
// arming thread makes while it is armed, so the test framework and the
// fixtures, which run disarmed, are never affected.
#ifndef KETRA_FS_FAULT_INJECTION_HPP
#define KETRA_FS_FAULT_INJECTION_HPP

#include <functional>
#include <string>
#include <vector>

#define KETRA_FAULT_API __attribute__((visibility("default")))

namespace fault {

// One intercepted call: the function's name with any large-file suffix
// dropped ("stat" for stat64, "readdir_r" for readdir64_r), and its path or
// name argument (empty for calls on a descriptor or a stream).
struct call_record {
    std::string fn;
    std::string arg;
};

// What an armed window does to the calls it sees.
struct plan {
    long fail_at = 0;            // 1-based index of the call to fail; 0: none
    int err = 0;                 // the error number the failed call reports
    bool from_then_on = false;   // fail every later call as well
    int later_err = 0;           // their error number, when not err
    bool short_writes = false;   // write and copy_file_range move at most one byte per call
    bool writes_nothing = false; // write answers 0 without moving a byte
    bool unknown_types = false;  // directory reads report every type as DT_UNKNOWN
    // The kernel copies nothing: copy_file_range answers 0 without moving a
    // byte, as for a file whose size says less than it holds.
    bool kernel_copies_nothing = false;
    // No unnamed files: open and openat refuse O_TMPFILE with EOPNOTSUPP, as
    // a file system without them does (such a call is recorded, and counts
    // as failed only when the plan fails it anyway).
    bool no_unnamed_files = false;
    // A kernel without openat2: the call answers ENOSYS (recorded, and
    // counted as failed only when the plan fails it anyway).
    bool no_openat2 = false;
    // When not 0: getrlimit reports at most this soft limit of open files,
    // so that a walk keeps only a few directories open.
    unsigned long open_files_limit = 0;
    // An open of the path open_from opens open_to instead (it is recorded
    // under open_from), as where that name leads somewhere else.
    std::string open_from;
    std::string open_to;
    // Every descriptor handed to a call is checked to be open and
    // close-on-exec (FD_CLOEXEC), so that no program the caller starts
    // inherits one; each one that is not is a violation.
    bool check_cloexec = false;
    // Every call of this function fails with always_err (not counted as failed).
    std::string always_fail;
    int always_err = 0;
    // What another process might do meanwhile: run before each call goes
    // ahead, with the call's 1-based index; the calls it makes are not seen.
    std::function<void(long, const call_record&)> before_call;
};

// Arms the calling thread with a plan; the record of calls starts empty.
// While armed, getrandom delivers a fixed sequence that starts afresh with
// every arm(), so that the random names a run makes are those that the run
// before made, and a call can be named by its argument in every run.
KETRA_FAULT_API void arm(const plan& p);
KETRA_FAULT_API void disarm();
// The calls seen by the last (or current) armed window, in order.
KETRA_FAULT_API const std::vector<call_record>& calls();
// How many calls of the last window were made to fail.
KETRA_FAULT_API long failed_calls();
// The descriptors of the last window that check_cloexec found open without
// FD_CLOEXEC, or not open at all: each as "fn(fd): what is wrong".
KETRA_FAULT_API const std::vector<std::string>& cloexec_violations();
// Whether the calling thread is inside the injector itself (recording a call,
// running a plan's before_call, or in the next definition).
KETRA_FAULT_API bool busy();

// Arms for the lifetime of the object.
class armed {
public:
    explicit armed(const plan& p = plan()) { arm(p); }
    ~armed() { disarm(); }
    armed(const armed&) = delete;
    armed& operator=(const armed&) = delete;
};

} // namespace fault

#endif // KETRA_FS_FAULT_INJECTION_HPP
