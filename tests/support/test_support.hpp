// Helpers shared by the tests: scratch directories, descriptor counts and
// child processes (also as an unprivileged user).
#ifndef KETRA_FS_TEST_SUPPORT_HPP
#define KETRA_FS_TEST_SUPPORT_HPP

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "filesystem/path.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

// Present only in coverage builds.
extern "C" void __gcov_dump(void) __attribute__((weak));

namespace test_support {

// A path taken as it is, whatever the default name check would say about its
// names (a scratch directory's random name, a name with a blank): the way
// every test names the entries it made.
inline ketra::filesystem::path native_path(const std::string& s) {
    return ketra::filesystem::path(s, ketra::filesystem::native);
}

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object dies. Creation and removal use plain POSIX calls only, so
// they do not depend on the library under test.
class scratch_dir {
public:
    scratch_dir() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ketra_fs_test.XXXXXX";
        if (::mkdtemp(&pattern[0]) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~scratch_dir() { remove_tree(m_path); }
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;

    const std::string& str() const { return m_path; }
    std::string operator/(const std::string& rel) const { return m_path + "/" + rel; }

    static void remove_tree(const std::string& p) {
        // Give back search and write permission first, in case a test took it away.
        ::nftw(
            p.c_str(),
            [](const char* f, const struct stat* sb, int type, struct FTW*) {
                if (type == FTW_D || type == FTW_DNR)
                    ::chmod(f, (sb->st_mode & 07777) | S_IRWXU);
                return 0;
            },
            64, FTW_PHYS);
        ::nftw(
            p.c_str(),
            [](const char* f, const struct stat*, int, struct FTW*) { return ::remove(f); }, 64,
            FTW_DEPTH | FTW_PHYS);
    }

private:
    std::string m_path;
};

// Writes a file with the given content (plain POSIX).
inline void write_file(const std::string& p, const std::string& content = std::string(),
                       mode_t mode = 0644) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        throw std::runtime_error("open " + p + ": " + std::strerror(errno));
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("write " + p);
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

inline std::string read_file(const std::string& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("open " + p + ": " + std::strerror(errno));
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

inline void make_dir(const std::string& p, mode_t mode = 0755) {
    if (::mkdir(p.c_str(), mode) != 0)
        throw std::runtime_error("mkdir " + p + ": " + std::strerror(errno));
}

inline void make_symlink(const std::string& target, const std::string& link) {
    if (::symlink(target.c_str(), link.c_str()) != 0)
        throw std::runtime_error("symlink " + link + ": " + std::strerror(errno));
}

// The status of p itself, a link not followed (plain POSIX); throws when
// it cannot be read, which fails the test.
inline struct stat lstat_of(const std::string& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0)
        throw std::runtime_error("lstat " + p + ": " + std::strerror(errno));
    return st;
}

// The process's umask, left as it was.
inline mode_t current_umask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// Content of the given size that differs from byte to byte and from one
// 4 KiB block to the next (and so from one copy block to the next); seed
// makes contents of the same size differ.
inline std::string pattern(std::size_t size, unsigned seed = 0) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>((i * 7 + i / 4096 + seed) & 0xff);
    return s;
}

inline bool lexists(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

// The number of entries of a directory of /proc (other than "." and ".."),
// or -1 when it cannot be read.
inline int count_proc_entries(const char* dir) {
    DIR* d = ::opendir(dir);
    if (d == nullptr)
        return -1;
    int n = 0;
    while (struct dirent* e = ::readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    ::closedir(d);
    return n;
}

// The number of descriptors this process holds open, read from /proc/self/fd
// (the descriptor of the listing itself not counted).
inline int count_open_fds() {
    const int n = count_proc_entries("/proc/self/fd");
    return n < 0 ? -1 : n - 1;
}

// The number of threads this process runs, read from /proc/self/task.
inline int count_threads() {
    return count_proc_entries("/proc/self/task");
}

// Runs body in a forked child and returns its exit status (0 to 255), or
// 256 + the signal number when it was killed. body's return value is the
// child's exit status; the child never returns into the test framework.
inline int run_in_child(const std::function<int()>& body) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        int rc = 99;
        try {
            rc = body();
        } catch (...) {
            rc = 98;
        }
        std::fflush(nullptr);
        // A coverage build's counters are written at exit, which _exit skips.
        if (__gcov_dump != nullptr)
            __gcov_dump();
        ::_exit(rc);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 256 + WTERMSIG(status);
    return -1;
}

// Sets the soft limit of open files of this process to n (meant for a
// child); false when that is refused.
inline bool limit_descriptors(rlim_t n) {
    struct rlimit rl;
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return false;
    rl.rlim_cur = n;
    return ::setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

// Exit status of a child that could not drop its privileges.
constexpr int cannot_drop_privileges = 77;

// Drops to uid/gid 65534 (nobody). False when that is impossible.
inline bool drop_privileges() {
    if (::geteuid() != 0)
        return true; // already unprivileged
    if (::setgroups(0, nullptr) != 0)
        return false;
    if (::setgid(65534) != 0 || ::setuid(65534) != 0)
        return false;
    return ::geteuid() != 0;
}

// Runs body in a child as an unprivileged user. Returns its exit status, or
// cannot_drop_privileges when the child could not drop to one.
inline int run_unprivileged(const std::function<int()>& body) {
    return run_in_child([&] { return drop_privileges() ? body() : cannot_drop_privileges; });
}

// Exit status of a child that could not mount a file system of its own.
constexpr int cannot_mount = 78;

// Runs body in a child in which a tmpfs with the given mount options
// ("size=64k") is mounted on the existing directory dir, in a mount
// namespace of the child's own, so that no other process sees it and it
// goes when the child ends. Returns body's exit status, or cannot_mount
// where that is not permitted (it needs root).
inline int run_with_tmpfs(const std::string& dir, const std::string& options,
                          const std::function<int()>& body) {
    return run_in_child([&] {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0)
            return cannot_mount;
        return body();
    });
}

} // namespace test_support

#endif // KETRA_FS_TEST_SUPPORT_HPP
