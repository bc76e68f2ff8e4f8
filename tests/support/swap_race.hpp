// A tree whose directories another thread keeps swapping for links to a
// directory outside it, for as long as the object lives: what a walk that
// never leads outside must withstand.
#ifndef KETRA_FS_TEST_SWAP_RACE_HPP
#define KETRA_FS_TEST_SWAP_RACE_HPP

#include "test_support.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace test_support {

// How long a race runs: KETRA_FS_RACE_SECONDS, 2 by default.
inline double race_seconds() {
    const char* s = std::getenv("KETRA_FS_RACE_SECONDS");
    return s != nullptr && *s != '\0' ? std::atof(s) : 2.0;
}

// tree/victimK (K < victims) each hold deeper/inside_0..19; outside holds
// outside_0..19. While the object lives, a thread exchanges each victim in
// turn with linkK, a link to outside, and back.
class swap_race {
public:
    explicit swap_race(int victims) : m_victims(victims) {
        make_dir(outside);
        for (int i = 0; i < 20; ++i)
            write_file(outside + "/outside_" + std::to_string(i));
        make_dir(tree);
        for (int k = 0; k < victims; ++k) {
            const std::string v = tree + "/victim" + std::to_string(k);
            make_dir(v);
            make_dir(v + "/deeper");
            for (int i = 0; i < 20; ++i)
                write_file(v + "/deeper/inside_" + std::to_string(i));
            make_symlink(outside, link(k));
        }
        m_swapper = std::thread([this] {
            for (int k = 0; !m_stop.load(std::memory_order_relaxed); k = (k + 1) % m_victims) {
                const std::string v = tree + "/victim" + std::to_string(k);
                ::renameat2(AT_FDCWD, link(k).c_str(), AT_FDCWD, v.c_str(), RENAME_EXCHANGE);
            }
        });
    }
    ~swap_race() { stop(); }
    swap_race(const swap_race&) = delete;
    swap_race& operator=(const swap_race&) = delete;

    // Ends the swapping (also done when the object dies).
    void stop() {
        m_stop = true;
        if (m_swapper.joinable())
            m_swapper.join();
    }

    // When the race is to end.
    static std::chrono::steady_clock::time_point deadline() {
        return std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::duration<double>(race_seconds()));
    }

    // Whether an entry's name says that it lies outside the tree.
    static bool from_outside(const std::string& leaf) { return leaf.rfind("outside_", 0) == 0; }

    scratch_dir scratch;
    const std::string outside = scratch / "outside";
    const std::string tree = scratch / "tree";

private:
    std::string link(int k) const { return scratch / ("link" + std::to_string(k)); }

    const int m_victims;
    std::atomic<bool> m_stop{false};
    std::thread m_swapper;
};

} // namespace test_support

#endif // KETRA_FS_TEST_SWAP_RACE_HPP
