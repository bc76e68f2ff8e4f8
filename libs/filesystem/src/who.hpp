// The names of the library's operations as failures report them (who()):
// each written once here, so that every report of one operation, thrown or
// held, names it by the same bytes. Internal to the library.
#ifndef KETRA_FILESYSTEM_SRC_WHO_HPP
#define KETRA_FILESYSTEM_SRC_WHO_HPP

namespace ketra {
namespace filesystem {
namespace sys {
namespace who {

// The path class and its name checks.
inline constexpr char path[] = "ketra::filesystem::path";
// An inline variable has one definition for the whole program, so this array has the same address
// in every source file that includes the header, and it lives until the program ends. A pointer to
// it can be kept without copying the text.
inline constexpr char default_name_check[] = "ketra::filesystem::default_name_check";

// Status queries.
inline constexpr char exists[] = "ketra::filesystem::exists";
inline constexpr char is_directory[] = "ketra::filesystem::is_directory";
inline constexpr char file_size[] = "ketra::filesystem::file_size";
inline constexpr char last_write_time[] = "ketra::filesystem::last_write_time";
inline constexpr char equivalent[] = "ketra::filesystem::equivalent";
inline constexpr char status[] = "ketra::filesystem::status";
inline constexpr char symlink_status[] = "ketra::filesystem::symlink_status";
inline constexpr char is_empty[] = "ketra::filesystem::is_empty";
inline constexpr char space[] = "ketra::filesystem::space";

// Modifying operations.
inline constexpr char create_directory[] = "ketra::filesystem::create_directory";
inline constexpr char create_directories[] = "ketra::filesystem::create_directories";
// The C library declares functions named remove and rename at global scope. Keep these names
// qualified with who::, because a using-directive for this namespace would make a bare remove
// ambiguous wherever those functions are also visible.
inline constexpr char remove[] = "ketra::filesystem::remove";
inline constexpr char remove_all[] = "ketra::filesystem::remove_all";
inline constexpr char rename[] = "ketra::filesystem::rename";
inline constexpr char copy_file[] = "ketra::filesystem::copy_file";
inline constexpr char copy_symlink[] = "ketra::filesystem::copy_symlink";
inline constexpr char copy_tree[] = "ketra::filesystem::copy_tree";
inline constexpr char resize_file[] = "ketra::filesystem::resize_file";
inline constexpr char permissions[] = "ketra::filesystem::permissions";
inline constexpr char sync_file_system[] = "ketra::filesystem::sync_file_system";

// Links.
inline constexpr char create_symlink[] = "ketra::filesystem::create_symlink";
// This text begins with the whole of create_symlink's: 33 characters there, 38 here. Tell the two
// apart by comparing to the terminator, since a prefix match would take one for the other.
inline constexpr char create_symlink_text[] = "ketra::filesystem::create_symlink_text";
inline constexpr char read_symlink[] = "ketra::filesystem::read_symlink";
inline constexpr char read_symlink_text[] = "ketra::filesystem::read_symlink_text";
inline constexpr char create_hard_link[] = "ketra::filesystem::create_hard_link";

// Whole files, published atomically or read at once.
inline constexpr char read_file[] = "ketra::filesystem::read_file";
// The tests spell this text out themselves, so a change here has to be made there too. They expect
// a failure under this name to carry the target as its first path and an empty second one.
inline constexpr char write_file_atomic[] = "ketra::filesystem::write_file_atomic";
// Reports under this name carry two paths, source first. Copying a file onto an existing directory
// with no_replace, for example, gives EEXIST with the file and then the directory.
inline constexpr char copy_file_atomic[] = "ketra::filesystem::copy_file_atomic";
inline constexpr char create_temp_directory[] = "ketra::filesystem::create_temp_directory";

// Working directory and the resolution of paths.
inline constexpr char current_path[] = "ketra::filesystem::current_path";
inline constexpr char canonical[] = "ketra::filesystem::canonical";
inline constexpr char weakly_canonical[] = "ketra::filesystem::weakly_canonical";
inline constexpr char relative[] = "ketra::filesystem::relative";
inline constexpr char proximate[] = "ketra::filesystem::proximate";

// Directory iteration and tree walks.
inline constexpr char directory_iterator_constructor[] =
    "ketra::filesystem::directory_iterator constructor";
// Neither a constructor nor operator++ can be spelled as an identifier, so the constants say it in
// words. The text holds a space here and is not a plain qualified name.
inline constexpr char directory_iterator_increment[] =
    "ketra::filesystem::directory_iterator::operator++";
inline constexpr char recursive_directory_iterator_constructor[] =
    "ketra::filesystem::recursive_directory_iterator constructor";
inline constexpr char recursive_directory_iterator_increment[] =
    "ketra::filesystem::recursive_directory_iterator::operator++";
inline constexpr char walk_parallel[] = "ketra::filesystem::walk_parallel";

// The operations of a directory handle, confined to the directory it holds.
namespace directory {
// Many names below repeat one in the enclosing namespace, and the texts then differ only by
// "directory::". Picking the wrong one still compiles, and the failure is then reported as that of
// the other operation.
inline constexpr char open[] = "ketra::filesystem::directory::open";
inline constexpr char open_directory[] = "ketra::filesystem::directory::open_directory";
inline constexpr char status[] = "ketra::filesystem::directory::status";
inline constexpr char symlink_status[] = "ketra::filesystem::directory::symlink_status";
inline constexpr char exists[] = "ketra::filesystem::directory::exists";
inline constexpr char create_directory[] = "ketra::filesystem::directory::create_directory";
inline constexpr char create_directories[] = "ketra::filesystem::directory::create_directories";
inline constexpr char remove[] = "ketra::filesystem::directory::remove";
inline constexpr char remove_all[] = "ketra::filesystem::directory::remove_all";
inline constexpr char rename[] = "ketra::filesystem::directory::rename";
// Only the _text forms of the symbolic link operations have a name here. A qualified
// who::directory::create_symlink does not fall back to the outer constant: it fails to compile.
inline constexpr char create_symlink_text[] = "ketra::filesystem::directory::create_symlink_text";
inline constexpr char read_symlink_text[] = "ketra::filesystem::directory::read_symlink_text";
inline constexpr char create_hard_link[] = "ketra::filesystem::directory::create_hard_link";
inline constexpr char permissions[] = "ketra::filesystem::directory::permissions";
// The suffix is part of the reported text as well, unlike in the outer last_write_time.
inline constexpr char last_write_time_ns[] = "ketra::filesystem::directory::last_write_time_ns";
inline constexpr char copy_file[] = "ketra::filesystem::directory::copy_file";
inline constexpr char read_file[] = "ketra::filesystem::directory::read_file";
inline constexpr char write_file_atomic[] = "ketra::filesystem::directory::write_file_atomic";
inline constexpr char walk[] = "ketra::filesystem::directory::walk";
} // namespace directory

} // namespace who
} // namespace sys
} // namespace filesystem
} // namespace ketra

#endif // KETRA_FILESYSTEM_SRC_WHO_HPP
