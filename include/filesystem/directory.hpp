// Directory handles: acting on names beneath an opened directory, never
// outside it.
/// \file
/// The directory handle `directory`, and `read_file`.
///
/// A program that acts on entries inside a directory it does not control
/// (an upload area, a build tree, an extracted archive) cannot be made safe
/// with paths alone: a component swapped for a symbolic link between two
/// calls sends the next call elsewhere. A directory handle names the opened
/// directory itself and resolves every name given to its members beneath it,
/// at every step:
/// - A name must be relative; "" and "." name the directory itself. ".." may
///   climb back up to the directory itself, never above it, and resolves
///   physically: after a link, to the parent of the link's target.
/// - A symbolic link met while resolving is followed only if its resolution
///   stays beneath at every step: a link whose text is absolute, or climbs
///   above the directory (even if it comes back in), is refused, and so is a
///   magic link (/proc/self/fd/N and the like).
/// - A refusal is a failure with system_code() EXDEV and category_code()
///   outside_directory, and nothing is touched. outside_directory marks
///   these refusals only: an EXDEV from a rename or link across file systems
///   keeps its usual class.
/// - The members that act on an entry itself do not follow a link at the
///   last component of the name: symlink_status, remove, remove_all, rename
///   (both names), the create_ members (the new name, and create_hard_link's
///   target), read_symlink_text, copy_file's target and write_file_atomic
///   (with publish::replace a link there is replaced itself). The others
///   follow it, beneath.
///
/// Every member has two forms: one that throws filesystem_error, and a
/// noexcept one taking an error& last, which holds on failure exactly what
/// the first would throw (and is cleared on success; the result is then its
/// type's default value). Who strings are "ketra::filesystem::directory::"
/// and the member's name ("ketra::filesystem::directory::open" for the
/// constructors); path1 is path() / name, path2 likewise for a second name.
/// A handle that is not open answers EBADF. Members may run at the same time
/// on one handle from several threads; close, assignment and destruction must
/// not run while any member does.
///
/// Names are resolved by the kernel (openat2 with RESOLVE_BENEATH, Linux 5.6
/// and later) where it can; elsewhere, and where a system call filter refuses
/// it, by the library's own resolver, component by component with no-follow
/// opens; both give the same answers.
#ifndef KETRA_FILESYSTEM_DIRECTORY_HPP
#define KETRA_FILESYSTEM_DIRECTORY_HPP

#include "filesystem/config.hpp"
#include "filesystem/exception.hpp"
#include "filesystem/operations.hpp"
#include "filesystem/path.hpp"
#include "filesystem/walk.hpp"

#include <cstdint>
#include <string>

namespace ketra {
namespace filesystem {

/// The whole contents of the regular file ph, following symbolic links.
/// \throws filesystem_error, who "ketra::filesystem::read_file", path1 ph,
///   the errno of the failing call; EINVAL, before anything is read, for an
///   entry of any other kind (a directory, a FIFO, a socket, a device).
KETRA_FS_API std::string read_file(const path& ph);
/// As read_file(const path&), reporting a failure in err instead
/// (an empty string then).
KETRA_FS_API std::string read_file(const path& ph, error& err) noexcept;

/// An open directory, and the members that act on names beneath it.
///
/// Move-only. The handle names the directory, not its path: it keeps
/// working after the directory is renamed or moved. Its descriptor is
/// opened with O_DIRECTORY and O_CLOEXEC.
///
/// Its layout (a descriptor and the path it was opened by) is read by the
/// inline members below and is frozen once released.
class KETRA_FS_API directory {
public:
    /// A handle that is not open.
    directory() noexcept = default;
    /// Opens the directory at p (a symbolic link there is followed, as
    /// directory_iterator follows it).
    /// \throws filesystem_error, who "ketra::filesystem::directory::open",
    ///   path1 p, the errno (ENOENT, ENOTDIR, EACCES...).
    explicit directory(const filesystem::path& p);
    /// As directory(const path&), reporting a failure in err; the handle is
    /// then not open.
    directory(const filesystem::path& p, error& err) noexcept;
    /// Takes other's directory over; other is then not open.
    directory(directory&& other) noexcept;
    /// Closes the directory held so far and takes other's over; other is
    /// then not open.
    directory& operator=(directory&& other) noexcept;
    /// Closes the directory.
    ~directory();
    directory(const directory&) = delete;
    directory& operator=(const directory&) = delete;

    /// Whether the handle holds an open directory.
    bool is_open() const noexcept { return m_fd >= 0; }
    /// The directory's descriptor; -1 when not open.
    int native_handle() const noexcept { return m_fd; }
    /// The path the directory was opened by, as given (for reports; the
    /// directory may have moved since).
    const filesystem::path& path() const noexcept { return m_path; }
    /// Closes the directory; the handle is then not open. The descriptor is
    /// given up even when the system reports a failure of close.
    void close() noexcept;

    /// The directory name beneath this one, opened as a handle of its own
    /// whose path() is path() / name.
    directory open_directory(const filesystem::path& name) const;
    /// \copydoc open_directory
    directory open_directory(const filesystem::path& name, error& err) const noexcept;

    /// The status of name, following a link at its end (beneath); as the free
    /// status(): a record of type not_found when nothing is there.
    file_status status(const filesystem::path& name) const;
    /// \copydoc status
    file_status status(const filesystem::path& name, error& err) const noexcept;
    /// The status of name itself, a link there not followed.
    file_status symlink_status(const filesystem::path& name) const;
    /// \copydoc symlink_status
    file_status symlink_status(const filesystem::path& name, error& err) const noexcept;
    /// Whether name might exist, as the free exists() answers (false only for
    /// ENOENT and ENOTDIR); a refusal is reported, not answered.
    bool exists(const filesystem::path& name) const;
    /// \copydoc exists
    bool exists(const filesystem::path& name, error& err) const noexcept;

    /// Creates the directory name (mode 0777 less the umask). True when
    /// created; false when a directory is there already (a link there is not
    /// followed: it fails as "path exists and is not a directory").
    bool create_directory(const filesystem::path& name) const;
    /// \copydoc create_directory
    bool create_directory(const filesystem::path& name, error& err) const noexcept;
    /// Creates name and every missing directory above it beneath this one,
    /// top down; true when name itself was created.
    bool create_directories(const filesystem::path& name) const;
    /// \copydoc create_directories
    bool create_directories(const filesystem::path& name, error& err) const noexcept;
    /// Removes the entry name itself (a file, a link, an empty directory);
    /// false when nothing was there. "" and "." answer EINVAL.
    bool remove(const filesystem::path& name) const;
    /// \copydoc remove
    bool remove(const filesystem::path& name, error& err) const noexcept;
    /// Removes name and everything below it, links as links; the number of
    /// entries removed (0 when nothing was there).
    std::uintmax_t remove_all(const filesystem::path& name) const;
    /// \copydoc remove_all
    std::uintmax_t remove_all(const filesystem::path& name, error& err) const noexcept;
    /// Renames from to to, both beneath this directory and neither followed
    /// at its end, never replacing an entry at to (EEXIST); "" and "." answer
    /// EINVAL.
    void rename(const filesystem::path& from, const filesystem::path& to) const;
    /// \copydoc rename
    void rename(const filesystem::path& from, const filesystem::path& to,
                error& err) const noexcept;

    /// Creates the symbolic link link holding text exactly as given (it is
    /// not resolved now; a link leaving the directory is refused when it is
    /// followed). path1 of a failure is the text, path2 path() / link.
    void create_symlink_text(const std::string& text, const filesystem::path& link) const;
    /// \copydoc create_symlink_text
    void create_symlink_text(const std::string& text, const filesystem::path& link,
                             error& err) const noexcept;
    /// The text of the symbolic link name, exactly as stored.
    std::string read_symlink_text(const filesystem::path& name) const;
    /// \copydoc read_symlink_text
    std::string read_symlink_text(const filesystem::path& name, error& err) const noexcept;
    /// Makes link a further name of target; a link at target is not
    /// followed, nor replaced at link.
    void create_hard_link(const filesystem::path& target, const filesystem::path& link) const;
    /// \copydoc create_hard_link
    void create_hard_link(const filesystem::path& target, const filesystem::path& link,
                          error& err) const noexcept;

    /// Sets the permission bits of name (following a link there, beneath) to
    /// mode & 07777. The name is resolved to a descriptor of the file itself,
    /// and the mode is set on that descriptor, so nothing swapped in after
    /// the resolution is ever followed: by fchmodat2 with AT_EMPTY_PATH on
    /// Linux 6.6 and later; on older kernels through the descriptor's entry
    /// in /proc/thread-self/fd, which fails with EOPNOTSUPP where /proc is not
    /// mounted.
    void permissions(const filesystem::path& name, unsigned mode) const;
    /// \copydoc permissions
    void permissions(const filesystem::path& name, unsigned mode, error& err) const noexcept;
    /// name's time of last modification in nanoseconds since the epoch.
    std::int64_t last_write_time_ns(const filesystem::path& name) const;
    /// \copydoc last_write_time_ns(const filesystem::path&) const
    std::int64_t last_write_time_ns(const filesystem::path& name, error& err) const noexcept;
    /// Sets name's time of last modification to ns nanoseconds since the
    /// epoch, leaving its access time alone.
    void last_write_time_ns(const filesystem::path& name, std::int64_t ns) const;
    /// \copydoc last_write_time_ns(const filesystem::path&, std::int64_t) const
    void last_write_time_ns(const filesystem::path& name, std::int64_t ns,
                            error& err) const noexcept;

    /// Copies the regular file from into the new file to, as the free
    /// copy_file() does; to is created exclusively, never through a link.
    void copy_file(const filesystem::path& from, const filesystem::path& to) const;
    /// \copydoc copy_file
    void copy_file(const filesystem::path& from, const filesystem::path& to,
                   error& err) const noexcept;
    /// The whole contents of the regular file name, as the free read_file().
    std::string read_file(const filesystem::path& name) const;
    /// \copydoc read_file
    std::string read_file(const filesystem::path& name, error& err) const noexcept;
    /// Writes data as the whole content of name, as the free
    /// write_file_atomic() does, in the directory that name resolves to.
    void write_file_atomic(const filesystem::path& name, const std::string& data,
                           publish how = publish::no_replace) const;
    /// \copydoc write_file_atomic
    void write_file_atomic(const filesystem::path& name, const std::string& data, publish how,
                           error& err) const noexcept;

    /// A walk of the tree at name (followed there, beneath) whose entries'
    /// path() are name / ..., relative to this directory, so that they can
    /// be given back to its members. An entry's status() resolves beneath
    /// this directory. With follow_links a link that leaves is yielded but
    /// not entered: the increment that would enter it reports EXDEV
    /// (outside_directory) with path1 the entry's path. The walk holds a
    /// descriptor of its own and outlives the handle. A copy of an entry
    /// asks what it has not read yet by its path, relative to the working
    /// directory, as every copy of a walk's entry does.
    recursive_directory_iterator walk(const filesystem::path& name,
                                      const walk_options& options = {}) const;
    /// \copydoc walk
    recursive_directory_iterator walk(const filesystem::path& name, const walk_options& options,
                                      error& err) const noexcept;

private:
    int m_fd = -1;
    filesystem::path m_path;
};

} // namespace filesystem
} // namespace ketra

#endif // KETRA_FILESYSTEM_DIRECTORY_HPP
