// Keeps the library non-empty while folders are still being filled.
