// Build configuration shared by the public headers: symbol visibility.
#ifndef KETRA_FILESYSTEM_CONFIG_HPP
#define KETRA_FILESYSTEM_CONFIG_HPP

// KETRA_FS_API marks what the shared library exports. Everything else is
// built with hidden visibility, so the library's dynamic symbol table holds
// exactly its public interface.
#if defined(__GNUC__) || defined(__clang__)
#define KETRA_FS_API __attribute__((visibility("default")))
#define KETRA_FS_LOCAL __attribute__((visibility("hidden")))
#else
#define KETRA_FS_API
#define KETRA_FS_LOCAL
#endif

#endif // KETRA_FILESYSTEM_CONFIG_HPP
