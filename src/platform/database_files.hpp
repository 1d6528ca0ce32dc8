#pragma once
// Where SQLite opens the files of a database. Checking a file by its name and
// then letting SQLite open it by that name leaves a moment in which another
// entry can be put there; so the checks are made inside SQLite's own open, on
// the descriptor (on Windows the handle) SQLite goes on to use.

namespace vk::platform {

// Makes every later open of a database's file by SQLite's default VFS, from
// any connection and thread of the process, go through these checks:
//  - the main file, its "-journal", its "-wal" and its "-shm" are opened
//    without following a link at the last component of their path; on Linux
//    relative to their folder, which is itself opened without following a
//    link, and the main file's own name is not resolved through a link at its
//    last component either (SQLite would otherwise open the link's target);
//  - a directory, and anything else that is not a regular file (a FIFO, a
//    socket, a device), is refused; a special file is opened without waiting
//    on it, so a FIFO holds nobody;
//  - a "-journal", "-wal" or "-shm" with more than one name (a hard link) is
//    refused: what SQLite writes into it would reach the file under the other
//    name. The main file may have more than one name.
// A refused file fails as one that cannot be opened: SQLITE_CANTOPEN from the
// call that needed it. Other opens of SQLite (a folder it syncs, its random
// source) are left as they are.
//
// SQLite's list of VFSes and its table of system calls belong to the process,
// so this takes effect once per process; later calls return at once. Opening
// a connection (store::Connection::open) calls it first; anything that wraps
// SQLite's default VFS calls it before looking the default up. Thread-safe;
// blocks only while the first call installs the checks. Ends the process if
// SQLite lacks the default VFS it was built with (a broken build).
void check_database_file_opens();

}  // namespace vk::platform
