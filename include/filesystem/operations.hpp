// Operations on the file system, and the directory iterator.
/// \file
/// Operations on the file system: status queries, modifying operations, the
/// directory iterator, the emptiness test and recursive removal, and the
/// working directory. Every failure throws filesystem_error; each function
/// says which who string it uses. Paths are handed to the system as they
/// are stored; a relative path is relative to the current working directory.
///
/// An operation with an overload taking error& err last reports there
/// instead of throwing: it never throws (memory running out is reported as
/// ENOMEM, no_memory); on success err is cleared and the answer is the
/// throwing form's; on failure err holds exactly what the throwing form
/// throws and the answer is the type's default value (false, 0, an empty
/// path, a default file_status).
/// A path whose text holds a NUL byte is never handed over: each operation
/// behaves as if the system had refused it with EINVAL.
#ifndef KETRA_FILESYSTEM_OPERATIONS_HPP
#define KETRA_FILESYSTEM_OPERATIONS_HPP

#include "filesystem/config.hpp"
#include "filesystem/exception.hpp"
#include "filesystem/path.hpp"

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <memory>
#include <string>

namespace ketra {
namespace filesystem {

// Status queries.

/// Always true: sizes are 64-bit, so files of 2 GiB and more are reported
/// exactly. Never throws.
KETRA_FS_API bool possible_large_file_size_support();
/// Whether ph might exist, following symbolic links. False only when the
/// system answers ENOENT or ENOTDIR (a missing entry, a dangling link, the
/// empty path); true also when the status cannot be read for another reason,
/// such as EACCES on a directory above ph. Never throws filesystem_error.
KETRA_FS_API bool exists(const path& ph);
/// As exists(); clears err.
KETRA_FS_API bool exists(const path& ph, error& err) noexcept;
/// Whether ph itself is a symbolic link (a dangling one included); false on
/// any failure to read its status. Never throws filesystem_error.
KETRA_FS_API bool symbolic_link_exists(const path& ph);
/// As symbolic_link_exists(); clears err.
KETRA_FS_API bool symbolic_link_exists(const path& ph, error& err) noexcept;
/// Whether ph is a directory, following symbolic links.
/// \throws filesystem_error when the status cannot be read, a missing path
///   included: who "ketra::filesystem::is_directory", path1 ph, the errno.
KETRA_FS_API bool is_directory(const path& ph);
/// As is_directory(), reporting into err; false on failure.
KETRA_FS_API bool is_directory(const path& ph, error& err) noexcept;
/// The size in bytes of ph (of the target, for a symbolic link).
/// \throws filesystem_error, who "ketra::filesystem::file_size", path1 ph:
///   with the errno when the status cannot be read; when ph is a directory,
///   with the message "invalid: is a directory", category_code()
///   is_a_directory and system_code() 0.
KETRA_FS_API std::int64_t file_size(const path& ph);
/// As file_size(), reporting into err; 0 on failure.
KETRA_FS_API std::int64_t file_size(const path& ph, error& err) noexcept;
/// ph's time of last modification, in seconds, following symbolic links.
/// \throws filesystem_error when the status cannot be read: who
///   "ketra::filesystem::last_write_time", path1 ph, the errno.
KETRA_FS_API std::time_t last_write_time(const path& ph);
/// As last_write_time(), reporting into err; 0 on failure.
KETRA_FS_API std::time_t last_write_time(const path& ph, error& err) noexcept;
/// Whether ph1 and ph2 name the same file: their status records agree in
/// device, inode, size and modification time (read at two moments, so a file
/// written in between compares unequal). False when exactly one of them
/// cannot be examined.
/// \throws filesystem_error when neither can be examined: who
///   "ketra::filesystem::equivalent", path1 ph1 only, the errno of ph1.
KETRA_FS_API bool equivalent(const path& ph1, const path& ph2);
/// As equivalent(), reporting into err; false on failure.
KETRA_FS_API bool equivalent(const path& ph1, const path& ph2, error& err) noexcept;

// Status records.

/// The kind of a file system entry, as a status record or a directory entry
/// reports it.
enum class file_type {
    not_found, ///< nothing there (or the empty path)
    regular,   ///< a regular file
    directory, ///< a directory
    symlink,   ///< a symbolic link (only where links are not followed)
    block,     ///< a block device
    character, ///< a character device
    fifo,      ///< a FIFO (named pipe)
    socket,    ///< a socket
    unknown    ///< an entry of a kind the library does not name
};

/// What one status call reports about an entry: a plain value, read once
/// and never updated.
///
/// A default-constructed record has type file_type::not_found and zeros
/// everywhere else, which is also what status() and symlink_status() give
/// for a missing entry.
///
/// ABI: a frozen record (see "ABI" in the README): exported functions return
/// it by value, so no field is ever added, removed, reordered or retyped.
class file_status {
public:
    /// type not_found, all else zero.
    file_status() noexcept = default;
    /// A record with the given fields, in the order of the accessors; the
    /// time of last modification is given as whole seconds and the
    /// nanoseconds within that second (0 to 999 999 999).
    file_status(file_type type, unsigned permissions, std::int64_t size,
                std::time_t last_write_time, long last_write_nsec, std::uint64_t device,
                std::uint64_t inode, std::uint64_t link_count) noexcept
        : m_type(type), m_permissions(permissions), m_size(size),
          m_last_write_time(last_write_time), m_last_write_nsec(last_write_nsec), m_device(device),
          m_inode(inode), m_link_count(link_count) {}

    /// The kind of entry.
    file_type type() const noexcept { return m_type; }
    /// The permission bits of the mode, set-ID and sticky bits included
    /// (mode & 07777).
    unsigned permissions() const noexcept { return m_permissions; }
    /// The size in bytes (for a symbolic link: the length of its target).
    std::int64_t size() const noexcept { return m_size; }
    /// The time of last modification, whole seconds since the epoch.
    std::time_t last_write_time() const noexcept { return m_last_write_time; }
    /// The time of last modification in nanoseconds since the epoch, as
    /// last_write_time_ns(const path&) converts it. A time beyond the 64-bit
    /// nanosecond range (about the years 1678 to 2262), which that function
    /// reports as EOVERFLOW, gives the nearest end of the range instead:
    /// INT64_MAX for a later time, INT64_MIN for an earlier one.
    KETRA_FS_API std::int64_t last_write_time_ns() const noexcept;
    /// The device of the file system that holds the entry.
    std::uint64_t device() const noexcept { return m_device; }
    /// The entry's file serial number on its device.
    std::uint64_t inode() const noexcept { return m_inode; }
    /// The number of hard links to the entry.
    std::uint64_t link_count() const noexcept { return m_link_count; }

private:
    file_type m_type = file_type::not_found;
    unsigned m_permissions = 0;
    std::int64_t m_size = 0;
    std::time_t m_last_write_time = 0;
    long m_last_write_nsec = 0;
    std::uint64_t m_device = 0;
    std::uint64_t m_inode = 0;
    std::uint64_t m_link_count = 0;
};

/// The status of ph, following symbolic links; one system call.
///
/// Unlike exists(), the answer has three ways: a record of the entry, a
/// record of type not_found (the system answers ENOENT or ENOTDIR: a missing
/// entry, a dangling link, the empty path), or an exception when the status
/// cannot be read for another reason.
/// \throws filesystem_error for any other failure: who
///   "ketra::filesystem::status", path1 ph, the errno (EACCES, ELOOP...).
KETRA_FS_API file_status status(const path& ph);
/// As status(), reporting into err; a default record (not_found) on failure.
KETRA_FS_API file_status status(const path& ph, error& err) noexcept;
/// The status of ph itself: a symbolic link is reported as one
/// (file_type::symlink), never followed; one system call. Otherwise as
/// status().
/// \throws filesystem_error as status(), with who
///   "ketra::filesystem::symlink_status".
KETRA_FS_API file_status symlink_status(const path& ph);
/// As symlink_status(), reporting into err; a default record on failure.
KETRA_FS_API file_status symlink_status(const path& ph, error& err) noexcept;

// Modifying operations.

/// Creates the directory ph (mode 0777 less the umask); its parent must exist.
/// \return true when created; false when ph already is a directory (also
///   through a symbolic link).
/// \throws filesystem_error, who "ketra::filesystem::create_directory", path1
///   ph: with the errno when mkdir fails; when ph exists and is not a
///   directory, with the message "path exists and is not a directory",
///   category_code() not_a_directory and system_code() 0. For a dangling
///   symbolic link the failure of is_directory() passes through.
KETRA_FS_API bool create_directory(const path& ph);
/// As create_directory(), reporting into err; false on failure.
KETRA_FS_API bool create_directory(const path& ph, error& err) noexcept;
/// Removes one entry: a file, a symbolic link (never its target) or an empty
/// directory. The removal itself finds out whether anything is there, so an
/// entry that another process removes first is answered as missing.
/// \return true when an entry was removed; false when there was nothing to
///   remove (the removal finds no entry: ENOENT or ENOTDIR).
/// \throws filesystem_error when the removal fails: who
///   "ketra::filesystem::remove", path1 ph, the errno; a non-empty directory
///   gives ENOTEMPTY (directory_not_empty).
KETRA_FS_API bool remove(const path& ph);
/// As remove(), reporting into err; false on failure.
KETRA_FS_API bool remove(const path& ph, error& err) noexcept;
/// Renames from to to, refusing a target that exists (as exists() sees it; a
/// dangling symbolic link is replaced).
///
/// On Linux the refusal is made by the rename call itself (no-replace
/// rename), so a target created by another process at the same moment is not
/// replaced either, and that call's error number is the report. Where the
/// kernel or the file system lacks that support, the target's status is read
/// just before an ordinary rename: a target there is refused with EEXIST, and
/// a status that cannot be read for another reason (EACCES, ELOOP...) is
/// reported with its own error number. A dangling link at to is exchanged
/// with from in one step and removed only when it is what came back; anything
/// put in its place meanwhile is exchanged back and refused (EEXIST).
/// \throws filesystem_error, who "ketra::filesystem::rename", path1 from,
///   path2 to: EEXIST (entry_exists) for an existing target, which stays
///   untouched; otherwise the errno of the failed call (ENOENT for a missing
///   source, EACCES for a directory of to that the caller may not search,
///   EINVAL for a NUL byte in either path).
KETRA_FS_API void rename(const path& from, const path& to);
/// As rename(), reporting into err.
KETRA_FS_API void rename(const path& from, const path& to, error& err) noexcept;
/// Sets ph's time of last modification to new_time (whole seconds), keeping
/// its access time as it was.
/// \throws filesystem_error when reading the status or setting the time
///   fails: who "ketra::filesystem::last_write_time", path1 ph, the errno.
KETRA_FS_API void last_write_time(const path& ph, std::time_t new_time);
/// As last_write_time(ph, new_time), reporting into err.
KETRA_FS_API void last_write_time(const path& ph, std::time_t new_time, error& err) noexcept;
/// Copies the contents of the regular file from (following symbolic links)
/// into a new file to, created exclusively with from's permission bits less
/// the umask and never set-user-ID or set-group-ID. The type and the bits are
/// read from the opened source, so they belong to the file whose bytes are
/// copied. The kernel copies the bytes of a regular file (copy_file_range;
/// a file system that can share blocks between files may share them); where
/// it cannot copy between the two files, or reports nothing to copy (as for
/// many files in /proc), they move in blocks of 32 KiB through one heap
/// buffer. Either way a partly written target is a prefix of the source.
/// A source with holes (fewer blocks than its size needs) is copied one
/// extent of data after another (lseek SEEK_DATA, SEEK_HOLE): the copy's
/// holes are left unwritten and it is given the source's length, so that it
/// takes no more space than the source; where the file system cannot tell
/// where the data lies, the rest is copied whole, holes written as zeros.
/// \throws filesystem_error on any failure: who "ketra::filesystem::copy_file",
///   path1 from, path2 to, the errno at that moment; EEXIST (entry_exists)
///   for an existing target, which stays untouched; EINVAL, before the
///   target is created, for a source that is a FIFO, a socket or a device.
///   A target already created stays, with whatever was written to it (empty
///   for a directory as source, which fails with EISDIR).
KETRA_FS_API void copy_file(const path& from, const path& to);
/// As copy_file(), reporting into err; a target already created stays as
/// the throwing form leaves it.
KETRA_FS_API void copy_file(const path& from, const path& to, error& err) noexcept;

// Links, permissions and times in nanoseconds.

/// Creates the symbolic link link whose text is target's stored text, as it
/// stands: a relative target is resolved from link's directory when the link
/// is followed, and target need not exist. Never replaces an entry.
/// \throws filesystem_error when the link cannot be made: who
///   "ketra::filesystem::create_symlink", path1 target, path2 link, the errno;
///   EEXIST (entry_exists) when link exists, a dangling link included, which
///   stays untouched; ENAMETOOLONG for a text longer than the system takes
///   (4095 bytes on Linux).
KETRA_FS_API void create_symlink(const path& target, const path& link);
/// As create_symlink(), reporting into err.
KETRA_FS_API void create_symlink(const path& target, const path& link, error& err) noexcept;
/// Creates the symbolic link link whose text is exactly text, byte for byte:
/// "./dir", "dir/" (which resolves only to a directory) and "dir/./x" are
/// stored as written, which create_symlink() cannot do, since a path's text
/// is parsed. Never replaces an entry.
/// \throws filesystem_error as create_symlink(), with who
///   "ketra::filesystem::create_symlink_text", path1 a path holding text as
///   it stands (a text holding a NUL byte as no_check parses it), path2
///   link; EINVAL, without a system call, for a NUL byte in text or link.
KETRA_FS_API void create_symlink_text(const std::string& text, const path& link);
/// As create_symlink_text(), reporting into err.
KETRA_FS_API void create_symlink_text(const std::string& text, const path& link,
                                      error& err) noexcept;
/// The text of the symbolic link link, of any length, parsed into a path
/// whose names are taken as the system gives them (native): the parsing
/// rewrites the text ("./dir" and "dir/" come back as "dir", "/../etc" as
/// "/etc"), so a link made from the result may resolve differently; use
/// read_symlink_text() for the exact text. The link is not followed.
/// \throws filesystem_error when the link cannot be read: who
///   "ketra::filesystem::read_symlink", path1 link, the errno; EINVAL when
///   link is not a symbolic link.
KETRA_FS_API path read_symlink(const path& link);
/// As read_symlink(), reporting into err; an empty path on failure.
KETRA_FS_API path read_symlink(const path& link, error& err) noexcept;
/// The exact text of the symbolic link link, byte for byte and of any
/// length; the link is not followed. create_symlink_text() makes a link with
/// the same text.
/// \throws filesystem_error when the link cannot be read: who
///   "ketra::filesystem::read_symlink_text", path1 link, the errno; EINVAL
///   when link is not a symbolic link.
KETRA_FS_API std::string read_symlink_text(const path& link);
/// As read_symlink_text(), reporting into err; an empty text on failure.
KETRA_FS_API std::string read_symlink_text(const path& link, error& err) noexcept;
/// Creates link as a further name (hard link) of the file target; a symbolic
/// link as target gets the further name itself, it is not followed. Never
/// replaces an entry.
/// \throws filesystem_error when the link cannot be made: who
///   "ketra::filesystem::create_hard_link", path1 target, path2 link, the
///   errno; EEXIST (entry_exists) when link exists, which stays untouched;
///   EPERM for a directory as target, EXDEV across file systems.
KETRA_FS_API void create_hard_link(const path& target, const path& link);
/// As create_hard_link(), reporting into err.
KETRA_FS_API void create_hard_link(const path& target, const path& link, error& err) noexcept;
/// Sets the permission bits of ph, following symbolic links, to mode & 07777,
/// the set-user-ID (04000), set-group-ID (02000) and sticky (01000) bits
/// included; other bits of mode are ignored. The system may drop special bits
/// it does not grant (Linux drops set-group-ID for a caller outside the
/// file's group).
/// \throws filesystem_error when the mode cannot be set: who
///   "ketra::filesystem::permissions", path1 ph, the errno (EPERM for a file
///   of another owner).
KETRA_FS_API void permissions(const path& ph, unsigned mode);
/// As permissions(), reporting into err.
KETRA_FS_API void permissions(const path& ph, unsigned mode, error& err) noexcept;
/// ph's time of last modification in nanoseconds since the epoch, following
/// symbolic links (as exact as the file system stores it).
/// \throws filesystem_error, who "ketra::filesystem::last_write_time", path1
///   ph: with the errno when the status cannot be read; with EOVERFLOW when
///   the time lies beyond the 64-bit nanosecond range (about the years 1678
///   to 2262).
KETRA_FS_API std::int64_t last_write_time_ns(const path& ph);
/// As last_write_time_ns(ph), reporting into err; 0 on failure.
KETRA_FS_API std::int64_t last_write_time_ns(const path& ph, error& err) noexcept;
/// Sets ph's time of last modification, following symbolic links, to ns
/// nanoseconds since the epoch (negative before it). One system call, which
/// leaves the access time alone; the file system may round the time to its
/// own precision.
/// \throws filesystem_error when the time cannot be set: who
///   "ketra::filesystem::last_write_time", path1 ph, the errno.
KETRA_FS_API void last_write_time_ns(const path& ph, std::int64_t ns);
/// As last_write_time_ns(ph, ns), reporting into err.
KETRA_FS_API void last_write_time_ns(const path& ph, std::int64_t ns, error& err) noexcept;

// Publishing whole files, and temporary directories.

/// What write_file_atomic() and copy_file_atomic() do with an entry that is
/// at the target when the new file is published.
enum class publish {
    /// Publish only where nothing is at the target at that moment (the
    /// publishing system call itself refuses with EEXIST otherwise).
    no_replace,
    /// Replace what is at the target in one step: a reader opening it sees
    /// the old file or the new one, never a mix.
    replace
};

/// Writes data as the whole content of the file to, so that no reader and no
/// crash ever sees part of it: the bytes go to a new file in to's own
/// directory, are flushed to storage (fsync), and only then is that file
/// given the name to; to's directory is flushed after. The new file is made
/// unnamed where the file system offers that and the calling thread's
/// descriptor table in the proc file system is shown to name that very file
/// (device and inode), else under a unique temporary name beginning with "."
/// and made by an exclusive create; either never shows under to before it
/// is complete. Its permission bits are 0666 less the umask.
///
/// A directory that the caller may write and search but not read (mode 0333
/// or 01733, say) cannot be opened to be flushed: the new file is published
/// there all the same, and flushed to storage before it is named, but the
/// directory is not flushed, so that after a crash soon after the call the
/// new name may be missing (to then still the old entry, or nothing).
///
/// With publish::no_replace nothing at to (a dangling symbolic link
/// included) is ever replaced; with publish::replace the entry at to is
/// replaced itself (a symbolic link there by the new file, not its target),
/// unless it is a directory.
///
/// A process that dies during the call (kill -9, a power cut) can leave the
/// new file behind under a temporary name in to's directory: the named file
/// while it is written, and with publish::replace also the unnamed file,
/// which is linked under a temporary name just before it is renamed over to
/// (only a named file can be renamed). Every temporary name is ".", the first
/// 200 bytes of to's name, ".", 12 characters from [0-9A-Za-z] and ".tmp"
/// (".settings.json.k3Vq9ZxP0bTa.tmp" for settings.json), so that such a
/// leftover can be recognised; no call removes one that another call left.
/// \throws filesystem_error on any failure: who
///   "ketra::filesystem::write_file_atomic", path1 to, the failing call's
///   errno: EEXIST (entry_exists) when no_replace finds an entry at to.
///   Before the publishing step nothing is left behind: no temporary file,
///   and to as it was. A failure after it (flushing the directory, closing)
///   is reported too, with the new file already in place.
KETRA_FS_API void write_file_atomic(const path& to, const std::string& data,
                                    publish mode = publish::no_replace);
/// As write_file_atomic(), reporting into err; the mode is not defaulted here.
KETRA_FS_API void write_file_atomic(const path& to, const std::string& data, publish mode,
                                    error& err) noexcept;
/// Copies the regular file from into to as write_file_atomic() writes: to
/// appears complete or not at all. The source is opened as by copy_file()
/// (a FIFO, a socket or a device is refused with EINVAL) and the new file gets
/// its permission bits less the umask, never set-user-ID or set-group-ID.
/// \throws filesystem_error as write_file_atomic(), with who
///   "ketra::filesystem::copy_file_atomic", path1 from and path2 to.
KETRA_FS_API void copy_file_atomic(const path& from, const path& to,
                                   publish mode = publish::no_replace);
/// As copy_file_atomic(), reporting into err; the mode is not defaulted here.
KETRA_FS_API void copy_file_atomic(const path& from, const path& to, publish mode,
                                   error& err) noexcept;

/// What write_file_atomic() and copy_file_atomic() do besides publishing;
/// combined with | and tested with &.
enum class publish_flags : unsigned {
    /// Flush the new file and its directory to storage (durable).
    none = 0,
    /// No flush of the new file or its directory: readers still see the old
    /// file or the whole new one while the system runs, but after a power
    /// loss or a crash of the system the target may be missing, be the old
    /// file, or (on some file systems) be empty. One sync_file_system() later
    /// makes a batch of such publishes durable.
    unflushed = 1,
    /// copy_file_atomic() only: the new file gets the source's modification
    /// time, to the nanosecond, before it is published.
    keep_time = 2,
    /// With publish::replace: the new file gets the permission bits of the
    /// regular file it replaces (never set-user-ID or set-group-ID), before
    /// it is published. Where nothing (or no regular file) is replaced, the
    /// usual bits.
    keep_existing_mode = 4
};
/// Both sets of flags.
inline constexpr publish_flags operator|(publish_flags a, publish_flags b) noexcept {
    return static_cast<publish_flags>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
/// The flags in both.
inline constexpr publish_flags operator&(publish_flags a, publish_flags b) noexcept {
    return static_cast<publish_flags>(static_cast<unsigned>(a) & static_cast<unsigned>(b));
}
/// write_file_atomic() as flags say.
/// \throws filesystem_error as write_file_atomic(), and for a failure of a
///   step the flags ask for (reading the replaced file's mode).
KETRA_FS_API void write_file_atomic(const path& to, const std::string& data, publish mode,
                                    publish_flags flags);
/// write_file_atomic(to, data, mode, flags), reporting in err.
KETRA_FS_API void write_file_atomic(const path& to, const std::string& data, publish mode,
                                    publish_flags flags, error& err) noexcept;
/// copy_file_atomic() as flags say.
/// \throws filesystem_error as copy_file_atomic(), and for a failure of a
///   step the flags ask for (setting the time, reading the replaced mode).
KETRA_FS_API void copy_file_atomic(const path& from, const path& to, publish mode,
                                   publish_flags flags);
/// copy_file_atomic(from, to, mode, flags), reporting in err.
KETRA_FS_API void copy_file_atomic(const path& from, const path& to, publish mode,
                                   publish_flags flags, error& err) noexcept;
/// Flushes the whole file system that holds ph (following symbolic links)
/// to storage (syncfs), so that everything written to it before, a batch of
/// unflushed publishes included, survives a power loss.
/// \throws filesystem_error when ph cannot be opened or the flush fails:
///   who "ketra::filesystem::sync_file_system", path1 ph, the errno.
KETRA_FS_API void sync_file_system(const path& ph);
/// sync_file_system(), reporting in err.
KETRA_FS_API void sync_file_system(const path& ph, error& err) noexcept;

/// The directory for temporary files: the value of the environment variable
/// TMPDIR when it names a directory (following symbolic links), else "/tmp",
/// taken as a path of native names. Never throws filesystem_error.
KETRA_FS_API path temp_directory_path();
/// Creates a new directory in parent, named prefix followed by 12 random
/// characters from [0-9A-Za-z], in one exclusive step (mkdir, tried again
/// with new characters when the name is taken), with mode 0700 (less what
/// the umask takes), so that no other user can look into it or put anything
/// in it. The characters come from the system's random source.
/// \return the new directory's path: parent with the name appended.
/// \throws filesystem_error, who "ketra::filesystem::create_temp_directory",
///   path1 parent, the errno of the failed mkdir (ENOENT, ENOTDIR, EACCES...);
///   EINVAL for a prefix holding '/'; EEXIST when 64 names in a row are
///   taken.
KETRA_FS_API path create_temp_directory(const path& parent, const std::string& prefix);
/// As create_temp_directory(), reporting into err; an empty path on failure.
KETRA_FS_API path create_temp_directory(const path& parent, const std::string& prefix,
                                        error& err) noexcept;

// Emptiness test and recursive removal.

/// The exported form of is_empty(). Hook for the inline code of is_empty();
/// not part of the API: call is_empty() instead.
/// \throws filesystem_error as is_empty().
KETRA_FS_API bool _is_empty(const path& ph);
/// Whether ph, following symbolic links, is a directory with no entries
/// besides "." and "..", or a non-directory of size 0.
/// \throws filesystem_error when the status cannot be read: who
///   "ketra::filesystem::is_empty", path1 ph, the errno; failures to open or
///   read the directory come from directory_iterator.
inline bool is_empty(const path& ph) {
    return _is_empty(ph);
}
/// The exported form of is_empty(ph, err); call is_empty() instead.
KETRA_FS_API bool _is_empty(const path& ph, error& err) noexcept;
/// As is_empty(), reporting into err (the iterator's failures included);
/// false on failure.
inline bool is_empty(const path& ph, error& err) noexcept {
    return _is_empty(ph, err);
}
/// Removes ph and everything below it, children before their directory.
/// Symbolic links are removed as links and never followed.
/// \return the number of entries removed, ph included; 0 when nothing is at
///   ph, also when a ph that is not a directory is removed by another process
///   between the first look at it and its removal.
/// \throws filesystem_error on the first failure, with the failing entry as
///   path1 and the errno: who "ketra::filesystem::directory_iterator
///   constructor" or "ketra::filesystem::directory_iterator::operator++" when
///   a directory cannot be opened or read, "ketra::filesystem::is_directory"
///   when an entry's status cannot be read, "ketra::filesystem::remove" when
///   an entry cannot be removed. Nothing is rolled back: entries removed
///   before the failure stay removed. One directory stays open per level of
///   depth (too_many_open_files for a tree deeper than the open-file limit).
KETRA_FS_API std::uintmax_t remove_all(const path& ph);
/// As remove_all(ph), reporting into err what it throws; the answer is
/// then the number of entries removed before the failure (which stay
/// removed), not 0.
KETRA_FS_API std::uintmax_t remove_all(const path& ph, error& err) noexcept;

// Resolving paths, free space, sizes, link copies and changing the working
// directory. Each operation has a form that throws filesystem_error and a
// noexcept form that reports the same failure in an error instead (err is
// cleared on success; on failure the result is the type's default value).

/// ph as an absolute path with no symbolic link and no "." or ".." element,
/// resolved by the system; ph must exist (a relative ph is resolved from the
/// working directory).
/// \throws filesystem_error, who "ketra::filesystem::canonical", path1 ph,
///   the errno of the failing step (ENOENT for a missing entry or the empty
///   path, ENOTDIR, ELOOP, EACCES).
KETRA_FS_API path canonical(const path& ph);
/// canonical(), reporting in err.
KETRA_FS_API path canonical(const path& ph, error& err) noexcept;
/// canonical() of the longest leading part of ph that exists, then the rest
/// of ph appended and normalized by spelling (normalize()). A leading part
/// whose resolution fails with ENOENT or ENOTDIR is missing, so a missing
/// tail is never a failure; where no leading part exists, ph itself
/// normalized (a relative ph stays relative). The empty path gives the
/// empty path.
/// \throws filesystem_error for any other failure (ELOOP, EACCES): who
///   "ketra::filesystem::weakly_canonical", path1 ph, the errno.
KETRA_FS_API path weakly_canonical(const path& ph);
/// weakly_canonical(), reporting in err.
KETRA_FS_API path weakly_canonical(const path& ph, error& err) noexcept;
/// The path that leads from base to ph by spelling alone: ".." for each
/// element of base after the common leading elements, then ph's elements
/// after them; "." when both name the same; the empty path when there is no
/// such path (one absolute and the other not, or more ".." elements in base
/// than names after the common part). Never touches the disk.
/// \throws std::bad_alloc only.
KETRA_FS_API path lexically_relative(const path& ph, const path& base);
/// lexically_relative(), reporting exhausted memory in err.
KETRA_FS_API path lexically_relative(const path& ph, const path& base, error& err) noexcept;
/// lexically_relative(weakly_canonical(ph), weakly_canonical(base)).
/// \throws filesystem_error when either cannot be resolved: who
///   "ketra::filesystem::relative", path1 ph, path2 base, the errno.
KETRA_FS_API path relative(const path& ph, const path& base);
/// relative() from the working directory.
/// \throws filesystem_error as relative(ph, base), with no path2; when the
///   working directory cannot be read, the errno of that.
KETRA_FS_API path relative(const path& ph);
/// relative(ph, base), reporting in err.
KETRA_FS_API path relative(const path& ph, const path& base, error& err) noexcept;
/// relative(ph), reporting in err.
KETRA_FS_API path relative(const path& ph, error& err) noexcept;
/// relative(ph, base), or ph itself (as given) where that is empty.
/// \throws filesystem_error as relative(), with who
///   "ketra::filesystem::proximate".
KETRA_FS_API path proximate(const path& ph, const path& base);
/// proximate() from the working directory.
/// \throws filesystem_error as relative(ph), with who
///   "ketra::filesystem::proximate".
KETRA_FS_API path proximate(const path& ph);
/// proximate(ph, base), reporting in err.
KETRA_FS_API path proximate(const path& ph, const path& base, error& err) noexcept;
/// proximate(ph), reporting in err.
KETRA_FS_API path proximate(const path& ph, error& err) noexcept;

/// The size of a file system and its free space, in bytes. A record that
/// crosses the library's boundary by value: its layout never changes.
struct space_info {
    std::uintmax_t capacity;  ///< the whole size
    std::uintmax_t free;      ///< free space, the part reserved for the privileged included
    std::uintmax_t available; ///< free space that an unprivileged caller may use
};
/// The size and free space of the file system holding ph (following
/// symbolic links).
/// \throws filesystem_error when the file system cannot be asked: who
///   "ketra::filesystem::space", path1 ph, the errno.
KETRA_FS_API space_info space(const path& ph);
/// space(), reporting in err; all zeros on failure.
KETRA_FS_API space_info space(const path& ph, error& err) noexcept;
/// Makes the regular file ph (following symbolic links) size bytes long:
/// cut down, or extended with zero bytes (which need not take space).
/// \throws filesystem_error, who "ketra::filesystem::resize_file", path1
///   ph, the errno: EISDIR for a directory, EINVAL for another kind of
///   entry (a FIFO, a device) or a size beyond the largest file offset.
KETRA_FS_API void resize_file(const path& ph, std::uintmax_t size);
/// resize_file(), reporting in err.
KETRA_FS_API void resize_file(const path& ph, std::uintmax_t size, error& err) noexcept;
/// Creates the symbolic link to with exactly the text of the symbolic link
/// from (not followed). Never replaces an entry.
/// \throws filesystem_error, who "ketra::filesystem::copy_symlink", path1
///   from, path2 to, the errno: EINVAL when from is not a symbolic link,
///   EEXIST (entry_exists) when to exists, a dangling link included.
KETRA_FS_API void copy_symlink(const path& from, const path& to);
/// copy_symlink(), reporting in err.
KETRA_FS_API void copy_symlink(const path& from, const path& to, error& err) noexcept;

// Working directory and completion.

/// The process's current working directory, as an absolute path whose names
/// are taken as the system gives them (native).
/// \throws filesystem_error when the system cannot report it: who
///   "ketra::filesystem::current_path", an empty path1, the errno.
KETRA_FS_API path current_path();
/// As current_path(), reporting into err; an empty path on failure.
KETRA_FS_API path current_path(error& err) noexcept;
/// Makes ph (following symbolic links) the process's working directory;
/// initial_path() keeps what it holds.
/// \throws filesystem_error when the directory cannot be changed: who
///   "ketra::filesystem::current_path", path1 ph, the errno.
KETRA_FS_API void current_path(const path& ph);
/// current_path(const path&), reporting in err.
KETRA_FS_API void current_path(const path& ph, error& err) noexcept;
/// The working directory as the first successful call saw it; later calls
/// return the same object, whatever the working directory is by then.
/// Concurrent first calls are safe: all of them get the one object.
/// \throws filesystem_error from current_path() on a call that has to read
///   the directory (a later call tries again).
KETRA_FS_API const path& initial_path();
/// As initial_path(), reporting into err; on failure a reference to an empty
/// path (not the stored one, which a later call may still fill).
KETRA_FS_API const path& initial_path(error& err) noexcept;
/// ph when it is empty or complete (absolute); otherwise base / ph. base is
/// used as given, complete or not. Does not touch the disk.
KETRA_FS_API path complete(const path& ph, const path& base);
/// ph when it is empty or complete (absolute); otherwise current_path() / ph.
/// \throws filesystem_error from current_path(), for a relative ph.
KETRA_FS_API path system_complete(const path& ph);
/// As system_complete(), reporting into err; an empty path on failure.
KETRA_FS_API path system_complete(const path& ph, error& err) noexcept;

// Directory iteration.
namespace detail {
struct dir_itr_imp;
/// Opens dir into a new traversal held by state, positioned on the first
/// entry; state is left empty when there is none. Hook for the inline code
/// of directory_iterator; not part of the API.
/// \throws filesystem_error as directory_iterator(const path&).
KETRA_FS_API void dir_itr_init(std::shared_ptr<dir_itr_imp>& state, const path& dir);
/// As dir_itr_init(state, dir), reporting into err; state is left empty on
/// failure. Behind directory_iterator(const path&, error&).
KETRA_FS_API void dir_itr_init(std::shared_ptr<dir_itr_imp>& state, const path& dir,
                               error& err) noexcept;
/// Moves the traversal held by state (not empty) to the next entry, or
/// empties state at the end. Hook for the inline code of
/// directory_iterator::operator++; not part of the API.
/// \throws filesystem_error as directory_iterator::operator++.
KETRA_FS_API void dir_itr_increment(std::shared_ptr<dir_itr_imp>& state);
/// As dir_itr_increment(state), reporting into err; state is left as it was
/// on a failed read. Behind directory_iterator::increment(error&).
KETRA_FS_API void dir_itr_increment(std::shared_ptr<dir_itr_imp>& state, error& err) noexcept;
/// The current entry's full path in the traversal held by state (not empty).
/// Hook for the inline code of directory_iterator::operator*; not part of
/// the API.
KETRA_FS_API const path& dir_itr_dereference(const std::shared_ptr<dir_itr_imp>& state);
} // namespace detail

/// Single-pass iterator over the entries of one directory, yielding each
/// entry's full path (the directory's path with the entry's name appended)
/// and skipping "." and "..".
///
/// Entries come in the system's order, unsorted, and their names are never
/// checked. Copies share one position: advancing one advances them all. The
/// directory stays open while any copy holds the traversal. One iterator and
/// its copies must be used by one thread at a time.
///
///     for (const path& entry : directory_iterator(dir)) ...
///
/// ABI: a frozen class (see "ABI" in the README): its inline members,
/// postfix_value's included, are compiled into programs, so their members
/// stay as released.
class directory_iterator {
public:
    typedef std::input_iterator_tag iterator_category; ///< single pass
    typedef path value_type;                           ///< an entry's full path
    typedef std::ptrdiff_t difference_type;            ///< unused distance type
    typedef const path* pointer;                       ///< points to the entry
    typedef const path& reference;                     ///< refers to the entry

    /// The end iterator.
    directory_iterator() noexcept = default;
    /// Opens dir and moves to its first entry, or to the end when it has
    /// none. Iterating "." yields bare names.
    /// \throws filesystem_error when dir cannot be opened: who
    ///   "ketra::filesystem::directory_iterator constructor", path1 dir, the
    ///   errno (ENOENT, ENOTDIR, EACCES...; ENOENT for the empty path); a
    ///   failure of the first read as operator++, with a path ending in
    ///   "dummy".
    explicit directory_iterator(const path& dir) { detail::dir_itr_init(m_state, dir); }
    /// As directory_iterator(dir), reporting into err; a failure (of the
    /// open or of the first read) leaves the end iterator.
    directory_iterator(const path& dir, error& err) noexcept {
        detail::dir_itr_init(m_state, dir, err);
    }

    /// The current entry's full path. Rewritten in place by the next
    /// increment of any copy: copy it to keep it. Not allowed on an end
    /// iterator.
    reference operator*() const {
        assert(m_state && "dereferencing an end directory_iterator");
        return detail::dir_itr_dereference(m_state);
    }
    /// Pointer to the current entry's full path; see operator*.
    pointer operator->() const { return &**this; }

    /// Moves to the next entry, or to the end. Not allowed on an end
    /// iterator.
    /// \throws filesystem_error when reading fails: who
    ///   "ketra::filesystem::directory_iterator::operator++", path1 the
    ///   previous entry's path, the error number; the iterator is unchanged.
    directory_iterator& operator++() {
        assert(m_state && "incrementing an end directory_iterator");
        detail::dir_itr_increment(m_state);
        return *this;
    }
    /// As operator++(), reporting into err: after a failed read the
    /// iterator stands where it stood, and the next increment goes on with
    /// the entries not yet read.
    ///
    ///     for (directory_iterator it(dir, err), end; it != end; it.increment(err))
    ///         if (!err) ...                 // *it is an entry; else err.what()
    directory_iterator& increment(error& err) noexcept {
        assert(m_state && "incrementing an end directory_iterator");
        detail::dir_itr_increment(m_state, err);
        return *this;
    }

    /// What a postfix increment returns: the entry the iterator stood on
    /// before it moved (copies share one position, so a copy of the iterator
    /// could not keep it).
    class postfix_value {
    public:
        /// Keeps a copy of value.
        explicit postfix_value(const path& value) : m_value(value) {}
        /// The entry the iterator stood on.
        const path& operator*() const noexcept { return m_value; }
        /// Pointer to the entry the iterator stood on.
        const path* operator->() const noexcept { return &m_value; }

    private:
        path m_value;
    };

    /// Moves to the next entry, as operator++(); returns a copy of the entry
    /// the iterator stood on.
    /// \throws filesystem_error as operator++().
    postfix_value operator++(int) {
        postfix_value old(**this);
        ++*this;
        return old;
    }

    /// Equal when both share one traversal; all end iterators are equal.
    friend bool operator==(const directory_iterator& a, const directory_iterator& b) noexcept {
        return a.m_state == b.m_state;
    }
    /// Not equal: see operator==.
    friend bool operator!=(const directory_iterator& a, const directory_iterator& b) noexcept {
        return !(a == b);
    }

private:
    std::shared_ptr<detail::dir_itr_imp> m_state;
};

/// Range support: for (const path& p : directory_iterator(dir)) ...
/// \return it itself.
inline directory_iterator begin(directory_iterator it) noexcept {
    return it;
}
/// Range support: the end iterator.
inline directory_iterator end(const directory_iterator&) noexcept {
    return directory_iterator();
}

} // namespace filesystem
} // namespace ketra

#endif // KETRA_FILESYSTEM_OPERATIONS_HPP
