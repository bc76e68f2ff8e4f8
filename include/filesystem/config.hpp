// Build configuration shared by the public headers: symbol visibility.
/// \file
/// KETRA_FS_API and KETRA_FS_LOCAL, the symbol visibility macros.
#ifndef KETRA_FILESYSTEM_CONFIG_HPP
#define KETRA_FILESYSTEM_CONFIG_HPP

// KETRA_FS_API marks what the shared library exports. Everything else is
// built with hidden visibility, so the library's dynamic symbol table holds
// exactly its public interface.

/// \def KETRA_FS_API
/// Marks a declaration that the shared library exports.
/// \def KETRA_FS_LOCAL
/// Marks a member that stays hidden even inside an exported class.
#if defined(__GNUC__) || defined(__clang__)
#define KETRA_FS_API __attribute__((visibility("default")))
#define KETRA_FS_LOCAL __attribute__((visibility("hidden")))
#else
#define KETRA_FS_API
#define KETRA_FS_LOCAL
#endif

#endif // KETRA_FILESYSTEM_CONFIG_HPP
