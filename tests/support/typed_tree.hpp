// A directory holding one entry of every file type the status records tell
// apart, with what status() and symlink_status() must say of each.
#ifndef KETRA_FS_TEST_TYPED_TREE_HPP
#define KETRA_FS_TEST_TYPED_TREE_HPP

#include "test_support.hpp"

#include "filesystem/operations.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_support {

struct typed_entry {
    std::string name;
    ketra::filesystem::file_type own;    // symlink_status(), type()
    ketra::filesystem::file_type target; // status()
};

// In a fresh scratch directory: a regular file, a directory, a link to each,
// a dangling link, a FIFO, a socket, and a character device where the test
// may make one (device_made tells).
struct typed_tree {
    scratch_dir scratch;
    bool device_made = false;
    std::vector<typed_entry> entries;

    typed_tree() {
        using ketra::filesystem::file_type;
        write_file(scratch / "file", "0123456789");
        make_dir(scratch / "dir");
        make_symlink("file", scratch / "link_to_file");
        make_symlink("dir", scratch / "link_to_dir");
        make_symlink("missing", scratch / "dangling");
        if (::mkfifo((scratch / "fifo").c_str(), 0600) != 0)
            throw std::runtime_error(std::string("mkfifo: ") + std::strerror(errno));
        make_socket(scratch / "socket");
        device_made = ::mknod((scratch / "device").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
        entries = {
            {"file", file_type::regular, file_type::regular},
            {"dir", file_type::directory, file_type::directory},
            {"link_to_file", file_type::symlink, file_type::regular},
            {"link_to_dir", file_type::symlink, file_type::directory},
            {"dangling", file_type::symlink, file_type::not_found},
            {"fifo", file_type::fifo, file_type::fifo},
            {"socket", file_type::socket, file_type::socket},
        };
        if (device_made)
            entries.push_back({"device", file_type::character, file_type::character});
    }

    // A socket bound to p, closed again: the entry stays.
    static void make_socket(const std::string& p) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (p.size() >= sizeof addr.sun_path)
            throw std::runtime_error("socket path too long: " + p);
        std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
        const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        const int err = errno;
        ::close(fd);
        if (rc != 0)
            throw std::runtime_error(std::string("bind: ") + std::strerror(err));
    }
};

} // namespace test_support

#endif // KETRA_FS_TEST_TYPED_TREE_HPP
