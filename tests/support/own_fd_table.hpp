// A thread with a descriptor table of its own: what a program gets when one
// of its threads calls unshare(CLONE_FILES), so that descriptor numbers in
// that thread and in the others name different files.
#ifndef KETRA_FS_OWN_FD_TABLE_HPP
#define KETRA_FS_OWN_FD_TABLE_HPP

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// Exit status of run_with_own_fd_table when the thread could not unshare.
constexpr int cannot_unshare_fds = 79;

// Runs body in a new thread that first takes a copy of the descriptor table
// of its own. Meanwhile the calling thread opens the file other under its 16
// lowest free descriptor numbers, which are the ones that the new thread's
// own first opens get, and keeps them open until body has returned. Returns
// body's result, or cannot_unshare_fds.
inline int run_with_own_fd_table(const std::string& other, const std::function<int()>& body) {
    std::mutex m;
    std::condition_variable cv;
    int stage = 0; // 1: unshared, 2: other is held, -1: could not unshare
    int rc = cannot_unshare_fds;
    std::thread t([&] {
        const bool unshared = ::unshare(CLONE_FILES) == 0;
        std::unique_lock<std::mutex> lock(m);
        stage = unshared ? 1 : -1;
        cv.notify_all();
        if (!unshared)
            return;
        cv.wait(lock, [&] { return stage == 2; });
        lock.unlock();
        rc = body();
    });
    std::vector<int> held;
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return stage != 0; });
        if (stage == 1) {
            for (int i = 0; i < 16; ++i)
                held.push_back(::open(other.c_str(), O_RDONLY | O_CLOEXEC));
            stage = 2;
            cv.notify_all();
        }
    }
    t.join();
    for (const int fd : held)
        if (fd >= 0)
            ::close(fd);
    return rc;
}

} // namespace test_support

#endif // KETRA_FS_OWN_FD_TABLE_HPP
