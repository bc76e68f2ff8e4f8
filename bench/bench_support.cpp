// Workload sizes and scratch directories for the benchmarks, with plain
// POSIX calls only, so that setting up and cleaning up never depends on the
// library being measured.

#include "bench_support.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

// Builds and clears the file trees the benchmarks work on, and wraps the process, environment and
// perf calls they share. Everything on disk hangs below one directory that scratch_root creates on
// first use; its static owner removes it at exit through remove_tree, whose recursion is
// remove_at. scratch_subdir hands out empty directories there, for make_files, make_chain and
// write_file to fill. Set-up steps call fail straight after the system call that failed, because
// fail reads errno. The switch behind workload_size is read once, so repeated calls agree on a
// size.
extern char** environ;

namespace bench_support {

// argv must hold at least the program name. The strings are copied because posix_spawnp takes
// pointers to non-const characters, in an array that ends with a null pointer. A program killed by
// a signal fails the WIFEXITED test and is reported like a non-zero status.
void run_program(const std::vector<std::string>& argv) {
    std::vector<std::string> args = argv;
    std::vector<char*> ptrs;
    for (std::string& a : args)
        ptrs.push_back(&a[0]);
    ptrs.push_back(nullptr);
    pid_t pid;
    if (::posix_spawnp(&pid, ptrs[0], nullptr, nullptr, ptrs.data(), environ) != 0)
        throw std::runtime_error("cannot run " + argv[0]);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(argv[0] + " failed");
}

bool program_found(const char* name) {
    const char* const env = std::getenv("PATH");
    std::string dirs = env != nullptr ? env : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        // find gives npos for the last entry; min turns that into the length, so end + 1 cannot
        // wrap round to 0. For "/usr/bin:/bin" start goes 0, 9, 14, and 14 > 13 ends the loop.
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

void fail(const std::string& what) {
    // Saved first, because building the message may allocate and change errno.
    const int err = errno;
    throw std::runtime_error(what + ": " + std::strerror(err));
}

void fail(const char* what, const std::string& p) {
    const int err = errno;
    throw std::runtime_error(std::string(what) + " " + p + ": " + std::strerror(err));
}

namespace {

// Removes name, relative to dfd, and everything below it.
void remove_at(int dfd, const char* name) {
    const int fd = ::openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return;
        // Not a directory, or a symbolic link that O_NOFOLLOW refused: the name itself is
        // unlinked, so a link's target is left alone.
        if ((errno == ENOTDIR || errno == ELOOP) && ::unlinkat(dfd, name, 0) == 0)
            return;
        fail("remove", name);
    }
    fd_owner owner{fd};
    std::unique_ptr<DIR, dir_closer> dir(::fdopendir(fd));
    if (!dir)
        fail("fdopendir", name);
    // The stream now owns fd and closes it; leaving it in owner would close it twice.
    owner.fd = -1;
    while (const dirent* e = ::readdir(dir.get())) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        // Some file systems report no type; the recursive call then finds out by trying to open
        // the entry as a directory.
        if (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN)
            remove_at(::dirfd(dir.get()), e->d_name);
        else if (::unlinkat(::dirfd(dir.get()), e->d_name, 0) != 0)
            fail("unlinkat", e->d_name);
    }
    dir.reset();
    if (::unlinkat(dfd, name, AT_REMOVEDIR) != 0)
        fail("rmdir", name);
}

class scratch {
public:
    scratch() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ketra_fs_bench.XXXXXX";
        if (::mkdtemp(&pattern[0]) == nullptr)
            fail("mkdtemp", pattern);
        m_path = pattern;
    }
    ~scratch() {
        // An exception leaving a destructor would end the program, so a failed clean-up is only
        // printed.
        try {
            remove_tree(m_path);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "cleaning up the scratch directory: %s\n", e.what());
        }
    }
    scratch(const scratch&) = delete;
    scratch& operator=(const scratch&) = delete;

    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

} // namespace

instruction_counter::instruction_counter() {
    perf_event_attr attr{};
    attr.type = PERF_TYPE_HARDWARE;
    attr.size = sizeof attr;
    attr.config = PERF_COUNT_HW_INSTRUCTIONS;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    // Counts the calling thread on whichever CPU it runs, starting at once, so callers take the
    // difference of two reads. A refused open stores -1, which read passes on as -1.
    m_fd = static_cast<int>(::syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

instruction_counter::~instruction_counter() {
    if (m_fd >= 0)
        ::close(m_fd);
}

std::int64_t instruction_counter::read() const {
    std::uint64_t value = 0;
    if (m_fd < 0 || ::read(m_fd, &value, sizeof value) != static_cast<ssize_t>(sizeof value))
        return -1;
    return static_cast<std::int64_t>(value);
}

bool small_workloads() {
    static const bool small = [] {
        const char* v = std::getenv("KETRA_FS_BENCH_SMALL");
        return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
    }();
    return small;
}

std::size_t workload_size(std::size_t full, std::size_t small) {
    return small_workloads() ? small : full;
}

const std::string& scratch_root() {
    static const scratch root;
    return root.path();
}

std::string scratch_subdir(const std::string& name) {
    const std::string p = scratch_root() + "/" + name;
    remove_tree(p);
    make_dir(p);
    return p;
}

void make_dir(const std::string& p) {
    if (::mkdir(p.c_str(), 0755) != 0)
        fail("mkdir", p);
}

void make_chain(const std::string& root, std::size_t depth) {
    make_dir(root);
    // Only the current level stays open, and each step uses a name relative to it. A path through
    // 20000 levels of "/d" would take 40000 bytes, past Linux's limit of 4096.
    fd_owner cur{::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (cur.fd < 0)
        fail("open", root);
    for (std::size_t i = 0; i < depth; ++i) {
        if (::mkdirat(cur.fd, "d", 0755) != 0)
            fail("mkdir chain");
        const int next = ::openat(cur.fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (next < 0)
            fail("open chain");
        ::close(cur.fd);
        cur.fd = next;
    }
}

void write_file(const std::string& p, std::size_t size, char fill) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        fail("open", p);
    fd_owner owner{fd};
    const std::size_t chunk = 1 << 20;
    const std::vector<char> block(size < chunk ? size : chunk, fill);
    std::size_t done = 0;
    while (done < size) {
        // The block is one repeated byte, so after a short write the next can start at its
        // beginning again. With full writes, 2.5 MiB goes out as 1, 1 and 0.5 MiB; a size of 0
        // skips the loop and leaves an empty file.
        const std::size_t want = size - done < block.size() ? size - done : block.size();
        const ssize_t n = ::write(fd, block.data(), want);
        if (n <= 0)
            fail("write", p);
        done += static_cast<std::size_t>(n);
    }
}

void remove_tree(const std::string& p) {
    remove_at(AT_FDCWD, p.c_str());
}

std::string numbered(const char* prefix, std::size_t i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%06zu", prefix, i);
    return buf;
}

void make_files(const std::string& dir, std::size_t n, const char* prefix, std::size_t size) {
    for (std::size_t i = 0; i < n; ++i) {
        if (size == 0) {
            const std::string p = dir + "/" + numbered(prefix, i);
            const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0)
                fail("open", p);
            ::close(fd);
        } else {
            write_file(dir + "/" + numbered(prefix, i), size);
        }
    }
}

} // namespace bench_support
